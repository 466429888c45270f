// GET /api/devices: the devices the tool knows; no lease needed.
#pragma once

#include "server/router.hpp"
#include "state.hpp"

namespace tw::proxy::routes {

boost::asio::awaitable<http::HandlerResult> devices_handler(AppState state, http::Request& request);

}  // namespace tw::proxy::routes
