#include "tw/use_awaitable.hpp"
// Work that a request starts and that must end in its own time even when the request is dropped
// (its client went away): a device tool run with the removal of what it leaves behind.
#pragma once

#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

namespace tw::proxy::http {
namespace detail {

template <class T>
struct Outcome {
    explicit Outcome(const boost::asio::any_io_executor& executor)
        : settled(executor, boost::asio::steady_timer::time_point::max()) {}
    std::optional<T> value;
    std::exception_ptr failure;
    bool done = false;
    boost::asio::steady_timer settled;   // cancelled when done
};

template <class T>
boost::asio::awaitable<void> settle(std::shared_ptr<Outcome<T>> outcome, boost::asio::awaitable<T> work) {
    outcome->value.emplace(co_await std::move(work));
}

}  // namespace detail

// Runs `work` as a task of its own on the caller's executor and gives its result. When the caller's
// wait is cancelled, the work goes on to its end by itself and its result is dropped; the wait ends at
// once with operation_aborted.
template <class T>
boost::asio::awaitable<T> finish_even_if_dropped(boost::asio::awaitable<T> work) {
    auto executor = co_await boost::asio::this_coro::executor;
    auto outcome = std::make_shared<detail::Outcome<T>>(executor);
    boost::asio::co_spawn(executor, detail::settle(outcome, std::move(work)), [outcome](std::exception_ptr failure) {
        outcome->failure = failure;
        outcome->done = true;
        outcome->settled.cancel();
    });
    co_await outcome->settled.async_wait(tw::use_tuple);
    if (!outcome->done) throw boost::system::system_error(boost::asio::error::operation_aborted);
    if (outcome->failure) std::rethrow_exception(outcome->failure);
    co_return std::move(*outcome->value);
}

}  // namespace tw::proxy::http
