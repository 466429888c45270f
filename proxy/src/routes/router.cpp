#include "routes/router.hpp"

#include "auth.hpp"
#include "routes/health.hpp"

namespace tw::proxy::routes {
namespace {

using HandlerFn = boost::asio::awaitable<http::HandlerResult> (*)(AppState, http::Request&);

// Binds a handler to its own copy of the shared state.
http::Handler bind(const AppState& state, HandlerFn handler) {
    return [state, handler](http::Request& request) { return handler(state, request); };
}

http::RouteGroup api_group(const AppState& state) {
    http::RouteGroup group;
    // --- /api routes (leases and commands) ---
    // --- end of /api routes ---
    group.body_limit(state.config->max_upload_bytes);
    group.layer(require_bearer_token(state));
    return group;
}

http::RouteGroup dashboard_list_group(const AppState& state) {
    http::RouteGroup group;
    // --- dashboard lease list ---
    // --- end of dashboard lease list ---
    (void)state;
    return group;
}

http::RouteGroup public_group(const AppState& state) {
    http::RouteGroup group;
    group.route("GET", "/health", bind(state, health_handler));
    // --- live view routes ---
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
