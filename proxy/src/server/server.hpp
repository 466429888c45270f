// The HTTP/1.1 front: accepts connections and runs one task per connection.
#pragma once

#include <chrono>
#include <memory>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "server/loops.hpp"
#include "server/router.hpp"

namespace tw::proxy::http {

// How long a client may keep its connection waiting on it. A handler's own work (a device command
// that runs for minutes) is none of these, and a connection taken over by a WebSocket session keeps
// that session's rules instead.
struct ConnectionLimits {
    // The whole request header, counted from the connection's start or from the end of the previous
    // answer: also how long a kept-alive connection may stay idle.
    std::chrono::milliseconds header = std::chrono::seconds(60);
    // A read of the request body that receives nothing for this long ends the connection.
    std::chrono::milliseconds body_idle = std::chrono::seconds(60);
    // A write of the answer that sends nothing for this long ends the connection.
    std::chrono::milliseconds send_idle = std::chrono::seconds(60);
};

// Serves connections from the listener until it fails; every connection gets its own task, on the
// listener's own loop.
boost::asio::awaitable<void> serve(boost::asio::ip::tcp::acceptor acceptor, std::shared_ptr<const Router> router,
                                   ConnectionLimits limits = {});

// The same, with the connections spread over `loops` in turn (at least one), each connection living on
// its loop from its accept to its close. Every loop must be run by one thread.
boost::asio::awaitable<void> serve(boost::asio::ip::tcp::acceptor acceptor, std::shared_ptr<const Router> router,
                                   std::vector<LoopExecutor> loops, ConnectionLimits limits = {});

}  // namespace tw::proxy::http
