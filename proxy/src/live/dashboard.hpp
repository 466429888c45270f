// The dashboard: the page itself and the lease list it polls.
#pragma once

#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "lease/manager.hpp"
#include "server/router.hpp"
#include "state.hpp"

namespace tw::proxy::live {

// The page's bytes, built into the program from live/dashboard.html.
std::string_view dashboard_html();

// GET /dashboard: the page, the same bytes every time; no token needed.
boost::asio::awaitable<http::HandlerResult> dashboard_page(AppState state, http::Request& request);

// GET /api/dashboard/leases: every lease of every agent, behind the bearer token.
boost::asio::awaitable<http::HandlerResult> dashboard_leases_handler(AppState state, http::Request& request);

// Appends one {"agent_id","device_udid","lease_id","session"} object per lease, in order.
void lease_to_dashboard_json(const std::vector<lease::Lease>& leases, nlohmann::json& out);

}  // namespace tw::proxy::live
