// The wake-up of a suspended coroutine: a notify from any thread is never lost, takes no memory, and
// counts once however often it comes before the wait.
#include <atomic>
#include <chrono>
#include <optional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "short_of_memory.hpp"
#include "tw/wake_signal.hpp"

namespace asio = boost::asio;

namespace {

// How one wait ended.
enum class Ended { not_yet, woken, aborted, failed };

// Starts a wait on the signal and runs the loop until it is suspended; `ended` tells how it ends.
void start_wait(asio::io_context& runtime, tw::WakeSignal& signal, Ended& ended,
                asio::cancellation_slot slot = {}) {
    ended = Ended::not_yet;
    asio::co_spawn(
        runtime,
        [&]() -> asio::awaitable<void> {
            try {
                co_await signal.wait();
                ended = Ended::woken;
            } catch (const boost::system::system_error& error) {
                ended = error.code() == asio::error::operation_aborted ? Ended::aborted : Ended::failed;
            }
        },
        asio::bind_cancellation_slot(slot, [](std::exception_ptr) {}));
    runtime.poll();
    runtime.restart();
}

// Runs the loop until it has nothing left to do; a bound only catches a wait that is never woken.
void run_out(asio::io_context& runtime) {
    runtime.run_for(std::chrono::seconds(60));
    runtime.restart();
}

}  // namespace

// A notify from another loop's thread that has no memory to spare still wakes the waiter: the wake it
// delivers was made when the waiter suspended.
TEST(WakeSignal, ANotifyWithoutMemoryStillWakes) {
    asio::io_context runtime;
    tw::WakeSignal signal(runtime.get_executor());
    Ended ended;
    start_wait(runtime, signal, ended);
    ASSERT_EQ(ended, Ended::not_yet);
    std::thread([&] {
        // From a loop of its own, as one loop's task wakes another loop's request.
        asio::io_context other;
        asio::post(other, [&] {
            tw::test::ShortOfMemory none(1);
            signal.notify();
        });
        other.run();
    }).join();
    run_out(runtime);
    EXPECT_EQ(ended, Ended::woken);
}

// Notifies before a wait count as one; a cancelled wait throws and takes no notify that follows.
TEST(WakeSignal, NotifiesCountOnceAndCancellingTakesNone) {
    asio::io_context runtime;
    tw::WakeSignal signal(runtime.get_executor());
    Ended ended;

    signal.notify();
    signal.notify();
    start_wait(runtime, signal, ended);
    EXPECT_EQ(ended, Ended::woken) << "a notify before the wait ends it at once";
    start_wait(runtime, signal, ended);
    EXPECT_EQ(ended, Ended::not_yet) << "two notifies before a wait count once";

    asio::cancellation_signal cancel;
    signal.notify();
    run_out(runtime);
    ASSERT_EQ(ended, Ended::woken);
    start_wait(runtime, signal, ended, cancel.slot());
    cancel.emit(asio::cancellation_type::terminal);
    run_out(runtime);
    EXPECT_EQ(ended, Ended::aborted);
    start_wait(runtime, signal, ended);
    EXPECT_EQ(ended, Ended::not_yet) << "a cancelled wait leaves no wake behind";
    signal.notify();
    run_out(runtime);
    EXPECT_EQ(ended, Ended::woken);
}

// Threads notifying all the time while the waiter waits again and again: no wake is lost (the waiter
// gets through every wait) and nothing races.
TEST(WakeSignal, NotifiesFromManyThreads) {
    asio::io_context runtime;
    tw::WakeSignal signal(runtime.get_executor());
    std::atomic<bool> done{false};
    int waits = 0;
    asio::co_spawn(
        runtime,
        [&]() -> asio::awaitable<void> {
            for (; waits < 2000; ++waits) co_await signal.wait();
            done = true;
        },
        [](std::exception_ptr failure) {
            if (failure) std::rethrow_exception(failure);
        });
    std::vector<std::thread> notifiers;
    for (int i = 0; i < 4; ++i)
        notifiers.emplace_back([&] {
            while (!done) signal.notify();
        });
    run_out(runtime);
    done = true;
    for (auto& notifier : notifiers) notifier.join();
    EXPECT_EQ(waits, 2000);
}
