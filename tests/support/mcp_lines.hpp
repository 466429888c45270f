// JSON-RPC lines to and from an MCP server over pipes: the real tw_remote_mcp started as a child, or
// a server that a test runs in its own process.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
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

class McpLines {
public:
    // Takes both descriptors over.
    McpLines(int to_server, int from_server);
    ~McpLines();
    McpLines(const McpLines&) = delete;
    McpLines& operator=(const McpLines&) = delete;

    void send(const std::string& line);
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
    std::size_t searched_ = 0;  // the bytes of buffer_ known to hold no line feed
};

// The real tw_remote_mcp, its standard error in a file.
class McpProcess {
public:
    // `env` is set on top of the test's own environment.
    static std::unique_ptr<McpProcess> start(const Env& env);
    ~McpProcess();  // kills (SIGKILL) and reaps the child if it still runs

    McpLines& lines() { return *lines_; }
    pid_t pid() const { return pid_; }
    std::string stderr_text() const;
    // The exit status, or nothing when it still runs after the timeout.
    std::optional<int> wait_exit(std::chrono::milliseconds timeout = std::chrono::seconds(20));
    // The threads of the process now (from /proc).
    int thread_count() const;

private:
    pid_t pid_ = -1;
    std::string err_path_;
    std::unique_ptr<McpLines> lines_;
    std::optional<int> status_;
};

// A tools/call line.
std::string tool_call(const std::string& id_json, const std::string& tool, const std::string& arguments_json = "");
// A notifications/cancelled line for that request id.
std::string cancel_call(const std::string& id_json);

}  // namespace tw::test
