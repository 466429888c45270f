// The completion tokens of every awaited operation: asio::use_awaitable, and the same giving its
// results as a tuple, with one difference.
//
// Asio starts an awaited operation only once the coroutine has suspended. When starting it throws
// (it could not allocate), the exception leaves through whatever resumed the coroutine, and the
// coroutine's frames are destroyed later without ever seeing the error: its request is never
// answered, its child never waited for, its waiters never woken. With these tokens an operation
// that cannot start completes at once with that error instead (asio::error::no_memory for
// std::bad_alloc), and the coroutine goes on as after any failed operation.
//
// How: the operation is started with a handler that, destroyed uncalled while the operation starts
// on this thread, hands the coroutine's own handler back; the starter then calls it with the error.
// An operation whose completion has no error argument first (a bare post) cannot be given one and
// keeps asio::use_awaitable.
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <new>
#include <optional>
#include <system_error>
#include <tuple>
#include <type_traits>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associator.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/system_error.hpp>

namespace tw {

template <class Token>
struct CompletedIfNotStarted {
    Token token;
};

inline constexpr CompletedIfNotStarted<boost::asio::use_awaitable_t<>> use_awaitable{boost::asio::use_awaitable};
inline constexpr CompletedIfNotStarted<boost::asio::as_tuple_t<boost::asio::use_awaitable_t<>>> use_tuple{
    boost::asio::as_tuple(boost::asio::use_awaitable)};

namespace detail {

// The operation being started on this thread, if any: its number (unique among every start in the
// process, so that a handler outliving its start never takes a later one's slot at the same address)
// and the slot its handler goes back to.
struct Starting {
    std::uint64_t number = 0;
    const void* slot = nullptr;
};
inline std::atomic<std::uint64_t> starts_made{0};
inline thread_local Starting starting;

inline boost::system::error_code error_of(const std::exception_ptr& failure) noexcept {
    if (!failure) return boost::asio::error::operation_aborted;  // dropped without an exception
    try {
        std::rethrow_exception(failure);
    } catch (const std::bad_alloc&) {
        return boost::asio::error::no_memory;
    } catch (const boost::system::system_error& error) {
        return error.code();
    } catch (...) {
    }
    return boost::asio::error::no_memory;
}

template <class Signature>
struct FailedCompletion;

template <class R, class... Ts>
struct FailedCompletion<R(boost::system::error_code, Ts...)> {
    template <class Handler>
    static void call(Handler&& handler, boost::system::error_code error) {
        std::move(handler)(error, std::decay_t<Ts>{}...);
    }
};

template <class R, class... Ts>
struct FailedCompletion<R(std::exception_ptr, Ts...)> {
    template <class Handler>
    static void call(Handler&& handler, boost::system::error_code error) {
        std::move(handler)(std::make_exception_ptr(boost::system::system_error(error)), std::decay_t<Ts>{}...);
    }
};

// The handler an operation is started with: it hands the coroutine's handler back when dropped uncalled
// during the start. Dropped uncalled later while an exception unwinds, its completion was lost on the way
// (no memory to queue it where the handler runs): it is queued once more there, as a failure.
template <class Handler, class Signature>
class HandedBackIfDropped {
public:
    HandedBackIfDropped(Handler&& handler, std::optional<Handler>* slot)
        : handler_(std::move(handler)), start_(starting.number), slot_(slot) {}
    HandedBackIfDropped(HandedBackIfDropped&& other) noexcept(std::is_nothrow_move_constructible_v<Handler>)
        : handler_(std::move(other.handler_)), start_(other.start_), slot_(std::exchange(other.slot_, nullptr)) {}
    HandedBackIfDropped& operator=(HandedBackIfDropped&&) = delete;
    ~HandedBackIfDropped() {
        if (!slot_) return;
        if (starting.number == start_ && starting.slot == slot_) {
            slot_->emplace(std::move(handler_));
        } else if (std::uncaught_exceptions() > 0) {
            try {
                auto executor = boost::asio::get_associated_executor(handler_);
                boost::asio::post(executor, [handler = std::move(handler_)]() mutable {
                    FailedCompletion<Signature>::call(std::move(handler), boost::asio::error::no_memory);
                });
            } catch (...) {
            }
        }
    }

    template <class... Args>
    void operator()(Args&&... args) {
        slot_ = nullptr;
        std::move(handler_)(std::forward<Args>(args)...);
    }

    Handler handler_;

private:
    std::uint64_t start_;           // the start it was made for
    std::optional<Handler>* slot_;  // null once called or moved from
};

// Starts the operation; when it could not start, completes its handler with the error here.
template <class Initiation, class Signature>
struct StartOrComplete {
    Initiation initiation;

    template <class Handler, class... Args>
    void operator()(Handler&& handler, Args&&... args) {
        using Inner = std::decay_t<Handler>;
        std::optional<Inner> handed_back;
        std::exception_ptr failure;
        const Starting outer = std::exchange(
            starting, Starting{starts_made.fetch_add(1, std::memory_order_relaxed) + 1, &handed_back});
        try {
            std::move(initiation)(HandedBackIfDropped<Inner, Signature>(std::move(handler), &handed_back),
                                  std::forward<Args>(args)...);
        } catch (...) {
            failure = std::current_exception();
        }
        starting = outer;
        // Without its handler back, the operation did start and completes it in time.
        if (handed_back) FailedCompletion<Signature>::call(std::move(*handed_back), error_of(failure));
    }
};

}  // namespace detail
}  // namespace tw

template <template <typename, typename> class Associator, class Handler, class Signature, class DefaultCandidate>
struct boost::asio::associator<Associator, tw::detail::HandedBackIfDropped<Handler, Signature>, DefaultCandidate>
    : Associator<Handler, DefaultCandidate> {
    static typename Associator<Handler, DefaultCandidate>::type get(
        const tw::detail::HandedBackIfDropped<Handler, Signature>& handler) noexcept {
        return Associator<Handler, DefaultCandidate>::get(handler.handler_);
    }
    static auto get(const tw::detail::HandedBackIfDropped<Handler, Signature>& handler,
                    const DefaultCandidate& candidate) noexcept
        -> decltype(Associator<Handler, DefaultCandidate>::get(handler.handler_, candidate)) {
        return Associator<Handler, DefaultCandidate>::get(handler.handler_, candidate);
    }
};

template <class Token, class Signature>
struct boost::asio::async_result<tw::CompletedIfNotStarted<Token>, Signature> : boost::asio::async_result<Token, Signature> {
    template <class Initiation, class RawToken, class... Args>
    static auto initiate(Initiation&& initiation, RawToken&& token, Args&&... args) {
        Token inner = token.token;
        return boost::asio::async_initiate<Token, Signature>(
            tw::detail::StartOrComplete<std::decay_t<Initiation>, Signature>{std::forward<Initiation>(initiation)},
            inner, std::forward<Args>(args)...);
    }
};
