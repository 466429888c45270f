// The HTTP/1.1 front: accepts connections and runs one task per connection.
#pragma once

#include <memory>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "server/router.hpp"

namespace tw::proxy::http {

// Serves connections from the listener until it fails; every connection gets its own task.
boost::asio::awaitable<void> serve(boost::asio::ip::tcp::acceptor acceptor, std::shared_ptr<const Router> router);

}  // namespace tw::proxy::http
