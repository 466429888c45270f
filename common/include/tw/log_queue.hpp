// Queued delivery of log lines: the threads that log only put their lines in a bounded queue, and
// one logging thread writes them out. That thread is the only one that ever waits for the reader of
// the output; a reader that takes nothing costs the others at most the lines the queue cannot hold.
// An output that never waits for a reader (a regular file) is written at once and loses no line.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

namespace tw::log {

// Lines waiting to be written, at most `capacity` bytes of them. A line that does not fit is dropped
// and counted; a line longer than the capacity gets in only when nothing else waits. Not thread-safe.
class LineQueue {
public:
    explicit LineQueue(std::size_t capacity) : capacity_(capacity) {}

    // False: the line did not fit and was dropped.
    bool push(std::string_view line);
    // Counts a line that never reached the queue as dropped.
    void count_dropped() { ++dropped_; }
    // Nothing waits, and nothing was dropped since the last take.
    bool empty() const { return text_.empty() && dropped_ == 0; }

    struct Taken {
        std::string text;           // the lines in the order they came
        std::uint64_t dropped = 0;  // lines dropped since the last take
    };
    // Everything waiting, and the count of the lines dropped meanwhile; the queue starts over empty.
    Taken take();

private:
    std::size_t capacity_;
    std::string text_;
    std::uint64_t dropped_ = 0;
};

// Writes to a descriptor without ever waiting for its reader. A pipe or a terminal is written through
// a non-blocking description of its own (the descriptor's own flags are shared with other processes and
// stay as they are), a socket with MSG_DONTWAIT; a regular file or a device that is no terminal
// (/dev/null), which never makes a writer wait for a reader, as it is.
class NonBlockingOutput {
public:
    explicit NonBlockingOutput(int fd);
    ~NonBlockingOutput();
    NonBlockingOutput(const NonBlockingOutput&) = delete;
    NonBlockingOutput& operator=(const NonBlockingOutput&) = delete;

    // How many leading bytes of `bytes` the output took now (0: none fit now), or nothing when it
    // fails for good (its reader has gone).
    std::optional<std::size_t> write_some(std::string_view bytes);
    // Returns when the output may take bytes, or after `limit`.
    void wait_writable(std::chrono::milliseconds limit) const;
    // A regular file or a device that is no terminal: a write there never waits for a reader.
    bool never_waits() const { return never_waits_; }

private:
    enum class Way { as_it_is, socket, own_description, pipe_page };
    int fd_;
    int own_fd_ = -1;
    Way way_ = Way::as_it_is;
    bool never_waits_ = false;
};

// Delivery of log lines that never holds up the threads that log. The lines for an output that never
// waits for a reader (a regular file, /dev/null) are written at once by the thread that logs them, and
// none is dropped. For one that may wait (a pipe, a socket, a terminal), `push` only queues the line, and
// the logging thread writes the queue out; should that thread not start, each `push` writes what the
// output takes at that moment instead. Either way, a line that finds no room in the queue, or that
// cannot be built, queued or written for want of memory, is dropped and counted: once the output takes
// bytes again, `report_dropped` (count) gives the line that tells how many, written after the lines
// that were queued before them; it may give an empty text (filtered out).
class QueuedWriter {
public:
    using ReportDropped = std::function<std::string(std::uint64_t count)>;

    QueuedWriter(int fd, std::size_t capacity, ReportDropped report_dropped);
    // Writes what the output takes at once of what is left (flush_without_waiting), then ends the thread.
    ~QueuedWriter();
    QueuedWriter(const QueuedWriter&) = delete;
    QueuedWriter& operator=(const QueuedWriter&) = delete;

    void push(std::string_view line);
    // Counts a line that could not be built as dropped.
    void count_dropped();
    // Writes what the output takes at once of the lines not yet written, in their order, and never
    // waits for its reader; nothing is written after it.
    void flush_without_waiting();

private:
    // How the lines reach the output.
    enum class Mode { at_once, logging_thread, without_thread };

    void start_thread();
    void run();
    // Writes what `taken` holds after what is still pending; between two writes that the output does not
    // take, waits for it. False: nothing more is written.
    bool write_taken(LineQueue::Taken taken);
    // Writes the line whole and at once, after the count of the lines dropped before it (Mode::at_once).
    void write_at_once(std::string_view line);
    // Writes what the output takes now of what is pending and queued (Mode::without_thread).
    void write_what_fits_now();
    // The same with write_mutex_ held (also the exit's).
    void write_queue_now();
    // The rest of the lines, taken from the queue, become pending; write_mutex_ held, nothing pending.
    void take_into_pending(LineQueue::Taken taken);
    // Adds the line that counts the lines dropped so far to what is pending; without the memory for it,
    // the count waits for the next one. write_mutex_ held.
    void append_report();
    // Gives the output what it takes now of `pending_`; write_mutex_ held.
    void write_pending_now();

    NonBlockingOutput output_;
    ReportDropped report_dropped_;
    Mode mode_ = Mode::without_thread;

    std::mutex queue_mutex_;
    std::condition_variable queue_ready_;
    LineQueue queue_;
    bool stopping_ = false;  // under queue_mutex_

    // Held only around writes that never wait, so the exit can take over the writing at any time.
    std::mutex write_mutex_;
    std::string pending_;           // taken from the queue, not yet written
    std::uint64_t unreported_ = 0;  // lines dropped whose count is not yet pending
    bool closed_ = false;           // nothing more is written

    std::thread thread_;
};

}  // namespace tw::log
