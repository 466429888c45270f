#include "tw/log_queue.hpp"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <new>
#include <system_error>
#include <utility>

#include "tw/log_testing.hpp"

namespace tw::log {

bool LineQueue::push(std::string_view line) {
    if (!text_.empty() && text_.size() + line.size() > capacity_) {
        ++dropped_;
        return false;
    }
    text_ += line;
    return true;
}

LineQueue::Taken LineQueue::take() {
    Taken taken{std::move(text_), dropped_};
    text_.clear();
    dropped_ = 0;
    return taken;
}

namespace {

// A second description of the pipe or terminal behind `fd`, non-blocking, or -1.
int open_non_blocking(int fd) {
    const std::string path = "/proc/self/fd/" + std::to_string(fd);
    return ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
}

bool would_wait(int error) { return error == EAGAIN || error == EWOULDBLOCK; }

// A regular file, or a device that is no terminal (/dev/null): a write there never waits for a reader.
bool writes_never_wait(int fd, const struct stat& status) {
    if (S_ISREG(status.st_mode)) return true;
    return (S_ISCHR(status.st_mode) || S_ISBLK(status.st_mode)) && !::isatty(fd);
}

// Test seams (tw/log_testing.hpp).
std::atomic<unsigned> failing_steps{0};  // a bit per step

unsigned step_bit(testing::LogStep step) { return 1u << static_cast<unsigned>(step); }

}  // namespace

namespace testing {

void fail_log_steps(const std::vector<LogStep>& steps) {
    unsigned bits = 0;
    for (LogStep step : steps) bits |= step_bit(step);
    failing_steps.store(bits, std::memory_order_relaxed);
}

bool step_fails(LogStep step) { return (failing_steps.load(std::memory_order_relaxed) & step_bit(step)) != 0; }

}  // namespace testing

NonBlockingOutput::NonBlockingOutput(int fd) : fd_(fd) {
    struct stat status{};
    if (::fstat(fd, &status) != 0) return;
    never_waits_ = writes_never_wait(fd, status);
    if (S_ISSOCK(status.st_mode)) {
        way_ = Way::socket;
    } else if (S_ISFIFO(status.st_mode) || (S_ISCHR(status.st_mode) && ::isatty(fd))) {
        own_fd_ = open_non_blocking(fd);
        if (own_fd_ >= 0) {
            way_ = Way::own_description;
        } else if (S_ISFIFO(status.st_mode)) {
            way_ = Way::pipe_page;
        }
    }
}

NonBlockingOutput::~NonBlockingOutput() {
    if (own_fd_ >= 0) ::close(own_fd_);
}

std::optional<std::size_t> NonBlockingOutput::write_some(std::string_view bytes) {
    if (bytes.empty()) return 0;
    for (;;) {
        ssize_t written = -1;
        switch (way_) {
            case Way::as_it_is: written = ::write(fd_, bytes.data(), bytes.size()); break;
            case Way::socket:
                written = ::send(fd_, bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
                break;
            case Way::own_description: written = ::write(own_fd_, bytes.data(), bytes.size()); break;
            case Way::pipe_page: {
                // A pipe that polls writable has room for a page, and a write of at most PIPE_BUF
                // bytes then never waits.
                pollfd ready{fd_, POLLOUT, 0};
                if (::poll(&ready, 1, 0) != 1 || !(ready.revents & POLLOUT)) return 0;
                written = ::write(fd_, bytes.data(), std::min<std::size_t>(bytes.size(), PIPE_BUF));
                break;
            }
        }
        if (written >= 0) return static_cast<std::size_t>(written);
        if (errno == EINTR) continue;
        if (would_wait(errno)) return 0;
        return std::nullopt;
    }
}

void NonBlockingOutput::wait_writable(std::chrono::milliseconds limit) const {
    pollfd ready{fd_, POLLOUT, 0};
    ::poll(&ready, 1, static_cast<int>(limit.count()));
}

QueuedWriter::QueuedWriter(int fd, std::size_t capacity, ReportDropped report_dropped)
    : output_(fd), report_dropped_(std::move(report_dropped)), queue_(capacity) {
    if (output_.never_waits()) {
        mode_ = Mode::at_once;
    } else {
        start_thread();
    }
}

void QueuedWriter::start_thread() {
    mode_ = Mode::logging_thread;
    try {
        if (testing::step_fails(testing::LogStep::start_thread))
            throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
        thread_ = std::thread([this] { run(); });
    } catch (const std::system_error&) {
        mode_ = Mode::without_thread;
    } catch (const std::bad_alloc&) {
        mode_ = Mode::without_thread;
    }
}

QueuedWriter::~QueuedWriter() {
    flush_without_waiting();
    {
        std::lock_guard lock(queue_mutex_);
        stopping_ = true;
    }
    queue_ready_.notify_one();
    if (thread_.joinable()) thread_.join();
}

void QueuedWriter::push(std::string_view line) {
    if (mode_ == Mode::at_once) {
        write_at_once(line);
        return;
    }
    // Without the thread, what waits goes out first as far as the output takes it, making room.
    if (mode_ == Mode::without_thread) write_what_fits_now();
    bool was_empty;
    {
        std::lock_guard lock(queue_mutex_);
        was_empty = queue_.empty();
        try {
            if (testing::step_fails(testing::LogStep::queue_line)) throw std::bad_alloc();
            queue_.push(line);
        } catch (const std::bad_alloc&) {
            queue_.count_dropped();
        }
    }
    if (mode_ == Mode::without_thread) {
        write_what_fits_now();
    } else if (was_empty) {
        queue_ready_.notify_one();
    }
}

void QueuedWriter::count_dropped() {
    if (mode_ == Mode::at_once) {
        std::lock_guard lock(write_mutex_);
        ++unreported_;
        return;
    }
    bool was_empty;
    {
        std::lock_guard lock(queue_mutex_);
        was_empty = queue_.empty();
        queue_.count_dropped();
    }
    if (mode_ == Mode::logging_thread && was_empty) queue_ready_.notify_one();
}

void QueuedWriter::run() {
    for (;;) {
        LineQueue::Taken taken;
        {
            std::unique_lock lock(queue_mutex_);
            queue_ready_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
            if (stopping_) return;
            taken = queue_.take();
        }
        if (!write_taken(std::move(taken))) break;
    }
    // The exit has taken the writing over. The thread stays until it is stopped and joined: at the
    // exit it is left as it is, and a thread that ended without being joined would count as leaked.
    std::unique_lock lock(queue_mutex_);
    queue_ready_.wait(lock, [this] { return stopping_; });
}

bool QueuedWriter::write_taken(LineQueue::Taken taken) {
    // How often a writer that waits for its reader looks whether the exit took the writing over.
    constexpr std::chrono::milliseconds look_again{100};
    {
        std::lock_guard lock(write_mutex_);
        if (closed_) return false;
        // The count of the lines dropped goes after the lines queued before them, once the output has
        // taken everything before those again.
        take_into_pending(std::move(taken));
    }
    for (;;) {
        {
            std::lock_guard lock(write_mutex_);
            if (closed_) return false;
            write_pending_now();
            if (pending_.empty()) return true;
        }
        output_.wait_writable(look_again);
    }
}

void QueuedWriter::write_at_once(std::string_view line) {
    std::lock_guard lock(write_mutex_);
    if (closed_) return;
    append_report();
    write_pending_now();
    std::size_t taken = 0;
    while (taken < line.size()) {
        auto written = output_.write_some(line.substr(taken));
        if (!written || *written == 0) {  // the output fails (a full disk): the line is lost
            ++unreported_;
            return;
        }
        taken += *written;
    }
}

void QueuedWriter::write_what_fits_now() {
    std::lock_guard lock(write_mutex_);
    if (!closed_) write_queue_now();
}

void QueuedWriter::write_queue_now() {
    write_pending_now();
    if (!pending_.empty()) return;  // the rest waits in the queue, as far as it has room
    LineQueue::Taken taken;
    {
        std::lock_guard queue_lock(queue_mutex_);
        taken = queue_.take();
    }
    take_into_pending(std::move(taken));
    write_pending_now();
}

void QueuedWriter::take_into_pending(LineQueue::Taken taken) {
    pending_ = std::move(taken.text);
    unreported_ += taken.dropped;
    append_report();
}

void QueuedWriter::append_report() {
    if (unreported_ == 0) return;
    try {
        if (testing::step_fails(testing::LogStep::report_dropped)) throw std::bad_alloc();
        pending_ += report_dropped_(unreported_);
        unreported_ = 0;
    } catch (const std::bad_alloc&) {
        // Counted on: the next report tells it.
    }
}

void QueuedWriter::write_pending_now() {
    std::size_t taken = 0;
    while (taken < pending_.size()) {
        auto written = output_.write_some(std::string_view(pending_).substr(taken));
        if (!written) {  // the reader has gone: these lines can never be written
            taken = pending_.size();
            break;
        }
        if (*written == 0) break;
        taken += *written;
    }
    pending_.erase(0, taken);
}

void QueuedWriter::flush_without_waiting() {
    std::lock_guard lock(write_mutex_);
    if (closed_) return;
    closed_ = true;
    if (mode_ != Mode::at_once) write_queue_now();
}

}  // namespace tw::log
