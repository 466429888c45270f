// Runs one coroutine to its end on a fresh runtime, for tests of asynchronous code.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

namespace tw::test {

template <class T>
T run_to_end(boost::asio::awaitable<T> work) {
    boost::asio::io_context runtime;
    auto future = boost::asio::co_spawn(runtime, std::move(work), boost::asio::use_future);
    runtime.run();
    return future.get();
}

}  // namespace tw::test
