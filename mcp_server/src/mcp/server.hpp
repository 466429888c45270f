// A small MCP server layer: JSON-RPC 2.0 over line-delimited standard input and output.
//
// It knows nothing of devices. It takes the server's identity and a table of tools (name, description,
// input schema, handler), carries out the initialize handshake, answers the methods it does not
// handle with the MCP defaults, lists the tools sorted by name and dispatches tools/call by name.
// Everything runs on one io_context run by one thread per CPU: input is read there, every tool call is
// a coroutine of its own, and each answer is written whole on one line as soon as it is ready, so
// answers may leave in another order than the requests came. A call that the client cancels is
// cancelled as a coroutine and not answered. At the end of input the calls in flight get a bounded time
// to finish; those still running then stay unanswered, while the answers already made are still
// written whole for as long as the reader takes them.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

namespace mcp {

using Json = nlohmann::json;                // objects with keys in byte order
using OrderedJson = nlohmann::ordered_json; // objects with keys in insertion order (wire forms)

namespace error_code {
inline constexpr int parse_error = -32700;
inline constexpr int invalid_request = -32600;
inline constexpr int method_not_found = -32601;
inline constexpr int invalid_params = -32602;
inline constexpr int internal_error = -32603;
}  // namespace error_code

// A JSON-RPC error object: "code" and "message", no "data".
struct Error {
    int code = 0;
    std::string message;
};

// A successful tool result: a CallToolResult object, already written as JSON text, so that it goes
// into the answer line as it is.
struct ToolResult {
    std::string json;
};

// The outcome of a tool call: a result (see text_result, image_result) or an error.
using ToolOutcome = std::variant<ToolResult, Error>;

// The text result's frame around its JSON string: {"content":[{"type":"text","text":"..."}],"isError":false}
inline constexpr std::string_view text_result_head = R"({"content":[{"type":"text","text":)";
inline constexpr std::string_view text_result_tail = R"(}],"isError":false})";

// {"content":[{"type":"text","text":...}],"isError":false}
ToolResult text_result(std::string_view text);
// {"content":[{"type":"image","data":...,"mimeType":...}],"isError":false}
ToolResult image_result(std::string_view base64_data, std::string_view mime_type);

// The work of one tool call.
using ToolWork = boost::asio::awaitable<ToolOutcome>;

// The handler of one tool. `arguments` is absent when the request had none, else the JSON value it
// had (null or an object; the layer refuses other values before any handler runs). When the client
// cancels the call, the coroutine is cancelled (terminal cancellation): what it awaits ends early, and
// whatever it then yields is dropped, not answered.
using ToolHandler = std::function<ToolWork(std::optional<Json> arguments)>;

struct Tool {
    std::string name;
    std::string description;
    std::shared_ptr<const Json> input_schema;
    ToolHandler handler;
};

struct ServerInfo {
    std::string name;
    std::string version;
    std::string protocol_version;  // the newest version the server speaks, e.g. "2025-06-18"
    std::string instructions;      // empty: no "instructions" member
};

struct ServeOptions {
    unsigned threads = 0;                            // threads that run the loop; 0: one per CPU
    std::chrono::milliseconds drain_timeout{10000};  // wait for calls in flight at end of input
    std::chrono::milliseconds output_grace{40};      // then for answers still being written
    // After that, the answers left are still written while the reader takes bytes, until it has taken
    // none for this long.
    std::chrono::milliseconds output_stall{1000};
    // Where each tool call runs: a strand (calls must not run on one executor from two threads at once);
    // empty: a new strand for each call.
    std::function<boost::asio::any_io_executor(boost::asio::io_context&)> call_executor;
    // Where work that would hold a thread for long runs: the answer to a call that failed with a text of
    // `off_loop_bytes` or more. It resumes the caller on its own executor; empty: in place.
    std::function<boost::asio::awaitable<void>(std::function<void()>)> off_loop;
    std::size_t off_loop_bytes = 0;
    // Called on the loop, with the writer's executor, after an answer line of `off_loop_bytes` or more
    // has been written and dropped; empty: nothing.
    std::function<void(const boost::asio::any_io_executor&)> after_long_answer;
};

// How serving ended.
struct ServeOutcome {
    bool ok = true;              // false: the handshake never completed, or a fault ended serving
    std::string error;           // debug form of the failure when !ok
    bool drained = true;         // false: calls were still running, or answers still being written,
                                 // when the time after the end of input ran out; the calls were left as
                                 // they were, with the loop's threads, and the process should end at
                                 // once without destroying anything (std::_Exit)
};

class Server {
public:
    Server(ServerInfo info, std::vector<Tool> tools);
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Reads requests from `input_fd` and writes answers to `output_fd` until the input ends, then gives
    // the calls in flight the drain time to finish and the answers the output grace to be written.
    // The loop runs on `threads` threads of its own while the calling thread keeps that time: at
    // drain_timeout + output_grace + 20 ms after the end of input, whatever the loop's threads are
    // doing, it takes the output over, finishes the line being written and writes the answers already
    // made while the reader takes bytes, and serve() returns once they are out or the reader has taken
    // none for output_stall. Both descriptors stay open, in the mode they came in.
    ServeOutcome serve(int input_fd, int output_fd, ServeOptions options = {});

    // Handles one input line and returns the answer line, if any; a tool call runs to its end on the
    // calling thread. For tests and tools that drive the layer without a transport.
    std::optional<std::string> handle_line(std::string_view line);

    // The tools/list result, serialized once.
    const std::string& tools_list_result() const;
    std::size_t tool_count() const;

    // The protocol version answered to the first initialize request that asks for `requested`.
    std::string negotiate_version(const Json& requested) const;

    struct Impl;  // the dispatch of lines and the session state

private:
    std::unique_ptr<Impl> impl_;
};

// Serves on the process's standard input and output.
ServeOutcome serve_stdio(Server& server, ServeOptions options = {});

}  // namespace mcp
