// A multi-producer, multi-consumer broadcast channel for coroutines.
//
// Every receiver gets every value sent after it subscribed, in sending order. The channel holds
// the newest `capacity` values; a receiver that falls further behind learns how many it lost
// (Lagged) and goes on with the oldest value still held. A send with no receiver fails and the
// value is dropped. Once the last sender is gone, receivers drain what is held and then see
// Closed. Values are copied out to each receiver, so carry shared data by pointer. Held values
// are released as soon as no receiver is left: nobody could read them any more (a later
// subscriber starts after them).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>

#include "tw/wake_signal.hpp"

namespace tw::proxy::live {

template <class T>
class Broadcast {
public:
    struct Lagged {
        std::uint64_t skipped = 0;
    };
    struct Closed {};
    struct Empty {};  // only from try_recv: nothing new yet
    using Received = std::variant<T, Lagged, Closed>;
    using Polled = std::variant<T, Lagged, Closed, Empty>;

    class Receiver;

    class Sender {
    public:
        Sender(const Sender& other) : shared_(other.shared_) { add_sender(); }
        Sender(Sender&& other) noexcept : shared_(std::move(other.shared_)) {}
        Sender& operator=(Sender other) noexcept {
            std::swap(shared_, other.shared_);
            return *this;
        }
        ~Sender() { drop_sender(); }

        // False when nobody listens; the value is then dropped.
        bool send(T value) const {
            std::vector<std::shared_ptr<WakeSignal>> to_wake;
            {
                std::lock_guard lock(shared_->mutex);
                if (shared_->receivers == 0) return false;
                shared_->held.push_back(std::move(value));
                if (shared_->held.size() > shared_->capacity) {
                    shared_->held.pop_front();
                    ++shared_->first_seq;
                }
                to_wake.swap(shared_->waiting);
            }
            for (auto& signal : to_wake) signal->notify();
            return true;
        }

        std::size_t receiver_count() const {
            std::lock_guard lock(shared_->mutex);
            return shared_->receivers;
        }

        // A receiver of every value sent from now on.
        Receiver subscribe() const { return Receiver(shared_); }

    private:
        friend class Broadcast;
        explicit Sender(std::shared_ptr<typename Broadcast::Shared> shared) : shared_(std::move(shared)) { add_sender(); }
        void add_sender() {
            std::lock_guard lock(shared_->mutex);
            ++shared_->senders;
        }
        void drop_sender() {
            if (!shared_) return;
            std::vector<std::shared_ptr<WakeSignal>> to_wake;
            {
                std::lock_guard lock(shared_->mutex);
                if (--shared_->senders == 0) to_wake.swap(shared_->waiting);
            }
            for (auto& signal : to_wake) signal->notify();
        }
        std::shared_ptr<typename Broadcast::Shared> shared_;
    };

    class Receiver {
    public:
        Receiver(Receiver&& other) noexcept
            : shared_(std::move(other.shared_)), next_seq_(other.next_seq_), signal_(std::move(other.signal_)) {}
        Receiver& operator=(Receiver&& other) noexcept {
            if (this != &other) {
                leave();
                shared_ = std::move(other.shared_);
                next_seq_ = other.next_seq_;
                signal_ = std::move(other.signal_);
            }
            return *this;
        }
        Receiver(const Receiver&) = delete;
        Receiver& operator=(const Receiver&) = delete;
        ~Receiver() { leave(); }

        // The next value, a lag report, or Closed; without waiting (Empty when nothing is new).
        Polled try_recv() {
            std::lock_guard lock(shared_->mutex);
            return poll_locked();
        }

        // Waits for the next value, a lag report, or Closed. Cancelling the wait consumes nothing.
        boost::asio::awaitable<Received> recv() {
            if (!signal_) signal_ = std::make_shared<WakeSignal>(co_await boost::asio::this_coro::executor);
            while (true) {
                {
                    std::lock_guard lock(shared_->mutex);
                    Polled polled = poll_locked();
                    if (!std::holds_alternative<Empty>(polled)) co_return to_received(std::move(polled));
                    if (std::find(shared_->waiting.begin(), shared_->waiting.end(), signal_) == shared_->waiting.end())
                        shared_->waiting.push_back(signal_);
                }
                co_await signal_->wait();
            }
        }

    private:
        friend class Broadcast;
        explicit Receiver(std::shared_ptr<typename Broadcast::Shared> shared) : shared_(std::move(shared)) {
            std::lock_guard lock(shared_->mutex);
            ++shared_->receivers;
            next_seq_ = shared_->first_seq + shared_->held.size();
        }

        Polled poll_locked() {
            auto& shared = *shared_;
            if (next_seq_ < shared.first_seq) {
                Lagged lagged{shared.first_seq - next_seq_};
                next_seq_ = shared.first_seq;
                return lagged;
            }
            std::uint64_t end_seq = shared.first_seq + shared.held.size();
            if (next_seq_ < end_seq) return shared.held[static_cast<std::size_t>(next_seq_++ - shared.first_seq)];
            if (shared.senders == 0) return Closed{};
            return Empty{};
        }

        static Received to_received(Polled polled) {
            if (auto* value = std::get_if<T>(&polled)) return std::move(*value);
            if (auto* lagged = std::get_if<Lagged>(&polled)) return *lagged;
            return Closed{};
        }

        // Runs in the destructor, so it allocates nothing it cannot do without: the held values are
        // destroyed after the lock is given back when there is room for the deque that takes them,
        // under the lock otherwise.
        void leave() noexcept {
            if (!shared_) return;
            std::optional<std::deque<T>> released;
            try {
                released.emplace();
            } catch (const std::bad_alloc&) {
            }
            {
                std::lock_guard lock(shared_->mutex);
                if (signal_) std::erase(shared_->waiting, signal_);
                if (--shared_->receivers == 0) shared_->release_held(released);
            }
            shared_.reset();
        }

        std::shared_ptr<typename Broadcast::Shared> shared_;
        std::uint64_t next_seq_ = 0;
        std::shared_ptr<WakeSignal> signal_;
    };

    // A new channel with its first sender and its first receiver. Drop the receiver when only
    // later subscribers should count.
    static std::pair<Sender, Receiver> channel(std::size_t capacity) {
        auto shared = std::make_shared<Shared>(capacity == 0 ? 1 : capacity);
        Sender sender(shared);
        Receiver receiver(shared);
        return {std::move(sender), std::move(receiver)};
    }

private:
    struct Shared {
        explicit Shared(std::size_t capacity) : capacity(capacity) {}
        std::mutex mutex;
        const std::size_t capacity;
        std::deque<T> held;            // the newest values, at most `capacity`
        std::uint64_t first_seq = 0;   // sequence number of held.front()
        std::size_t senders = 0;
        std::size_t receivers = 0;
        std::vector<std::shared_ptr<WakeSignal>> waiting;  // receivers suspended in recv()

        // Hands the held values over to `out`, keeping the sequence numbers of later sends.
        void release_held(std::optional<std::deque<T>>& out) {
            first_seq += held.size();
            if (out) out->swap(held);
            else held.clear();
        }
    };
};

}  // namespace tw::proxy::live
