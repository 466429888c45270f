/*
 * Builds the route table from three groups merged into one router: the public routes (health,
 * dashboard page, live WebSockets), the dashboard's lease list, and the /api routes. Every handler
 * is bound to a copy of the shared state, and in this file only the /api group gets a request body
 * limit and the bearer token layer.
 */
#include "routes/router.hpp"

#include "auth.hpp"
#include "live/dashboard.hpp"
#include "live/ws.hpp"
#include "routes/command.hpp"
#include "routes/devices.hpp"
#include "routes/health.hpp"
#include "routes/lease.hpp"
#include "routes/screenshot.hpp"
#include "routes/upload.hpp"

namespace tw::proxy::routes {
namespace {

using HandlerFn = boost::asio::awaitable<http::HandlerResult> (*)(AppState, http::Request&);

// Binds a handler to its own copy of the shared state.
http::Handler bind(const AppState& state, HandlerFn handler) {
    // The state is captured by value once per route and copied again into each call, as handlers
    // take AppState by value.
    return [state, handler](http::Request& request) { return handler(state, request); };
}

http::RouteGroup api_group(const AppState& state) {
    http::RouteGroup group;
    // --- /api routes (leases and commands) ---
    group.route("POST", "/api/command", bind(state, command_handler));
    group.route("GET", "/api/devices", bind(state, devices_handler));
    group.route("POST", "/api/screenshot", bind(state, screenshot_handler_call));
    group.route("POST", "/api/upload", bind(state, upload_handler));
    group.route("POST", "/api/lease", bind(state, allocate_lease_handler));
    group.route("GET", "/api/lease", bind(state, list_leases_handler));
    group.route("POST", "/api/lease/{id}/heartbeat", bind(state, heartbeat_handler));
    group.route("DELETE", "/api/lease/{id}", bind(state, release_lease_handler));
    // --- end of /api routes ---
    group.body_limit(state.config->max_upload_bytes);
    group.layer(require_bearer_token(state));
    return group;
}

http::RouteGroup dashboard_list_group(const AppState& state) {
    // No body limit or layer is added to this group here.
    http::RouteGroup group;
    // --- dashboard lease list ---
    group.route("GET", "/api/dashboard/leases", bind(state, live::dashboard_leases_handler));
    // --- end of dashboard lease list ---
    return group;
}

http::RouteGroup public_group(const AppState& state) {
    http::RouteGroup group;
    // No token layer is added here; the live WebSocket routes refuse requests through
    // refuse_live_request, which checks the token query first.
    group.route("GET", "/health", bind(state, health_handler));
    // --- live view routes ---
    group.route("GET", "/dashboard", bind(state, live::dashboard_page));
    group.route("GET", "/ws/live/all", bind(state, live::live_all_ws_handler));
    group.route("GET", "/ws/live/{lease_id}", bind(state, live::live_lease_ws_handler));
    // --- end of live view routes ---
    return group;
}

}  // namespace

std::shared_ptr<const http::Router> build_router(const AppState& state) {
    auto router = std::make_shared<http::Router>();
    router->merge(public_group(state));
    router->merge(dashboard_list_group(state));
    router->merge(api_group(state));
    return router;
}

}  // namespace tw::proxy::routes
