#include "live/capture_task.hpp"
#include "tw/use_awaitable.hpp"

#include <chrono>
#include <exception>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "daemon/client.hpp"
#include "lease/manager.hpp"
#include "lease/temp_files.hpp"
#include "tw/base64.hpp"
#include "tw/log.hpp"
#include "tw/text.hpp"
#include "tw/uuid.hpp"

namespace tw::proxy::live {
namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr std::string_view log_target = "tw_proxy::live::capturer";

// The capture's own file, in the one temporary folder of the proxy.
std::filesystem::path new_capture_path() { return lease::temp_dir() / ("live-" + new_uuid_v4() + ".png"); }

std::uint64_t unix_millis_now() {
    auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    if (since_epoch.count() < 0) return 0;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count());
}

// `npx tapwell screenshot --out <path> --json --state-dir <dir> --session <name>`, judged like every
// other tool run, but bounded: past the time limit the tool's whole process group is killed (and
// likewise when the capture itself is abandoned, as when the runtime shuts down).
asio::awaitable<Result<nlohmann::json, ApiError>> run_screenshot_tool(const std::filesystem::path& out,
                                                                      std::filesystem::path state_dir,
                                                                      std::string session,
                                                                      std::chrono::milliseconds time_limit) {
    nlohmann::json flags{{"out", out.native()}};
    std::vector<std::string> no_positionals;
    co_return co_await daemon::run_tool_cli("screenshot", std::move(no_positionals), std::move(flags), std::move(state_dir), std::move(session),
                                            daemon::ToolRunLimits{time_limit, true});
}

bool nobody_listens(const CaptureJob& job) {
    return job.lease_frames.receiver_count() == 0 && job.all_frames.receiver_count() == 0;
}

// The idle stop, decided under the registry's lock so that no viewer subscribes to a task that is
// about to end: true when the task must stop (it is then marked finished while the lock is held).
asio::awaitable<bool> confirm_idle_stop(const CaptureJob& job) {
    auto guard = co_await job.registry->lock.write();
    if (!nobody_listens(job)) co_return false;
    job.task->finished = true;
    co_return true;
}

// Whether the lease is still in the table (an expired lease that is not reaped yet still is).
asio::awaitable<bool> lease_exists(const CaptureJob& job) {
    auto found = co_await job.leases->validate(job.lease_id);
    co_return found.ok() || found.error().kind() != ApiError::Kind::LeaseNotFound;
}

// Leaves the registry when the lease is gone, but only if the entry is still this task's own.
asio::awaitable<void> remove_own_entry(const CaptureJob& job) {
    auto guard = co_await job.registry->lock.write();
    auto entry = job.registry->capturers.find(job.lease_id);
    if (entry == job.registry->capturers.end() || entry->second.task != job.task) co_return;
    job.registry->capturers.erase(entry);
    log::info(log_target, "live capturer stopped", {{"lease_id", job.lease_id}});
}

enum class TickOutcome { go_on, stop };

// What a tick that finds the task awake does: the idle count, the lease check, one capture and its sends.
asio::awaitable<TickOutcome> handle_tick(const CaptureJob& job, std::uint32_t& idle_count) {
    if (nobody_listens(job)) {
        if (++idle_count < job.registry->timing.idle_ticks) co_return TickOutcome::go_on;
        if (co_await confirm_idle_stop(job)) {
            log::info(log_target, "auto-stopping capturer: no viewers for 10s", {{"lease_id", job.lease_id}});
            co_return TickOutcome::stop;
        }
    }
    idle_count = 0;

    if (!co_await lease_exists(job)) {
        co_await remove_own_entry(job);
        co_return TickOutcome::stop;
    }
    // A capture under way is not cut short when the capturer is stopped meanwhile: it ends by
    // itself or at the tool's time limit, its frame is sent, and the stop is seen at the next wait.
    auto frame = co_await capture_frame(job.lease_id, job.session, job.state_dir, job.registry->timing.tool_time_limit);
    if (frame) {
        job.lease_frames.send(*frame);
        job.all_frames.send(std::move(*frame));
    }
    co_return TickOutcome::go_on;
}

