// The live WebSocket routes: the frames of one lease, or of every lease, as JSON text messages.
// The Beast WebSocket code stays in ws.cpp.
#pragma once

#include <optional>

#include <boost/asio/awaitable.hpp>

#include "server/router.hpp"
#include "state.hpp"

namespace tw::proxy::live {

// GET /ws/live/{lease_id}
boost::asio::awaitable<http::HandlerResult> live_lease_ws_handler(AppState state, http::Request& request);
// GET /ws/live/all
boost::asio::awaitable<http::HandlerResult> live_all_ws_handler(AppState state, http::Request& request);

// The refusal of a live-route request, checked in this order: the token query, the WebSocket
// opening handshake (framework texts), the token (a bare 401), then a body or a key that is not
// 16 bytes (400). None when it may upgrade.
std::optional<http::Response> refuse_live_request(const AppState& state, const http::Request& request);

}  // namespace tw::proxy::live
