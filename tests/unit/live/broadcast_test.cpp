/*
 * Tests a multi-receiver channel. channel(capacity) gives a sender and a first receiver, and
 * subscribe adds receivers that see only later sends. Each receiver reads through try_recv or the
 * awaitable recv and gets a value, Empty, Lagged with a skip count, or Closed once every sender is
 * gone. The channel holds at most capacity values, and held values live only while some receiver
 * remains.
 */
#include "live/broadcast.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "run_async.hpp"

namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using tw::proxy::live::Broadcast;
using Channel = Broadcast<int>;

// Runs one coroutine to its end on a fresh runtime.
template <class F>
auto run(F body) {
    // Calls the factory to get the coroutine, then hands it to run_to_end, which returns its
    // result.
    return tw::test::run_to_end(body());
}

// Reads with try_recv until something other than a value comes back. Empty, Lagged and Closed all
// end the list, so a leading Lagged must be taken off first.
std::vector<int> drain_values(Channel::Receiver& receiver) {
    std::vector<int> values;
    while (true) {
        auto polled = receiver.try_recv();
        if (auto* value = std::get_if<int>(&polled)) {
            values.push_back(*value);
        } else {
            return values;
        }
    }
}

TEST(Broadcast, EveryReceiverGetsEverySendInOrder) {
    auto [sender, first] = Channel::channel(8);
    auto second = sender.subscribe();
    for (int i = 0; i < 5; ++i) EXPECT_TRUE(sender.send(i));
    EXPECT_EQ(drain_values(first), (std::vector<int>{0, 1, 2, 3, 4}));
    EXPECT_EQ(drain_values(second), (std::vector<int>{0, 1, 2, 3, 4}));
}

// With the only receiver dropped, the count is 0 and send returns false. The value is not held for
// a later subscriber, which finds the channel Empty.
TEST(Broadcast, SendWithoutReceiverFailsAndIsNeverSeenLater) {
    auto [sender, initial] = Channel::channel(4);
    { auto dropped = std::move(initial); }
    EXPECT_EQ(sender.receiver_count(), 0u);
    EXPECT_FALSE(sender.send(1));
    auto late = sender.subscribe();
    EXPECT_EQ(sender.receiver_count(), 1u);
    EXPECT_TRUE(std::holds_alternative<Channel::Empty>(late.try_recv()));
    EXPECT_TRUE(sender.send(2));
    EXPECT_EQ(drain_values(late), std::vector<int>{2});
}

TEST(Broadcast, SubscriberSeesOnlyValuesSentAfterIt) {
    auto [sender, early] = Channel::channel(4);
    sender.send(1);
    auto late = sender.subscribe();
    sender.send(2);
    EXPECT_EQ(drain_values(early), (std::vector<int>{1, 2}));
    EXPECT_EQ(drain_values(late), std::vector<int>{2});
}

// Trace for capacity 4 with 10 sent: 6 values were pushed out, so the first try_recv is Lagged
// with skipped 6, then 6 to 9 come in order. Capacity 4 with 4 sent skips nothing and gives no
// Lagged; capacity 1 with 3 sent skips 2 and leaves only 2.
TEST(Broadcast, LaggingReceiverLearnsTheCountAndResumesAtOldestHeld) {
    struct Case {
        std::size_t capacity;
        int sent;
    };
    for (const auto& c : std::vector<Case>{{4, 10}, {16, 17}, {4, 4}, {1, 3}}) {
        auto [sender, receiver] = Channel::channel(c.capacity);
        for (int i = 0; i < c.sent; ++i) sender.send(i);
        int skipped = std::max(0, c.sent - static_cast<int>(c.capacity));
        if (skipped > 0) {
            auto first = receiver.try_recv();
            ASSERT_TRUE(std::holds_alternative<Channel::Lagged>(first)) << "capacity " << c.capacity;
            EXPECT_EQ(std::get<Channel::Lagged>(first).skipped, static_cast<std::uint64_t>(skipped));
        }
        std::vector<int> expected;
        for (int i = skipped; i < c.sent; ++i) expected.push_back(i);
        EXPECT_EQ(drain_values(receiver), expected) << "capacity " << c.capacity;
    }
}

