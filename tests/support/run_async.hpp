// Runs one coroutine to its end on a fresh runtime, for tests of asynchronous code.
#pragma once

#include <exception>
#include <optional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

namespace tw::test {

inline void rethrow_if_failed(std::exception_ptr failure) {
    if (failure) std::rethrow_exception(failure);
}

template <class T>
T run_to_end(boost::asio::awaitable<T> work) {
    boost::asio::io_context runtime;
    std::optional<T> result;
    auto keep = [&]() -> boost::asio::awaitable<void> { result.emplace(co_await std::move(work)); };
    boost::asio::co_spawn(runtime, keep(), rethrow_if_failed);
    runtime.run();
    return std::move(*result);
}

inline void run_to_end(boost::asio::awaitable<void> work) {
    boost::asio::io_context runtime;
    boost::asio::co_spawn(runtime, std::move(work), rethrow_if_failed);
    runtime.run();
}

}  // namespace tw::test
