// The lease routes: allocate, list, extend (heartbeat) and release, plus the header rules that
// every lease-using route shares.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "lease/manager.hpp"
#include "server/router.hpp"
#include "state.hpp"

namespace tw::proxy::routes {

// POST /api/lease: body {"agent_id": ...}; allocates a lease for that agent.
boost::asio::awaitable<http::HandlerResult> allocate_lease_handler(AppState state, http::Request& request);
// GET /api/lease: the leases of the agent named by X-Agent-Id.
boost::asio::awaitable<http::HandlerResult> list_leases_handler(AppState state, http::Request& request);
// POST /api/lease/{id}/heartbeat
boost::asio::awaitable<http::HandlerResult> heartbeat_handler(AppState state, http::Request& request);
// DELETE /api/lease/{id}
boost::asio::awaitable<http::HandlerResult> release_lease_handler(AppState state, http::Request& request);

// The X-Agent-Id header by the header text rule; BadRequest("X-Agent-Id header required").
Result<std::string, ApiError> extract_agent_id(const http::Request& request);
// The X-Lease-Id header by the header text rule (empty allowed); LeaseRequired otherwise.
Result<std::string, ApiError> extract_lease_id(const http::Request& request);

// A lease as the replies show it: agent_id, created_at, device_udid, expires_at, lease_id, session.
nlohmann::json to_lease_info(const lease::Lease& lease, const lease::Clock& clock);

}  // namespace tw::proxy::routes
