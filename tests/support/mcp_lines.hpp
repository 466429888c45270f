// JSON-RPC lines to and from an MCP server over pipes: the real tw_remote_mcp started as a child, or
// a server that a test runs in its own process.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "proxy_process.hpp"

namespace tw::test {

std::string mcp_binary();  // TW_MCP_BIN

// Both ends of a new pipe, close-on-exec.
struct Pipe {
    int read = -1;
    int write = -1;
};
Pipe make_pipe();
// Both ends of a new socket pair, close-on-exec: either end reads and writes.
Pipe make_socket_pair();
// What can be read from `fd` now, without waiting for more.
std::string read_available(int fd);

class McpLines {
public:
    // Takes both descriptors over.
    McpLines(int to_server, int from_server);
    ~McpLines();
    McpLines(const McpLines&) = delete;
    McpLines& operator=(const McpLines&) = delete;

    void send(const std::string& line);
    // Writes the bytes as they are, no line feed added: a long line sent in pieces. Throws once the
    // server's input is closed.
    void send_part(std::string_view bytes);
    // Ends the server's input.
    void close_input();
    // The next line the server writes, or nothing when none comes in time or its output ended.
    std::optional<std::string> next(std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // Everything the server writes from here to the end of its output, as it comes, cut lines and all,
    // read as a slow reader does: at most `piece` bytes at a time, `pause` between reads. Stops early
    // when nothing comes for `patience`.
    std::string read_slowly(std::size_t piece, std::chrono::milliseconds pause,
                            std::chrono::milliseconds patience = std::chrono::seconds(30));
    // initialize, its answer, and the initialized notification.
    void handshake();

private:
    int to_server_;
    int from_server_;
    std::string buffer_;
    std::size_t scanned_ = 0;  // bytes of buffer_ known to hold no line feed
};

// Where tw_remote_mcp's standard error goes: a file, or a pipe or socket that the test holds and
// does not read (a host that ignores the server's log) until stderr_text().
enum class ErrorOutput { file, unread_pipe, unread_socket };

// How a child's standard streams are joined to the test.
struct StdStreams {
    bool sockets = false;       // a socket pair each, as hosts built on Node give; otherwise a pipe each
    int output_pipe_size = 0;   // the capacity of the output pipe in bytes; 0: the system's default
    bool shared = false;        // the test keeps the child's ends too: the same open file descriptions
    ErrorOutput error_output = ErrorOutput::file;
    bool error_output_full = false;  // an unread pipe or socket is full before the child starts
};

// The real tw_remote_mcp, its standard error in a file unless told otherwise.
class McpProcess {
public:
    // `env` is set on top of the test's own environment.
    static std::unique_ptr<McpProcess> start(const Env& env, const StdStreams& streams = {});
    ~McpProcess();  // kills (SIGKILL) and reaps the child if it still runs

    McpLines& lines() { return *lines_; }
    pid_t pid() const { return pid_; }
    // The child's own ends of its standard input and output when they are shared, else -1.
    int shared_input() const { return shared_input_; }
    int shared_output() const { return shared_output_; }
    // The file's text; of an unread pipe or socket, what it holds now.
    std::string stderr_text() const;
    // The exit status, or nothing when it still runs after the timeout.
    std::optional<int> wait_exit(std::chrono::milliseconds timeout = std::chrono::seconds(20));
    // The threads of the process now (from /proc).
    int thread_count() const;
    // Its resident memory now, in KiB (from /proc).
    long resident_kib() const;

private:
    // A number field of /proc/PID/status ("Threads", "VmRSS"); 0 when it is not there.
    long status_number(const std::string& field) const;

    pid_t pid_ = -1;
    std::string err_path_;
    int err_reader_ = -1;  // the test's end of an unread pipe or socket
    std::unique_ptr<McpLines> lines_;
    std::optional<int> status_;
    int shared_input_ = -1;
    int shared_output_ = -1;
};

// A tools/call line.
std::string tool_call(const std::string& id_json, const std::string& tool, const std::string& arguments_json = "");
// A notifications/cancelled line for that request id.
std::string cancel_call(const std::string& id_json);

}  // namespace tw::test
