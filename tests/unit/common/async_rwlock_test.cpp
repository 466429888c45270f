/*
 * Tests tw::AsyncRwLock through its non-waiting try_read/try_write guards and its awaited
 * read/write guards. Guards report ownership through owns_lock() and release through unlock() or
 * their destruction. The tests run coroutines on a single-threaded io_context and on one shared by
 * eight threads.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "tw/async_rwlock.hpp"

namespace asio = boost::asio;

namespace {

// A timer wait suspends only this coroutine, so the other spawned coroutines run during the pause.
asio::awaitable<void> pause(std::chrono::milliseconds time) {
    asio::steady_timer timer(co_await asio::this_coro::executor, time);
    co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace

TEST(AsyncRwLock, ReadersShareWritersExclude) {
    tw::AsyncRwLock lock;
    auto first = lock.try_read();
    auto second = lock.try_read();
    EXPECT_TRUE(first.owns_lock());
    EXPECT_TRUE(second.owns_lock());
    EXPECT_FALSE(lock.try_write().owns_lock());
    first.unlock();
    second.unlock();
    auto writer = lock.try_write();
    EXPECT_TRUE(writer.owns_lock());
    EXPECT_FALSE(lock.try_read().owns_lock());
}

// Timeline: at 0 ms the writer waits behind reader_guard; at 10 ms a reader asks while the writer
// still waits; at 30 ms the first reader leaves. The expected order requires that the late reader
// did not share the read lock that was still held.
TEST(AsyncRwLock, WaitingWriterHoldsBackLaterReaders) {
    asio::io_context runtime;
    tw::AsyncRwLock lock;
    std::vector<std::string> order;
    auto reader_guard = lock.try_read();
    asio::co_spawn(runtime, [&]() -> asio::awaitable<void> {
        auto guard = co_await lock.write();
        order.push_back("writer");
    }, asio::detached);
    asio::co_spawn(runtime, [&]() -> asio::awaitable<void> {
        co_await pause(std::chrono::milliseconds(10));
        auto guard = co_await lock.read();
        order.push_back("late reader");
    }, asio::detached);
    asio::co_spawn(runtime, [&]() -> asio::awaitable<void> {
        co_await pause(std::chrono::milliseconds(30));
        order.push_back("first reader leaves");
        reader_guard.unlock();
    }, asio::detached);
    runtime.run();
    EXPECT_EQ(order, (std::vector<std::string>{"first reader leaves", "writer", "late reader"}));
}

// 64 tasks of 50 rounds each, resumed on eight threads.
TEST(AsyncRwLock, MutualExclusionUnderManyThreads) {
    asio::io_context runtime;
    tw::AsyncRwLock lock;
    int counter = 0;            // guarded by the lock
    std::atomic<int> inside{0};
    std::atomic<bool> overlap{false};
    for (int task = 0; task < 64; ++task) {
        asio::co_spawn(runtime, [&, task]() -> asio::awaitable<void> {
            for (int round = 0; round < 50; ++round) {
                // For each residue of task modulo 4, the rounds that write number 13, 13, 12 and
                // 12, which sum to 50. Over 16 tasks of each residue this gives 800 writes,
                // matching 64 * 50 / 4.
                if ((task + round) % 4 == 0) {
                    auto guard = co_await lock.write();
                    // A nonzero value before the increment means another writer was inside at the
                    // same time.
                    if (inside.fetch_add(1) != 0) overlap = true;
                    ++counter;
                    inside.fetch_sub(1);
                } else {
                    auto guard = co_await lock.read();
                    [[maybe_unused]] int seen = counter;
                }
            }
        }, asio::detached);
    }
    std::vector<std::thread> threads;
    // All eight threads run the same io_context, so coroutines resume on different threads at
    // once.
    for (int i = 0; i < 8; ++i) threads.emplace_back([&] { runtime.run(); });
    for (auto& thread : threads) thread.join();
    EXPECT_FALSE(overlap);
    EXPECT_EQ(counter, 64 * 50 / 4);
}
