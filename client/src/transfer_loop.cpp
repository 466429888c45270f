// libcurl's multi-socket interface driven by Asio.
//
// One TransferLoop per io_context (an Asio service), with one lane per thread of the runtime, each
// lane a multi handle of its own; transfers on connections of their own are dealt to the lanes in
// turn, so that setting up many at once is spread over the threads. Pooled transfers all go to one
// more lane, the pool: a multi handle keeps one connection cache, and curl does not support sharing
// one between multi handles that run on different threads. Everything that touches a lane's multi
// handle runs on the lane's strand: adding and removing transfers, socket readiness, curl's timer, and
// reading finished transfers. A transfer's result goes back to the awaiting coroutine through that
// coroutine's own executor.
//
// No thread of the io_context ever waits for a name lookup: every transfer asks curl to leave a lookup
// that is still running to finish on its own thread (CURLOPT_QUICK_EXIT) when the transfer ends, by
// cancellation or at the connect time-out. Without it curl joins that thread, inside
// curl_multi_remove_handle or the call that ran into the time-out, for as long as the system's
// resolver takes.
#include "transfer_loop.hpp"

#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <new>
#include <utility>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <unordered_map>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "tw/runtime.hpp"

namespace tw::client {
namespace asio = boost::asio;

namespace {

// The awaiting side's completion handler, behind one type.
struct Completion {
    virtual ~Completion() = default;
    // Runs on the handler's executor: clears its cancellation slot, then hands it the result.
    virtual void deliver(CURLcode code) = 0;
};

template <class Handler>
struct CompletionOf final : Completion {
    explicit CompletionOf(Handler h) : handler(std::move(h)) {}
    void deliver(CURLcode code) override {
        asio::get_associated_cancellation_slot(handler).clear();
        std::move(handler)(code);
    }
    Handler handler;
};

using Strand = asio::strand<asio::io_context::executor_type>;

// One transfer on the loop. Made, with the memory its completion handler takes, before the transfer is
// handed to the loop: what runs after that allocates nothing it cannot do without.
struct Transfer {
    Transfer() = default;
    Transfer(const Transfer&) = delete;
    Transfer& operator=(const Transfer&) = delete;
    ~Transfer() {
        if (completion) completion->~Completion();
    }

    // Takes the awaiting side's handler into the room kept for it.
    template <class Handler>
    void hold(Handler handler) {
        static_assert(sizeof(CompletionOf<Handler>) <= sizeof(room) && alignof(CompletionOf<Handler>) <= alignof(std::max_align_t));
        completion = new (room) CompletionOf<Handler>(std::move(handler));
    }

    // Hands the result over, once.
    void deliver() {
        Completion* handing = std::exchange(completion, nullptr);
        handing->deliver(code);
        handing->~Completion();
    }

