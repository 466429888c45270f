// Lines in and out over file descriptors, on an io_context.
//
// A descriptor that the reactor can wait for (a pipe, a terminal, a socket) is read and written
// asynchronously, so a waiting reader or a slow peer never holds a thread. One it cannot wait for (a
// regular file, /dev/null) is read and written with plain calls, which do not block for long there.
// Either way the descriptor is handed back in blocking mode and left open.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

namespace mcp {

class LineReader {
public:
    LineReader(const boost::asio::any_io_executor& executor, int fd);
    ~LineReader();
    LineReader(const LineReader&) = delete;
    LineReader& operator=(const LineReader&) = delete;

    // The next line without its line feed (nor a carriage return before that); a last line without a
    // line feed counts too. Nothing at the end of input or on a read error.
    boost::asio::awaitable<std::optional<std::string>> next();

private:
    boost::asio::awaitable<std::size_t> read_some(char* into, std::size_t room);

    int fd_;
    boost::asio::posix::stream_descriptor stream_;
    bool waitable_ = false;
    std::string buffer_;
    std::size_t start_ = 0;    // where the next line begins in buffer_
    std::size_t scanned_ = 0;  // buffer_ holds no line feed between start_ and here
    bool ended_ = false;
};

// One output line in parts, written together and followed by a line feed, so that a large answer goes
// out without first being copied into one string.
struct OutLine {
    std::string head;
    std::string body;
    std::string_view tail;  // a literal
    std::string id;         // the JSON text of the request id it answers, for the log when writing fails
    bool last = false;      // the end marker: nothing follows
};

class LineWriter {
public:
    LineWriter(const boost::asio::any_io_executor& executor, int fd);
    ~LineWriter();
    LineWriter(const LineWriter&) = delete;
    LineWriter& operator=(const LineWriter&) = delete;

    // Starts the task that writes the lines; call once, before send().
    void start();
    // Queues a line; lines are written whole, in the order in which they were sent. Any thread.
    void send(OutLine line);
    // Waits until every line sent so far is written, at most until `deadline`; true when they all
    // were. Nothing may be sent after it (what is, is dropped).
    boost::asio::awaitable<bool> finish(std::chrono::steady_clock::time_point deadline);

private:
    boost::asio::awaitable<void> run();
    boost::asio::awaitable<bool> write_whole(const OutLine& line);

    int fd_;
    boost::asio::posix::stream_descriptor stream_;
    bool waitable_ = false;
    boost::asio::experimental::concurrent_channel<void(boost::system::error_code, OutLine)> lines_;
    boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> done_;
};

}  // namespace mcp
