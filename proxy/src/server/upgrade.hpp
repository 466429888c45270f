// The connection handed to a WebSocket route once its handler has accepted the upgrade.
// Only the live-view sessions include this (it pulls in Beast).
#pragma once

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>

#include "server/http.hpp"

namespace tw::proxy::http {

class UpgradeContext {
public:
    UpgradeContext(boost::beast::tcp_stream& stream,
                   boost::beast::http::request<boost::beast::http::empty_body>& request,
                   boost::beast::flat_buffer& buffer)
        : stream(stream), request(request), buffer(buffer) {}

    boost::beast::tcp_stream& stream;   // move it into a websocket::stream
    boost::beast::http::request<boost::beast::http::empty_body>& request;  // the header, for async_accept
    // Bytes already read past the header (with it, or while the handler ran): the session's first
    // bytes, to be read before the socket's.
    boost::beast::flat_buffer& buffer;
};

}  // namespace tw::proxy::http