    CURL* easy = nullptr;
    CURLcode code = CURLE_OK;
    Completion* completion = nullptr;  // in `room`
    alignas(std::max_align_t) unsigned char room[128];
    asio::any_io_executor executor;  // the awaiting side's, tracked: keeps its context running meanwhile
    std::shared_ptr<Transfer> next_undelivered;  // the lane's list of results that could not be handed over yet
};

// One socket that curl asked a lane to watch, in the lane's own epoll set.
struct Watch {
    int wanted = 0;  // CURL_POLL_IN, CURL_POLL_OUT or CURL_POLL_INOUT; 0 once curl wants nothing more
};

// Whether the socket is ready now for one of `directions` (CURL_POLL_IN, _OUT or _INOUT); a hang-up
// or an error counts as ready.
bool ready_now(curl_socket_t fd, int directions) {
    short look_for = 0;
    if (directions & CURL_POLL_IN) look_for |= POLLIN;
    if (directions & CURL_POLL_OUT) look_for |= POLLOUT;
    pollfd ready{fd, look_for, 0};
    return look_for != 0 && ::poll(&ready, 1, 0) > 0 && ready.revents != 0;
}

constexpr bool is_cancellation(asio::cancellation_type type) {
    return (type & (asio::cancellation_type::terminal | asio::cancellation_type::partial |
                    asio::cancellation_type::total)) != asio::cancellation_type::none;
}

class Lane {
public:
    explicit Lane(asio::io_context& context)
        : strand_(asio::make_strand(context)), timer_(strand_), retry_timer_(strand_), poll_watch_(strand_) {
        ensure_curl_initialised();
        const int poll_set = ::epoll_create1(EPOLL_CLOEXEC);
        if (poll_set < 0) throw std::runtime_error("failed to build HTTP client");
        poll_watch_.assign(poll_set);  // closed with it
        poll_set_ = poll_set;
        multi_ = curl_multi_init();
        if (!multi_) throw std::runtime_error("failed to build HTTP client");
        curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, &Lane::on_socket);
        curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
        curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, &Lane::on_timer);
        curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, this);
    }

    Lane(const Lane&) = delete;
    Lane& operator=(const Lane&) = delete;

    const Strand& strand() const { return strand_; }
    ~Lane() {
        curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, nullptr);
        curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, nullptr);
        curl_multi_cleanup(multi_);
    }

    // Called where the transfer is awaited, before the transfer's handler exists: what this allocates (the
    // transfer, the cancellation handler in the awaiting side's slot) fails the awaiting side alone.
    std::shared_ptr<Transfer> prepare(CURL* easy, asio::cancellation_slot slot) {
        auto transfer = std::make_shared<Transfer>();
        transfer->easy = easy;
        if (slot.is_connected()) {
            slot.assign([this, weak = std::weak_ptr<Transfer>(transfer)](asio::cancellation_type type) {
                if (!is_cancellation(type)) return;
                try {
                    asio::post(strand_, [this, weak] {
                        if (auto cancelled = weak.lock()) abort(cancelled);
                    });
                } catch (...) {
                    // No memory to pass the cancellation on: the transfer runs to its end, unanswered.
                }
            });
        }
        return transfer;
    }

    // Called where the transfer is awaited, with the transfer prepared; the rest happens on the strand.
    // Allocates only to queue the transfer on the strand: when even that fails, the awaiting side gets
    // CURLE_OUT_OF_MEMORY at once.
    template <class Handler>
    void start(std::shared_ptr<Transfer> transfer, Handler completion) {
        transfer->executor = asio::prefer(asio::any_io_executor(asio::get_associated_executor(completion, strand_)),
                                          asio::execution::outstanding_work.tracked);
        transfer->hold(std::move(completion));
        try {
            asio::post(strand_, [this, transfer] { add(transfer); });
        } catch (...) {
            transfer->code = CURLE_OUT_OF_MEMORY;
            // On the awaiting side's own executor, which runs this: handed over in place.
            asio::dispatch(transfer->executor, [transfer] { transfer->deliver(); });
        }
    }

    // The io_context ends: the awaiting coroutines are destroyed with their handlers, never resumed.
    void shutdown() {
        std::vector<std::shared_ptr<Transfer>> pending;
        for (auto& [easy, transfer] : active_) pending.push_back(transfer);
        active_.clear();
        for (auto& transfer : pending) curl_multi_remove_handle(multi_, transfer->easy);
        watches_.clear();
        watched_ = 0;
        pending.clear();
        while (undelivered_) undelivered_ = std::move(undelivered_->next_undelivered);
    }

