#pragma once

#include "server/router.hpp"
#include "state.hpp"

namespace tw::proxy::routes {

// GET /health: whether the proxy answers and the device tool runs. Public; never an error body.
// Requests that come while the tool's version query runs share that run, within a second of its start
// (SharedProbe).
boost::asio::awaitable<http::HandlerResult> health_handler(AppState state, http::Request& request);

}  // namespace tw::proxy::routes