// Closed comes only after held values are read, and only once the copy made by the Sender copy
// constructor is gone too, so every sender copy keeps the channel open.
TEST(Broadcast, ClosesOnlyWhenTheLastSenderIsGoneAndAfterHeldValues) {
    auto [sender, receiver] = Channel::channel(4);
    auto copy = std::make_unique<Channel::Sender>(sender);
    sender.send(7);
    { auto gone = std::move(sender); }
    EXPECT_EQ(std::get<int>(receiver.try_recv()), 7);
    EXPECT_TRUE(std::holds_alternative<Channel::Empty>(receiver.try_recv()));  // the copy keeps it open
    copy.reset();
    EXPECT_TRUE(std::holds_alternative<Channel::Closed>(receiver.try_recv()));
}

// Both coroutines share one io_context. The second recv sees Closed because the producer's
// coroutine frame, which owns the only sender, is destroyed once it returns.
TEST(Broadcast, RecvWakesOnSendAndOnClose) {
    auto outcome = run([]() -> asio::awaitable<std::pair<int, bool>> {
        auto [sender, receiver] = Channel::channel(4);
        auto executor = co_await asio::this_coro::executor;
        // The producer owns the only sender: it sends once, later, and its end closes the channel.
        asio::co_spawn(
            executor,
            [sender = std::move(sender), executor]() -> asio::awaitable<void> {
                asio::steady_timer timer(executor, std::chrono::milliseconds(20));
                co_await timer.async_wait(asio::use_awaitable);
                sender.send(42);
            },
            asio::detached);
        // The first recv waits on an empty channel until the 20 ms timer lets the producer send.
        auto value = co_await receiver.recv();
        auto end = co_await receiver.recv();
        co_return std::pair{std::get<int>(value), std::holds_alternative<Channel::Closed>(end)};
    });
    EXPECT_EQ(outcome.first, 42);
    EXPECT_TRUE(outcome.second);
}

// The || operator runs recv and the timer together and cancels the loser. The cancelled recv must
// leave the receiver's position unchanged, so the value sent afterwards still arrives.
TEST(Broadcast, CancelledRecvConsumesNothing) {
    auto value = run([]() -> asio::awaitable<int> {
        auto [sender, receiver] = Channel::channel(4);
        asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(10));
        auto first = co_await (receiver.recv() || timer.async_wait(asio::use_awaitable));
        EXPECT_TRUE(std::holds_alternative<std::monostate>(first));  // the timer won; the receive was cancelled
        sender.send(5);
        auto next = co_await receiver.recv();
        co_return std::get<int>(next);
    });
    EXPECT_EQ(value, 5);
}

// With shared_ptr values both receivers get the same pointer, so a large frame is held once
// however many receivers read it.
TEST(Broadcast, ReceiversShareOneCopyOfPointedData) {
    using Frames = Broadcast<std::shared_ptr<const std::string>>;
    auto [sender, first] = Frames::channel(4);
    auto second = sender.subscribe();
    auto data = std::make_shared<const std::string>(1 << 20, 'x');
    sender.send(data);
    auto a = std::get<std::shared_ptr<const std::string>>(first.try_recv());
    auto b = std::get<std::shared_ptr<const std::string>>(second.try_recv());
    EXPECT_EQ(a.get(), data.get());
    EXPECT_EQ(b.get(), data.get());
}

// Held values are released once no receiver is left, whether the receivers read them or not,
// and the channel goes on as before for later subscribers.
TEST(Broadcast, HeldValuesAreReleasedWhenTheLastReceiverLeaves) {
    using Frames = Broadcast<std::shared_ptr<const std::string>>;
    struct Case {
        const char* name;
        std::size_t capacity;
        int sent;
        int read_by_first;   // values the first receiver takes before it leaves
        bool second;         // a second receiver, which leaves last
    };
    for (const auto& c : std::vector<Case>{{"one reader, all read", 4, 4, 4, false},
                                           {"one reader, nothing read", 16, 16, 0, false},
                                           {"more sent than held", 4, 10, 2, false},
                                           {"two receivers", 4, 3, 3, true}}) {
        SCOPED_TRACE(c.name);
        auto [sender, first] = Frames::channel(c.capacity);
        std::optional<Frames::Receiver> second;
        if (c.second) second.emplace(sender.subscribe());
        std::vector<std::weak_ptr<const std::string>> sent;
        for (int i = 0; i < c.sent; ++i) {
            auto frame = std::make_shared<const std::string>(1000, static_cast<char>('a' + i));
            sent.push_back(frame);
            ASSERT_TRUE(sender.send(std::move(frame)));
        }
        for (int i = 0; i < c.read_by_first; ++i) first.try_recv();
        // Counts sent frames still alive. Once each frame is moved into send, the channel's copies
        // are its only owners.
        auto held = [&] { return std::count_if(sent.begin(), sent.end(), [](auto& w) { return !w.expired(); }); };
        // The channel holds the newest capacity values whether or not they were read; for example,
        // 10 sent into 4 leaves 4 alive even after 2 reads.
        EXPECT_EQ(held(), std::min<int>(c.sent, static_cast<int>(c.capacity)));

        { auto gone = std::move(first); }
        if (second) {
            EXPECT_GT(held(), 0);  // the second receiver may still read them
            second.reset();
        }
        // With the last receiver gone, every held frame is released, including ones never read.
        EXPECT_EQ(held(), 0);
        EXPECT_EQ(sender.receiver_count(), 0u);

        // A later subscriber gets exactly the values sent after it, without a lag report.
        auto late = sender.subscribe();
        // The new subscriber must see Empty rather than Lagged, so the release leaves no stale
        // position or count behind.
        EXPECT_TRUE(std::holds_alternative<Frames::Empty>(late.try_recv()));
        sender.send(std::make_shared<const std::string>("next"));
        auto next = late.try_recv();
        ASSERT_TRUE(std::holds_alternative<std::shared_ptr<const std::string>>(next));
        EXPECT_EQ(*std::get<std::shared_ptr<const std::string>>(next), "next");
    }
}

