// A small MCP server layer: JSON-RPC 2.0 over line-delimited standard input and output.
//
// It knows nothing of devices. It takes the server's identity and a table of tools (name, description,
// input schema, handler), carries out the initialize handshake, answers the methods it does not
// handle with the MCP defaults, lists the tools sorted by name and dispatches tools/call by name.
// Tool calls run concurrently on a worker pool; each answer is written whole on one line as soon as it
// is ready, so answers may leave in another order than the requests came. A call that the client
// cancels is told so through its cancel flag and is not answered.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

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

// The outcome of a tool call: a CallToolResult object (see text_result, image_result) or an error.
using ToolOutcome = std::variant<OrderedJson, Error>;

// {"content":[{"type":"text","text":...}],"isError":false}
OrderedJson text_result(std::string text);
// {"content":[{"type":"image","data":...,"mimeType":...}],"isError":false}
OrderedJson image_result(std::string base64_data, std::string mime_type);

// Set when the client cancels a call in flight (notifications/cancelled): the handler should stop
// its work soon; whatever it then yields is dropped, not answered.
using CancelFlag = std::atomic<bool>;

// The handler of one tool. `arguments` is absent when the request had none, else the JSON value it
// had (null or an object; the layer refuses other values before any handler runs). A handler may
// take the call's cancel flag as a second argument.
class ToolHandler {
public:
    using Function = std::function<ToolOutcome(std::optional<Json> arguments, const CancelFlag& cancelled)>;

    ToolHandler() = default;
    template <class F>
        requires(!std::is_same_v<std::remove_cvref_t<F>, ToolHandler> &&
                 std::is_invocable_r_v<ToolOutcome, F&, std::optional<Json>, const CancelFlag&>)
    ToolHandler(F handler) : function_(std::move(handler)) {}
    template <class F>
        requires(!std::is_invocable_r_v<ToolOutcome, F&, std::optional<Json>, const CancelFlag&> &&
                 std::is_invocable_r_v<ToolOutcome, F&, std::optional<Json>>)
    ToolHandler(F handler)
        : function_([handler = std::move(handler)](std::optional<Json> arguments, const CancelFlag&) mutable {
              return handler(std::move(arguments));
          }) {}

    ToolOutcome operator()(std::optional<Json> arguments, const CancelFlag& cancelled) const {
        return function_(std::move(arguments), cancelled);
    }
    // A call that nobody cancels.
    ToolOutcome operator()(std::optional<Json> arguments) const {
        const CancelFlag never_cancelled{false};
        return function_(std::move(arguments), never_cancelled);
    }
    explicit operator bool() const { return static_cast<bool>(function_); }

private:
    Function function_;
};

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
    std::size_t max_workers = 64;                        // concurrent tool calls
    std::chrono::milliseconds drain_timeout{10000};      // wait for calls in flight at end of input
};

// How serving ended.
struct ServeOutcome {
    bool ok = true;              // false: the handshake never completed
    std::string error;           // debug form of the failure when !ok
    bool drained = true;         // false: calls were still running when the drain time ran out
};

// Reads one line without its line feed; nothing at end of input.
using LineSource = std::function<std::optional<std::string>()>;
// Writes one line (the layer adds the line feed) and flushes; false when writing failed.
using LineSink = std::function<bool(std::string_view line)>;

class Server {
public:
    Server(ServerInfo info, std::vector<Tool> tools);
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Serves until the input ends.
    ServeOutcome serve(const LineSource& read_line, const LineSink& write_line, ServeOptions options = {});

    // Handles one input line and returns the answer line, if any; tool calls run on the calling thread.
    // For tests and tools that drive the layer without a transport.
    std::optional<std::string> handle_line(std::string_view line);

    // The tools/list result, serialized once.
    const std::string& tools_list_result() const;
    std::size_t tool_count() const;

    // The protocol version answered to the first initialize request that asks for `requested`.
    std::string negotiate_version(const Json& requested) const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Serves on the process's standard input and output.
ServeOutcome serve_stdio(Server& server, ServeOptions options = {});

}  // namespace mcp
