// The capture task of one watched lease: a screenshot every tick while anybody listens.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "live/capturer.hpp"

namespace tw::proxy::lease { class LeaseManager; }

namespace tw::proxy::live {

// What one capture task owns for its whole life.
struct CaptureJob {
    std::string lease_id;
    std::filesystem::path state_dir;
    std::string session;
    FrameChannel::Sender lease_frames;        // a copy of the registry handle's sender
    FrameChannel::Sender all_frames;          // a copy of the registry's all-leases sender
    CancelToken cancel;                       // a copy of the handle's token
    std::shared_ptr<CaptureTask> task;        // the handle's view of this task
    std::shared_ptr<LiveCapturer> registry;   // for the idle stop and for leaving when the lease is gone
    std::shared_ptr<lease::LeaseManager> leases;
};

// Starts the task on its own strand; it runs until cancelled, idle, or its lease is gone.
void spawn_capture_task(const boost::asio::any_io_executor& executor, CaptureJob job);

// One screenshot of the lease's device as a frame; none when the tool fails or leaves no file.
// The temporary PNG is removed whatever the outcome. Past the time limit, or when the capture
// itself is abandoned, the tool's whole process group is killed.
boost::asio::awaitable<std::optional<LiveFrame>> capture_frame(std::string lease_id, std::string session,
                                                               std::filesystem::path state_dir,
                                                               std::chrono::milliseconds time_limit);

}  // namespace tw::proxy::live
