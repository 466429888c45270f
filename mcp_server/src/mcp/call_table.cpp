/*
 * Tracks tool calls by key under one mutex. begin registers a call and counts it in flight; cancel
 * marks the call and posts a terminal cancellation to its executor; finish removes its own entry,
 * answers unless the call was cancelled, and only then lowers the count; wait_idle races a
 * one-slot channel filled by the last finish against a timer. The count is kept apart from the
 * map, so a call whose key was overwritten still counts until its own finish.
 */
#include "mcp/call_table.hpp"
#include "tw/use_awaitable.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace mcp {
namespace asio = boost::asio;

// A buffer of one lets finish send without any receiver waiting yet.
CallTable::CallTable(const asio::any_io_executor& executor) : idle_(executor, 1) {}

std::shared_ptr<CallTable::Call> CallTable::begin(const std::string& key, asio::any_io_executor executor) {
    auto call = std::make_shared<Call>(std::move(executor));
    std::lock_guard lock(mutex_);
    // A reused key replaces the older call in the map; the older call stays counted but can no
    // longer be cancelled by key.
    calls_[key] = call;
    ++in_flight_;
    return call;
}

void CallTable::finish(const std::string& key, const std::shared_ptr<Call>& call, const std::function<void()>& answer) {
    call->done = true;  // a cancellation still on its way finds the task over
    bool cancelled = false;
    {
        std::lock_guard lock(mutex_);
        // Erases only its own entry, so an older call finishing leaves a newer call with the same
        // key in place.
        if (auto found = calls_.find(key); found != calls_.end() && found->second == call) calls_.erase(found);
        cancelled = call->cancelled;
    }
    if (!cancelled) answer();
    std::lock_guard lock(mutex_);
    // Signals only after a wait_idle has asked; the one-slot channel keeps the value until it is
    // received.
    if (--in_flight_ == 0 && idle_wanted_) idle_.try_send(boost::system::error_code{});
}

bool CallTable::wanted(const Call& call) {
    std::lock_guard lock(mutex_);
    return !call.cancelled;
}

void CallTable::cancel(const std::string& key) {
    std::shared_ptr<Call> call;
    {
        std::lock_guard lock(mutex_);
        auto found = calls_.find(key);
        // A second cancel of the same call posts nothing.
        if (found == calls_.end() || found->second->cancelled) return;
        call = found->second;
        call->cancelled = true;
    }
    // The signal and done are touched only on the call's executor, hence the post; if the task
    // finished first, done is true and nothing is emitted.
    asio::post(call->executor, [call] {
        if (!call->done) call->signal.emit(asio::cancellation_type::terminal);
    });
}

asio::awaitable<bool> CallTable::wait_idle(std::chrono::milliseconds limit) {
    {
        std::lock_guard lock(mutex_);
        if (in_flight_ == 0) co_return true;
        idle_wanted_ = true;
    }
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer deadline(co_await asio::this_coro::executor, limit);
    // Whichever completes first wins and the other is cancelled; index 0 means the channel
    // delivered, so no call is in flight.
    auto first = co_await (idle_.async_receive(tw::use_tuple) ||
                           deadline.async_wait(tw::use_tuple));
    co_return first.index() == 0;
}

}  // namespace mcp