// handle_tick, where an exception (out of memory, say) ends only the tick: it is logged, and the next
// tick tries again.
asio::awaitable<TickOutcome> handle_tick_guarded(const CaptureJob& job, std::uint32_t& idle_count) {
    std::exception_ptr failure;
    try {
        co_return co_await handle_tick(job, idle_count);
    } catch (...) {
        failure = std::current_exception();
    }
    log::error(log_target, "capture tick failed", {{"lease_id", job.lease_id}, {"error", exception_text(failure)}});
    co_return TickOutcome::go_on;
}

asio::awaitable<void> run_capture_loop(CaptureJob job) {
    auto executor = co_await asio::this_coro::executor;
    asio::steady_timer ticker(executor);
    auto next_tick = std::chrono::steady_clock::now();
    std::uint32_t idle_count = 0;
    while (true) {
        ticker.expires_at(next_tick);
        auto woke = co_await (job.cancel.wait() || ticker.async_wait(tw::use_awaitable));
        // Cancellation wins over a tick that is ready at the same moment.
        if (woke.index() == 0 || job.cancel.cancelled()) break;
        next_tick += job.registry->timing.tick;  // missed ticks come back to back until the schedule is met
        if (co_await handle_tick_guarded(job, idle_count) == TickOutcome::stop) break;
    }
    log::debug(log_target, "capture loop exited", {{"lease_id", job.lease_id}});
    job.task->finished = true;
}

// A strand of the runtime behind `executor`, so the task never queues behind the caller's strand.
asio::any_io_executor own_strand(const asio::any_io_executor& executor) {
    using IoExecutor = asio::io_context::executor_type;
    if (auto* strand = executor.target<asio::strand<IoExecutor>>()) return asio::make_strand(strand->get_inner_executor());
    if (auto* io = executor.target<IoExecutor>()) return asio::make_strand(*io);
    return asio::make_strand(executor);
}

// Only the waits between ticks are left to fail here (a tick's own failure is caught in the loop).
void log_task_failure(const std::string& lease_id, const std::exception_ptr& failure) {
    log::error(log_target, "capture task failed", {{"lease_id", lease_id}, {"error", exception_text(failure)}});
}

}  // namespace

void spawn_capture_task(const asio::any_io_executor& executor, CaptureJob job) {
    auto task = job.task;
    auto lease_id = job.lease_id;
    asio::co_spawn(own_strand(executor), run_capture_loop(std::move(job)),
                   [task, lease_id = std::move(lease_id)](std::exception_ptr failure) {
                       task->finished = true;  // a new viewer then starts a new task
                       if (failure) log_task_failure(lease_id, failure);
                   });
}

asio::awaitable<std::optional<LiveFrame>> capture_frame(std::string lease_id, std::string session,
                                                        std::filesystem::path state_dir,
                                                        std::chrono::milliseconds time_limit) {
    auto capture_path = new_capture_path();
    if (!is_valid_utf8(capture_path.native())) co_return std::nullopt;
    lease::RemoveOnExit file(std::move(capture_path));  // whatever the tool left there, however the capture ends

    auto ran = co_await run_screenshot_tool(file.path(), std::move(state_dir), std::move(session), time_limit);
    if (!ran) {
        log::debug(log_target, "screenshot capture failed", {{"lease_id", lease_id}, {"error", ran.error().display()}});
        co_await file.remove_now();
        co_return std::nullopt;
    }
    // On the blocking pool, and never a wait on what is not a file (a FIFO left at the path).
    auto bytes = co_await lease::read_whole_file(file.path());
    co_await file.remove_now();
    if (!bytes) {
        log::warn(log_target, "failed to read screenshot file", {{"lease_id", lease_id}});
        co_return std::nullopt;
    }
    auto data = std::make_shared<const std::string>(base64_encode(*bytes));
    co_return LiveFrame{std::move(lease_id), std::move(data), unix_millis_now()};
}

}  // namespace tw::proxy::live
