// The event loops that serve the front's connections: one per CPU the process may run on, each an
// io_context run by exactly one thread. A connection lives on one loop from its accept to its close,
// so each of its steps runs on the thread that ran the one before and wakes no other thread.
#pragma once

#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>

namespace tw::proxy::http {

using LoopExecutor = boost::asio::io_context::executor_type;

class Loops {
public:
    // Starts a thread that runs `body`; throws when it cannot.
    using StartThread = std::function<std::thread(std::function<void()>)>;

    // `first` is the caller's loop (its thread runs it); up to `count - 1` more loops each start on a
    // thread of their own. A loop whose thread cannot start is left out and the others serve.
    Loops(boost::asio::io_context& first, unsigned count, StartThread start_thread = {});
    // Stops the loops of its own and joins their threads (see stop()).
    ~Loops();
    Loops(const Loops&) = delete;
    Loops& operator=(const Loops&) = delete;

    // Stops the loops of its own and joins their threads; what waits on them stays until the end of
    // this object. The caller's loop is the caller's to stop.
    void stop();

    // Every loop that runs, the caller's first.
    std::vector<LoopExecutor> executors() const;

private:
    struct Own;
    boost::asio::io_context& first_;
    std::vector<std::unique_ptr<Own>> own_;
};

}  // namespace tw::proxy::http
