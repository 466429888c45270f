/*
 * Checks at start-up that the device tool answers its version query. A run that cannot start and a
 * non-zero exit both become Internal errors with install advice. On success the trimmed version
 * text is logged and an empty DaemonInfo is stored in the manager.
 */
#include "daemon/manager.hpp"

#include "daemon/client.hpp"
#include "tw/log.hpp"
#include "tw/text.hpp"

namespace tw::proxy::daemon {

boost::asio::awaitable<Result<Unit, ApiError>> check_tool_cli(DaemonManager& manager) {
    auto output = co_await run_tool_version();
    if (!output) {
        co_return err(ApiError::internal("tapwell not found. Install with: npm install -g tapwell. Error: " +
                                         output.error().display()));
    }
    if (!output->success()) {
        co_return err(ApiError::internal("tapwell CLI not working. Install with: npm install -g tapwell"));
    }
    std::string version(trim_unicode_space(lossy_utf8(output->out)));
    log::info("tw_proxy::daemon::manager", "tapwell CLI available", {{"version", version}});
    co_await manager.store(DaemonInfo{});
    co_return Unit{};
}

}  // namespace tw::proxy::daemon