private:

    // Each handler of the lane runs through here: whatever it cannot allocate ends that step alone, and
    // what an earlier step could not do (hand a result over, queue a wait) is tried again first.
    template <class Step>
    void guarded(Step step) noexcept {
        try {
            retry_undelivered();
            step();
        } catch (...) {
        }
        try {
            await_readiness();
            if (timer_failed_) {
                timer_failed_ = false;
                act(CURL_SOCKET_TIMEOUT);  // curl sets its timer again
            }
        } catch (...) {
        }
    }

    void add(const std::shared_ptr<Transfer>& transfer) {
        guarded([&] {
            if (curl_multi_add_handle(multi_, transfer->easy) != CURLM_OK) {
                complete(transfer, CURLE_FAILED_INIT);
                return;
            }
            try {
                active_.emplace(transfer->easy, transfer);
            } catch (...) {
                curl_multi_remove_handle(multi_, transfer->easy);
                complete(transfer, CURLE_OUT_OF_MEMORY);
            }
        });
    }

    // Takes a cancelled transfer off the multi handle, unless it has finished already.
    void abort(const std::shared_ptr<Transfer>& transfer) {
        guarded([&] {
            auto found = active_.find(transfer->easy);
            if (found == active_.end() || found->second != transfer) return;
            active_.erase(found);
            curl_multi_remove_handle(multi_, transfer->easy);
            complete(transfer, CURLE_ABORTED_BY_CALLBACK);
        });
    }

    // Hands the result to the awaiting coroutine on its own executor, where its cancellation slot
    // is cleared first (the slot is only ever touched there). Without the memory to queue it there, the
    // result waits in the lane's list and is handed over at the lane's next step (a retry is asked for).
    void complete(const std::shared_ptr<Transfer>& transfer, CURLcode code) noexcept {
        transfer->code = code;
        if (!hand_over(transfer)) {
            transfer->next_undelivered = std::exchange(undelivered_, transfer);
            ask_for_retry();
        }
    }

    static bool hand_over(const std::shared_ptr<Transfer>& transfer) noexcept {
        try {
            asio::post(transfer->executor, [transfer] { transfer->deliver(); });
            return true;
        } catch (...) {
            return false;
        }
    }

    void retry_undelivered() noexcept {
        std::shared_ptr<Transfer> waiting = std::move(undelivered_);
        while (waiting) {
            auto next = std::move(waiting->next_undelivered);
            if (!hand_over(waiting)) {
                waiting->next_undelivered = std::move(undelivered_);
                undelivered_ = std::move(waiting);
            }
            waiting = std::move(next);
        }
        if (undelivered_) ask_for_retry();
    }

    // A step of the lane soon, for what is left undone: after a short pause, as memory may come back.
    void ask_for_retry() noexcept {
        if (retry_armed_) return;
        try {
            retry_timer_.expires_after(retry_pause);
            retry_timer_.async_wait([this](boost::system::error_code) {
                retry_armed_ = false;
                guarded([] {});
            });
            retry_armed_ = true;
        } catch (...) {
            // Tried again at the lane's next step.
        }
    }

    void collect_finished() {
        int left = 0;
        while (CURLMsg* message = curl_multi_info_read(multi_, &left)) {
            if (message->msg != CURLMSG_DONE) continue;
            CURL* easy = message->easy_handle;
            const CURLcode code = message->data.result;
            auto found = active_.find(easy);
            if (found == active_.end()) continue;
            auto transfer = std::move(found->second);
            active_.erase(found);
            curl_multi_remove_handle(multi_, easy);
            complete(transfer, code);
        }
    }

    // Runs what curl has to do for the socket. curl is not told which direction woke the loop: it
    // looks at the socket itself, each time it is about to read or write. Told only "writable" while
    // the server's early answer already waits, curl would send, meet the closed connection and never
    // read that answer; told both directions, it would still act on them after they have changed
    // within this one call (after sending the request's head, for one).
    void act(curl_socket_t fd) {
        int running = 0;
        curl_multi_socket_action(multi_, fd, 0, &running);
        collect_finished();
    }

    // ---- sockets ----
    //
    // Each lane watches its sockets in an epoll set of its own (level-triggered), and the reactor
    // watches that set. curl may close a socket without a word (one still connecting, when its
    // transfer is cancelled) and say only afterwards that it wants nothing more of it; by then its
    // number may belong to another lane's new socket. So the lane touches a socket's number only while
    // it knows the socket is curl's: when curl asks for it, when curl closes it through the lane (curl's
    // close hook, the lane takes it out of its set first), or when the set reports it ready (the system
    // takes a closed socket out of the set by itself). When curl says it wants nothing more, the socket
    // stays in the set, unwatched; it leaves at its next readiness or at its close. The lane also makes
    // each connection's socket (curl's open hook). Each hook catches everything: nothing may unwind
    // through curl.

    static curl_socket_t on_open(void* user, curlsocktype purpose, curl_sockaddr* address) noexcept {
        try {
            if (purpose != CURLSOCKTYPE_IPCXN) return CURL_SOCKET_BAD;
            return static_cast<Lane*>(user)->open_socket(*address);
        } catch (...) {
            return CURL_SOCKET_BAD;
        }
    }

    static int on_close(void* user, curl_socket_t fd) noexcept {
        try {
            static_cast<Lane*>(user)->close_socket(fd);
            return 0;
        } catch (...) {
            ::close(fd);
            return 1;
        }
    }

    static int on_socket(CURL*, curl_socket_t fd, int what, void* user, void*) noexcept {
        try {
            auto& loop = *static_cast<Lane*>(user);
            if (what == CURL_POLL_REMOVE) {
                loop.forget(fd);
                return 0;
            }
            return loop.watch(fd, what) ? 0 : -1;
        } catch (...) {
            return -1;
        }
    }

public:
    // Hands curl's socket hooks of `easy` to this lane: every connection the transfer opens lives in
    // this lane's multi handle, which alone closes it (also long after the transfer, from its pool).
    void own_sockets_of(CURL* easy) {
        curl_easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, &Lane::on_open);
        curl_easy_setopt(easy, CURLOPT_OPENSOCKETDATA, this);
        curl_easy_setopt(easy, CURLOPT_CLOSESOCKETFUNCTION, &Lane::on_close);
        curl_easy_setopt(easy, CURLOPT_CLOSESOCKETDATA, this);
    }