// A receiver replaced by move assignment leaves the channel like a destroyed one.
TEST(Broadcast, ReplacedReceiverLeavesItsChannel) {
    using Frames = Broadcast<std::shared_ptr<const std::string>>;
    // Move-assigning a receiver from another channel drops its old membership: the old channel's
    // frame is freed and its count falls to 0, while the new channel counts one.
    auto [old_sender, receiver] = Frames::channel(4);
    auto frame = std::make_shared<const std::string>("old");
    std::weak_ptr<const std::string> watched = frame;
    old_sender.send(std::move(frame));
    auto [new_sender, replacement] = Frames::channel(4);
    receiver = std::move(replacement);
    EXPECT_TRUE(watched.expired());
    EXPECT_EQ(old_sender.receiver_count(), 0u);
    EXPECT_EQ(new_sender.receiver_count(), 1u);
}

// Senders and receivers on several threads: each receiver sees an increasing sequence and the
// values it missed are exactly the ones it was told about.
TEST(Broadcast, ConcurrentSendersAndReceiversAccountForEveryValue) {
    constexpr int receivers = 8;
    constexpr int values = 2000;
    // Four pool threads run the eight receiving coroutines while a separate thread sends, so sends
    // and receives race.
    asio::thread_pool pool(4);
    // Capacity 4 against 2000 values makes lagging likely, so the Lagged counts get exercised.
    auto [sender, initial] = Channel::channel(4);
    std::vector<Channel::Receiver> subscribed;
    for (int i = 0; i < receivers; ++i) subscribed.push_back(sender.subscribe());
    { auto dropped = std::move(initial); }

    std::vector<std::future<std::pair<std::uint64_t, bool>>> results;
    for (auto& receiver : subscribed) {
        results.push_back(asio::co_spawn(
            pool,
            [&receiver]() -> asio::awaitable<std::pair<std::uint64_t, bool>> {
                std::uint64_t accounted = 0;
                int last = -1;
                bool ordered = true;
                while (true) {
                    // Each recv gives a value, a Lagged report or Closed; Closed ends the loop
                    // once the producer thread's sender is gone.
                    auto got = co_await receiver.recv();
                    if (auto* value = std::get_if<int>(&got)) {
                        // Values must strictly rise, so no value is seen twice or out of order.
                        ordered = ordered && *value > last;
                        last = *value;
                        ++accounted;
                    } else if (auto* lagged = std::get_if<Channel::Lagged>(&got)) {
                        // Skipped counts are added to the values seen. The sum must equal the 2000
                        // sent, so a miscounted report shows here.
                        accounted += lagged->skipped;
                    } else {
                        co_return std::pair{accounted, ordered};
                    }
                }
            },
            asio::use_future));
    }
    // The thread's callable owns the moved sender and is destroyed when the thread finishes, which
    // closes the channel for every receiver.
    std::thread producer([sender = std::move(sender)]() mutable {
        for (int i = 0; i < values; ++i) sender.send(i);
    });
    producer.join();
    for (auto& result : results) {
        // get blocks until that receiver's coroutine has seen Closed and returned its totals.
        auto [accounted, ordered] = result.get();
        EXPECT_EQ(accounted, static_cast<std::uint64_t>(values));
        EXPECT_TRUE(ordered);
    }
    pool.join();
}

}  // namespace
