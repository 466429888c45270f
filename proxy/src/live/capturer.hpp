// The registry of per-lease screen capturers and the channels that carry their frames.
//
// At most one capture task runs per lease. Viewers start it and subscribe under one hold of the
// registry's lock; the task stops by itself after a run of ticks without any listener (decided
// under the same lock), and the lease release route and the reaper stop it through stop_capturer.
// Lock order: the lease table's lock before the registry's; nothing here waits for the lease
// table while it holds the registry's lock.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "live/broadcast.hpp"
#include "tw/async_rwlock.hpp"

namespace tw::proxy::lease { class LeaseManager; }

namespace tw::proxy::live {

// One captured screen. Copies share the Base64 text; it is built once per capture.
struct LiveFrame {
    std::string lease_id;
    std::shared_ptr<const std::string> data;   // the PNG in standard Base64 with padding
    std::uint64_t timestamp = 0;                // milliseconds since the Unix epoch
};

using FrameChannel = Broadcast<LiveFrame>;

inline constexpr std::size_t lease_channel_capacity = 4;
inline constexpr std::size_t all_leases_channel_capacity = 16;

// A one-way switch that asks a task to end; the task can wait for it.
class CancelToken {
public:
    CancelToken();
    void cancel() const;
    bool cancelled() const;
    // Returns once cancel() has been called (at once if it already was).
    boost::asio::awaitable<void> wait() const;

private:
    struct State;
    std::shared_ptr<State> state_;
};

// What a capture task tells the registry about itself.
struct CaptureTask {
    std::atomic<bool> finished{false};
};

struct CapturerHandle {
    FrameChannel::Sender sender;            // the lease's own frame channel
    CancelToken cancel;                     // the task holds a copy
    std::shared_ptr<CaptureTask> task;      // asks whether the task has finished; identifies it
};

// The pace of capture tasks. The defaults are the proxy's; tests shorten them.
struct CaptureTiming {
    std::chrono::milliseconds tick{500};
    std::uint32_t idle_ticks = 20;                        // ticks without listeners before the task stops
    std::chrono::milliseconds tool_time_limit{30000};     // one screenshot run, whole process group
};

class LiveCapturer : public std::enable_shared_from_this<LiveCapturer> {
public:
    explicit LiveCapturer(CaptureTiming timing = {});

    const CaptureTiming timing;
    FrameChannel::Sender frames;   // every lease's frames
    AsyncRwLock lock;              // guards `capturers`
    std::unordered_map<std::string, CapturerHandle> capturers;   // by lease id
};

std::shared_ptr<LiveCapturer> new_live_capturer();
std::shared_ptr<LiveCapturer> new_live_capturer(CaptureTiming timing);

// Makes sure the lease's capture task runs (replacing a finished one), then hands out a receiver
// of the lease's channel; both under one hold of the registry's write lock. `leases` lets the task
// check, before each capture, that the lease still exists.
boost::asio::awaitable<FrameChannel::Receiver> start_and_subscribe(LiveCapturer& live,
                                                                   std::shared_ptr<lease::LeaseManager> leases,
                                                                   const std::string& lease_id,
                                                                   std::filesystem::path state_dir,
                                                                   std::string session);

// Makes sure the lease's capture task runs; a running one is left alone.
boost::asio::awaitable<void> get_or_start_capturer(LiveCapturer& live, std::shared_ptr<lease::LeaseManager> leases,
                                                   const std::string& lease_id, std::filesystem::path state_dir,
                                                   std::string session);

// A receiver of the lease's channel, or none when the registry has no entry for it.
boost::asio::awaitable<std::optional<FrameChannel::Receiver>> subscribe_capturer(LiveCapturer& live,
                                                                                 const std::string& lease_id);

// Removes and cancels the lease's capturer, if it has one. A capture under way still runs to its
// end and its frame is still sent; the lease's channel closes for its viewers once the task is gone.
boost::asio::awaitable<void> stop_capturer(LiveCapturer& live, const std::string& lease_id);
// stop_capturer for each id, in order.
boost::asio::awaitable<void> stop_capturers(LiveCapturer& live, const std::vector<std::string>& lease_ids);

}  // namespace tw::proxy::live