private:
    curl_socket_t open_socket(const curl_sockaddr& address) {
        const int fd = ::socket(address.family, address.socktype | SOCK_CLOEXEC, address.protocol);
        if (fd < 0) return CURL_SOCKET_BAD;
        // A watch still kept under this number is of a socket that curl closed without a word; the
        // system took it out of the set then.
        drop_entry(fd);
        return fd;
    }

    void close_socket(curl_socket_t fd) {
        if (watches_.count(fd)) ::epoll_ctl(poll_set_, EPOLL_CTL_DEL, fd, nullptr);
        drop_entry(fd);
        ::close(fd);
    }

    static epoll_event event_for(curl_socket_t fd, int what) {
        epoll_event event{};
        event.events = ((what & CURL_POLL_IN) ? EPOLLIN : 0u) | ((what & CURL_POLL_OUT) ? EPOLLOUT : 0u);
        event.data.fd = fd;
        return event;
    }

    bool watch(curl_socket_t fd, int what) {
        epoll_event event = event_for(fd, what);
        auto found = watches_.find(fd);
        if (found == watches_.end()) {
            if (::epoll_ctl(poll_set_, EPOLL_CTL_ADD, fd, &event) != 0) return false;
            found = watches_.emplace(fd, Watch{}).first;
        } else if (found->second.wanted != what && ::epoll_ctl(poll_set_, EPOLL_CTL_MOD, fd, &event) != 0) {
            // A number whose socket curl closed without a word and has made again: not in the set.
            if (::epoll_ctl(poll_set_, EPOLL_CTL_ADD, fd, &event) != 0) {
                drop_entry(fd);
                return false;
            }
        }
        set_wanted(found->second, what);
        await_readiness();
        return true;
    }

    // curl wants nothing more of the socket (it may have closed it already).
    void forget(curl_socket_t fd) {
        auto found = watches_.find(fd);
        if (found == watches_.end()) return;
        set_wanted(found->second, 0);
        // No wait stays queued while nothing is watched: the io_context ends once nothing is left to do.
        if (watched_ == 0) poll_watch_.cancel();
    }

    void set_wanted(Watch& watch, int what) {
        watched_ += (what != 0) - (watch.wanted != 0);
        watch.wanted = what;
    }

    void drop_entry(curl_socket_t fd) {
        auto found = watches_.find(fd);
        if (found == watches_.end()) return;
        set_wanted(found->second, 0);
        watches_.erase(found);
    }

    // Makes sure the lane hears of the next ready socket: a wait on the set unless one is queued, and a
    // look at the set, since the reactor reports only readiness that begins after the wait was queued.
    // When no wait can be queued (no memory for it), the lane asks for a retry of its step.
    void await_readiness() {
        if (watched_ == 0) return;
        if (!set_wait_queued_) {
            try {
                poll_watch_.async_wait(asio::posix::descriptor_base::wait_read, [this](boost::system::error_code error) {
                    set_wait_queued_ = false;
                    // Cancelled when nothing was watched any more; something may be again by now.
                    if (!error || error == asio::error::operation_aborted) guarded([&] {
                        if (!error) run_ready();
                    });
                });
                set_wait_queued_ = true;
            } catch (...) {
                ask_for_retry();
            }
        }
        if (!run_posted_ && ready_now(poll_set_, CURL_POLL_IN)) {
            try {
                asio::post(strand_, [this] {
                    run_posted_ = false;
                    guarded([&] { run_ready(); });
                });
                run_posted_ = true;
            } catch (...) {
                ask_for_retry();
            }
        }
    }

    // Lets curl act on every socket that is ready now; what stays ready (the set is level-triggered)
    // comes in the next round, after the strand's other work (guarded queues the wait for it).
    void run_ready() {
        epoll_event ready[64];
        const int count = ::epoll_wait(poll_set_, ready, 64, 0);
        for (int i = 0; i < count; ++i) {
            const curl_socket_t fd = ready[i].data.fd;
            auto found = watches_.find(fd);
            if (found == watches_.end()) continue;
            if (found->second.wanted != 0) {
                act(fd);
            } else {  // reported, so still curl's socket, which curl no longer wants watched
                ::epoll_ctl(poll_set_, EPOLL_CTL_DEL, fd, nullptr);
                watches_.erase(found);
            }
        }
    }

    // ---- curl's timer ----

    // A timer that cannot be set (no memory for its wait) is set again at the lane's next step.
    static int on_timer(CURLM*, long timeout_ms, void* user) noexcept {
        auto& lane = *static_cast<Lane*>(user);
        try {
            lane.set_timer(timeout_ms);
            return 0;
        } catch (...) {
            lane.timer_failed_ = true;
            lane.ask_for_retry();
            return 0;
        }
    }

    void set_timer(long timeout_ms) {
        if (timeout_ms < 0) {
            timer_.cancel();
            return;
        }
        if (timeout_ms == 0) {  // at once, though not from inside curl's call
            timer_.cancel();
            asio::post(strand_, [this] { guarded([&] { act(CURL_SOCKET_TIMEOUT); }); });
            return;
        }
        timer_.expires_after(std::chrono::milliseconds(timeout_ms));
        timer_.async_wait([this](boost::system::error_code error) {
            if (!error) guarded([&] { act(CURL_SOCKET_TIMEOUT); });
        });
    }

    static constexpr auto retry_pause = std::chrono::milliseconds(10);

    Strand strand_;
    asio::steady_timer timer_;
    asio::steady_timer retry_timer_;
    bool retry_armed_ = false;
    bool timer_failed_ = false;  // curl's timer could not be set
    std::shared_ptr<Transfer> undelivered_;  // results not handed over yet, through Transfer::next_undelivered
    asio::posix::stream_descriptor poll_watch_;  // the lane's epoll set, as the reactor watches it
    int poll_set_ = -1;
    bool set_wait_queued_ = false;
    bool run_posted_ = false;
    CURLM* multi_ = nullptr;
    std::unordered_map<curl_socket_t, Watch> watches_;
    int watched_ = 0;  // watches that curl wants
    std::unordered_map<CURL*, std::shared_ptr<Transfer>> active_;
};

