// The version query that health requests share.
#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <variant>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "live/broadcast.hpp"

namespace tw::proxy::routes {

// A request that comes while a query runs waits for that query's answer, as long as the query
// started less than `join_window` before; otherwise (or when none runs) it starts a new one, which
// the requests after it join. A query that hangs thus holds only the requests of its own window:
// one new query per window at most, and the first request after the tool recovers gets its answer.
// A finished answer is never reused. Each query runs as a task of its own, so a request that stops
// waiting (its client went away) leaves it running for the others; waiting costs a coroutine frame,
// never a thread.
class SharedProbe {
public:
    using Clock = std::chrono::steady_clock;
    using Query = std::function<boost::asio::awaitable<bool>()>;
    static constexpr std::chrono::seconds join_window{1};

    // `now` reads the clock that the window is measured on.
    explicit SharedProbe(Query query, std::function<Clock::time_point()> now = Clock::now);

    // Whether the tool runs, by the query this request joins or starts. An exception the query
    // ended with is rethrown to every request that shared it.
    boost::asio::awaitable<bool> tool_up();

private:
    using Outcome = std::variant<bool, std::exception_ptr>;
    using Channel = live::Broadcast<Outcome>;

    struct InFlight {
        Channel::Sender sender;
        Clock::time_point started;
        std::uint64_t id;
    };

    Channel::Receiver join_or_start(const boost::asio::any_io_executor& executor);
    boost::asio::awaitable<void> run(Channel::Sender sender, std::uint64_t id);
    void forget(std::uint64_t id);

    Query query_;
    std::function<Clock::time_point()> now_;
    std::mutex mutex_;
    std::optional<InFlight> joinable_;  // the newest query, while it runs
    std::uint64_t last_id_ = 0;
};

}  // namespace tw::proxy::routes
