/*
 * Serves the dashboard page and the lease list it polls. The page handler needs no token and
 * always returns the built-in HTML with status 200. The leases handler checks the bearer token,
 * then wraps every lease from the lease manager as {"leases":[...]}.
 */
#include "live/dashboard.hpp"

#include "auth.hpp"

namespace tw::proxy::live {

boost::asio::awaitable<http::HandlerResult> dashboard_page(AppState, http::Request&) {
    http::Response response;
    response.status = 200;
    response.set_header("content-type", "text/html; charset=utf-8");
    response.body = std::string(dashboard_html());
    co_return response;
}

// out must be a JSON array or null, because nlohmann's push_back turns a null into an array and
// throws on other types.
void lease_to_dashboard_json(const std::vector<lease::Lease>& leases, nlohmann::json& out) {
    for (const auto& lease : leases) {
        out.push_back({
            {"agent_id", lease.agent_id},
            {"device_udid", lease.device_udid},
            {"lease_id", lease.lease_id},
            {"session", lease.session},
        });
    }
}

boost::asio::awaitable<http::HandlerResult> dashboard_leases_handler(AppState state, http::Request& request) {
    // The token is checked before list_all, so an unauthorized request never reaches the lease
    // table.
    if (!bearer_token_matches(request, *state.token)) co_return err(ApiError::unauthorized());
    auto leases = co_await state.lease_manager->list_all();
    nlohmann::json list = nlohmann::json::array();
    lease_to_dashboard_json(leases, list);
    co_return json_reply({{"leases", std::move(list)}});
}

}  // namespace tw::proxy::live