class TransferLoop : public asio::execution_context::service {
public:
    static asio::execution_context::id id;

    explicit TransferLoop(asio::io_context& context) : asio::execution_context::service(context), pool_(context) {
        const unsigned lanes = tw::runtime_thread_count();
        for (unsigned i = 0; i < lanes; ++i) lanes_.push_back(std::make_unique<Lane>(context));
    }

    // The loop of the io_context behind `executor` (the program's executors are all io_context ones).
    static TransferLoop& of(const asio::any_io_executor& executor) {
        auto& context = static_cast<asio::io_context&>(asio::query(executor, asio::execution::context));
        return asio::use_service<TransferLoop>(context);
    }

    Lane& next_lane() { return *lanes_[next_.fetch_add(1, std::memory_order_relaxed) % lanes_.size()]; }

    // The lane whose strand the awaiting coroutine runs on, else the next in turn.
    Lane& lane_for(const asio::any_io_executor& executor) {
        if (const auto* strand = executor.target<Strand>()) {
            for (auto& lane : lanes_) {
                if (lane->strand() == *strand) return *lane;
            }
        }
        return next_lane();
    }

    // The lane of the pooled transfers.
    Lane& pool() { return pool_; }

private:
    void shutdown() override {
        for (auto& lane : lanes_) lane->shutdown();
        pool_.shutdown();
    }

    Lane pool_;
    std::vector<std::unique_ptr<Lane>> lanes_;
    std::atomic<std::size_t> next_{0};
};

asio::execution_context::id TransferLoop::id;

}  // namespace

asio::any_io_executor transfer_executor(asio::io_context& context) {
    return asio::use_service<TransferLoop>(context).next_lane().strand();
}

void ensure_curl_initialised() {
    static std::once_flag once;
    static CURLcode result = CURLE_OK;
    std::call_once(once, [] { result = curl_global_init(CURL_GLOBAL_DEFAULT); });
    if (result != CURLE_OK) throw std::runtime_error("failed to build HTTP client");
}

asio::awaitable<CURLcode> run_transfer(CURL* easy, ConnectionUse use) {
    curl_easy_setopt(easy, CURLOPT_QUICK_EXIT, 1L);
    auto executor = co_await asio::this_coro::executor;
    TransferLoop& loop = TransferLoop::of(executor);
    Lane& lane = use == ConnectionUse::pooled ? loop.pool() : loop.lane_for(executor);
    lane.own_sockets_of(easy);
    // What the transfer needs is made here, where a failure fails this coroutine alone.
    // (In locals, not temporaries of the co_await: g++ 12 destroys those at the wrong time.)
    asio::cancellation_state cancellation = co_await asio::this_coro::cancellation_state;
    std::shared_ptr<Transfer> transfer = lane.prepare(easy, cancellation.slot());
    auto hand_to_lane = [&lane, transfer](auto completion) { lane.start(transfer, std::move(completion)); };
    auto done = asio::async_initiate<decltype(asio::use_awaitable), void(CURLcode)>(std::move(hand_to_lane),
                                                                                    asio::use_awaitable);
    const CURLcode code = co_await std::move(done);
    co_return code;
}

}  // namespace tw::client
