// POST /api/screenshot: one PNG of the leased device, written by the tool into a temporary file.
#pragma once

#include "server/router.hpp"
#include "state.hpp"

namespace tw::proxy::routes {

// 200 with content-type image/png and the file's bytes, or the error.
boost::asio::awaitable<Result<http::Response, ApiError>> screenshot_handler(AppState state, const http::Request& request);

// The mounted handler; the request body is never read.
boost::asio::awaitable<http::HandlerResult> screenshot_handler_call(AppState state, http::Request& request);

}  // namespace tw::proxy::routes
