#include "routes/health_probe.hpp"

#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

namespace tw::proxy::routes {

SharedProbe::SharedProbe(Query query, std::function<Clock::time_point()> now)
    : query_(std::move(query)), now_(std::move(now)) {}

boost::asio::awaitable<bool> SharedProbe::tool_up() {
    auto answer = join_or_start(co_await boost::asio::this_coro::executor);
    auto received = co_await answer.recv();
    const auto* outcome = std::get_if<Outcome>(&received);
    if (!outcome) co_return false;  // not reached: the query always sends before it lets go
    if (const auto* failure = std::get_if<std::exception_ptr>(outcome)) std::rethrow_exception(*failure);
    co_return std::get<bool>(*outcome);
}

// A receiver of the answer of the query this request shares, starting that query when needed.
SharedProbe::Channel::Receiver SharedProbe::join_or_start(const boost::asio::any_io_executor& executor) {
    std::optional<Channel::Sender> starter;
    std::optional<Channel::Receiver> answer;
    std::uint64_t id = 0;
    {
        std::lock_guard lock(mutex_);
        const auto now = now_();
        if (joinable_ && now - joinable_->started < join_window) {
            answer.emplace(joinable_->sender.subscribe());
        } else {
            // An older query that still runs keeps its own requests and answers them when it ends.
            auto [sender, receiver] = Channel::channel(1);
            id = ++last_id_;
            joinable_.emplace(InFlight{sender, now, id});
            starter.emplace(std::move(sender));
            answer.emplace(std::move(receiver));
        }
    }
    // Started outside the lock: a query that fails at once ends before co_spawn returns.
    if (starter) {
        try {
            boost::asio::co_spawn(executor, run(std::move(*starter), id), boost::asio::detached);
        } catch (...) {
            // No memory to start it: the requests that joined it meanwhile must not wait for it.
            forget(id);
            throw;
        }
    }
    return std::move(*answer);
}

boost::asio::awaitable<void> SharedProbe::run(Channel::Sender sender, std::uint64_t id) {
    // Also forgotten when this task is dropped unfinished (no memory to go on): the requests that joined
    // it then see its channel close, instead of waiting for the next request to replace it.
    struct ForgetOnExit {
        SharedProbe& probe;
        std::uint64_t id;
        ~ForgetOnExit() { probe.forget(id); }
    } forget_on_exit{*this, id};
    Outcome outcome;
    try {
        outcome = co_await query_();
    } catch (...) {
        outcome = std::current_exception();
    }
    forget(id);
    sender.send(std::move(outcome));
}

// From here on a request starts a new query instead of joining query `id`.
void SharedProbe::forget(std::uint64_t id) {
    std::lock_guard lock(mutex_);
    if (joinable_ && joinable_->id == id) joinable_.reset();
}

}  // namespace tw::proxy::routes
