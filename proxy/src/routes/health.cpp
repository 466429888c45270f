#include "routes/health.hpp"

#include "daemon/client.hpp"

namespace tw::proxy::routes {

boost::asio::awaitable<http::HandlerResult> health_handler(AppState state, http::Request&) {
    bool tool_up = false;
    if (co_await read_daemon_state(state)) tool_up = co_await daemon::probe_tool_version();
    nlohmann::json reply;
    reply["daemon"] = tool_up ? "up" : "down";
    reply["ok"] = tool_up;
    reply["proxy"] = "up";
    co_return json_reply(reply);
}

}  // namespace tw::proxy::routes
