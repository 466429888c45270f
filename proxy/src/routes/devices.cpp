/*
 * Lists devices by running the tool's devices command with no arguments, flags, state directory or
 * session, once the daemon state reads successfully; no lease is looked up.
 */
#include "routes/devices.hpp"

#include "daemon/client.hpp"

namespace tw::proxy::routes {

boost::asio::awaitable<http::HandlerResult> devices_handler(AppState state, http::Request&) {
    auto ready = co_await read_daemon_state(state);
    if (!ready) co_return err(std::move(ready).error());
    auto run = daemon::run_tool_cli("devices", std::vector<std::string>(), nlohmann::json::object(), std::nullopt,
                                    std::nullopt);
    auto answer = co_await std::move(run);
    if (!answer) co_return err(std::move(answer).error());
    co_return json_reply(*answer);
}

}  // namespace tw::proxy::routes
