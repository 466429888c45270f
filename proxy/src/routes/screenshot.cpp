#include "routes/screenshot.hpp"

#include "daemon/client.hpp"
#include "lease/manager.hpp"
#include "lease/temp_files.hpp"
#include "routes/lease.hpp"
#include "server/outlive.hpp"
#include "tw/text.hpp"
#include "tw/uuid.hpp"

namespace tw::proxy::routes {

namespace {

// Runs the tool into a new file at `path`, reads the file and removes it, whatever the run gave.
boost::asio::awaitable<Result<http::Response, ApiError>> take_screenshot(std::filesystem::path path,
                                                                         lease::Lease lease) {
    lease::RemoveOnExit file(path);  // removed on every way out

    nlohmann::json flags = nlohmann::json::object();  // not null made one by []: see json.hpp
    flags["out"] = path.native();
    auto run = daemon::run_tool_cli("screenshot", std::vector<std::string>(), std::move(flags), lease.state_dir,
                                    lease.session);
    auto answer = co_await std::move(run);
    if (!answer) {
        co_await file.remove_now();
        co_return err(std::move(answer).error());
    }
    auto image = co_await lease::read_whole_file(path);
    co_await file.remove_now();
    if (!image) co_return err(ApiError::internal("failed to read screenshot"));

    http::Response response;
    response.status = 200;
    response.set_header("content-type", "image/png");
    response.body = std::move(*image);
    co_return response;
}

}  // namespace

boost::asio::awaitable<Result<http::Response, ApiError>> screenshot_handler(AppState state,
                                                                            const http::Request& request) {
    auto lease_id = extract_lease_id(request);
    if (!lease_id) co_return err(std::move(lease_id).error());
    auto lease = co_await state.lease_manager->validate(std::move(*lease_id));
    if (!lease) co_return err(std::move(lease).error());

    std::filesystem::path path = lease::temp_dir() / ("screenshot-" + new_uuid_v4() + ".png");
    if (!is_valid_utf8(path.native())) co_return err(ApiError::internal("invalid temp path"));
    // A request dropped meanwhile leaves the tool running: its file is removed once the tool has ended.
    co_return co_await http::finish_even_if_dropped(take_screenshot(std::move(path), std::move(*lease)));
}

boost::asio::awaitable<http::HandlerResult> screenshot_handler_call(AppState state, http::Request& request) {
    auto reply = co_await screenshot_handler(std::move(state), request);
    if (!reply) co_return err(std::move(reply).error());
    co_return std::move(*reply);
}

}  // namespace tw::proxy::routes
