/*
 * Answers the health check: the tool counts as up only when the daemon state reads and the shared
 * version probe then says so; the reply carries ok, daemon and proxy.
 */
#include "routes/health.hpp"

#include "daemon/client.hpp"
#include "routes/health_probe.hpp"

namespace tw::proxy::routes {
namespace {

SharedProbe& shared_probe() {
    // Built on first call and shared by every later request in the process.
    static SharedProbe probe(daemon::probe_tool_version);
    return probe;
}

}  // namespace

boost::asio::awaitable<http::HandlerResult> health_handler(AppState state, http::Request&) {
    bool tool_up = false;
    if (co_await read_daemon_state(state)) tool_up = co_await shared_probe().tool_up();
    nlohmann::json reply = nlohmann::json::object();  // not null made one by []: see json.hpp
    reply["daemon"] = tool_up ? "up" : "down";
    reply["ok"] = tool_up;
    reply["proxy"] = "up";
    co_return json_reply(reply);
}

}  // namespace tw::proxy::routes
