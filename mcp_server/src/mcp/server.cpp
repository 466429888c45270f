#include "mcp/server.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <map>
#include <mutex>
#include <new>
#include <optional>
#include <system_error>
#include <thread>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include "mcp/call_table.hpp"
#include "mcp/line_stream.hpp"
#include "mcp/request_id.hpp"
#include "mcp/server_testing.hpp"
#include "tw/json.hpp"
#include "tw/log.hpp"
#include "tw/result.hpp"
#include "tw/runtime.hpp"

namespace mcp {

namespace asio = boost::asio;

namespace {

constexpr std::string_view log_target = "mcp::service";

std::string dump(const OrderedJson& value) { return tw::json::write(value); }

std::string dump(const Json& value) { return tw::json::write(value); }

constexpr std::string_view result_head = R"({"jsonrpc":"2.0","id":)";
constexpr std::string_view result_member = R"(,"result":)";

std::string result_line(const OrderedJson& id, std::string_view result_json) {
    std::string line(result_head);
    line += dump(id);
    line += result_member;
    line += result_json;
    line += '}';
    return line;
}

// The name JSON-RPC gives an error code, for an error that came without a text of its own (a method
// named "", a tool that failed with an empty text).
std::string_view standard_message(int code) {
    switch (code) {
        case error_code::parse_error: return "Parse error";
        case error_code::invalid_request: return "Invalid Request";
        case error_code::method_not_found: return "Method not found";
        case error_code::invalid_params: return "Invalid params";
        default: return "Internal error";
    }
}

std::string error_debug(const Error& error) {
    return "ErrorData { code: ErrorCode(" + std::to_string(error.code) + "), message: " + dump(Json(error.message)) +
           ", data: None }";
}

// Written as text like result_line: the error answer is a fixed frame around three values. Every error
// answer carries a message.
std::string error_line(const OrderedJson& id, const Error& given) {
    std::optional<Error> named;
    if (given.message.empty()) named.emplace(Error{given.code, std::string(standard_message(given.code))});
    const Error& error = named ? *named : given;
    const std::string id_text = dump(id);
    // The fields are written out only for a logger that keeps the event. Without the memory for them,
    // the event is dropped (and counted), not the answer.
    if (tw::log::enabled(tw::log::Level::warn, log_target)) {
        try {
            tw::log::warn(log_target, "response error", {{"id", id_text}, {"error", error_debug(error)}});
        } catch (const std::bad_alloc&) {
            tw::log::count_dropped_line();
        }
    }
    std::string line = R"({"jsonrpc":"2.0","id":)";
    line += id_text;
    line += R"(,"error":{"code":)";
    line += std::to_string(error.code);
    line += R"(,"message":)";
    line += dump(Json(error.message));
    line += "}}";
    return line;
}

bool is_blank(std::string_view line) {
    return std::all_of(line.begin(), line.end(), [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; });
}

}  // namespace

ToolResult text_result(std::string_view text) {
    std::string json(text_result_head);
    json += dump(Json(text));
    json += text_result_tail;
    return {std::move(json)};
}

ToolResult image_result(std::string_view base64_data, std::string_view mime_type) {
    OrderedJson item = OrderedJson::object();
    item["type"] = "image";
    item["data"] = base64_data;
    item["mimeType"] = mime_type;
    OrderedJson result = OrderedJson::object();
    result["content"] = OrderedJson::array({std::move(item)});
    result["isError"] = false;
    return {dump(result)};
}

namespace {

// Test seams (mcp/server_testing.hpp).
std::atomic<int> failing_answer_lines{0};
std::atomic<int> failing_dispatches{0};
std::atomic<int> failing_threads{0};

// Takes one from the count, when there is one left: whether it was.
bool take_one(std::atomic<int>& count) {
    int left = count.load(std::memory_order_relaxed);
    while (left > 0 && !count.compare_exchange_weak(left, left - 1, std::memory_order_relaxed)) {
    }
    return left > 0;
}

bool answer_line_fails() { return take_one(failing_answer_lines); }

// The answer to a tool call in parts: a large result goes into the line without being copied. The
// outcome stays as it is unless the line is made: a line that cannot be made for want of memory leaves
// it whole for another try.
OutLine answer_line(const OrderedJson& id, ToolOutcome& outcome) {
    if (answer_line_fails()) throw std::bad_alloc();
    OutLine line;
    line.id = dump(id);
    if (auto* error = std::get_if<Error>(&outcome)) {
        line.head = error_line(id, *error);
        return line;
    }
    line.head = std::string(result_head) + line.id + std::string(result_member);
    line.tail = "}";
    line.body = std::move(std::get<ToolResult>(outcome).json);
    return line;
}

// The message of the answer to a call whose own answer line could not be made for want of memory.
constexpr std::string_view no_memory_for_the_answer = "not enough memory for the answer";
// The message of the answer to a request that could not be handled for want of memory.
constexpr std::string_view no_memory_for_the_request = "not enough memory for the request";

// The answer line to a call; without the memory for it, an error answer that says so; nothing when not
// even that fits.
std::optional<OutLine> answer_line_or_error(const OrderedJson& id, ToolOutcome& outcome) {
    try {
        return answer_line(id, outcome);
    } catch (const std::bad_alloc&) {
    }
    try {
        ToolOutcome no_memory = Error{error_code::internal_error, std::string(no_memory_for_the_answer)};
        return answer_line(id, no_memory);
    } catch (const std::bad_alloc&) {
    }
    return std::nullopt;
}

OutLine whole_line(std::string text) {
    OutLine line;
    line.head = std::move(text);
    return line;
}

// Runs a tool call's work; a fault inside it becomes -32603 with the fault's text.
ToolWork outcome_of(const ToolHandler& handler, std::optional<Json> arguments) {
    std::string fault;
    try {
        // Awaited from a local, not a temporary: g++ 12 leaves a temporary of a co_await behind when the
        // frame is destroyed while it waits (a dropped completion), and with it the frames above.
        ToolWork work = handler(std::move(arguments));
        co_return co_await std::move(work);
    } catch (const std::exception& error) {
        fault = error.what();
    } catch (...) {
        fault = "tool failed";
    }
    co_return Error{error_code::internal_error, std::move(fault)};
}

// A tools/call to run: the tool's handler and what it is given. Not an aggregate: g++ 12 mis-copies
// an aggregate passed as a temporary to a coroutine's by-value parameter.
struct CallRequest {
    CallRequest(OrderedJson id, const ToolHandler& handler, std::optional<Json> arguments)
        : id(std::move(id)), key(dump(this->id)), handler(&handler), arguments(std::move(arguments)) {}

    OrderedJson id;
    std::string key;  // the request id's JSON text
    const ToolHandler* handler = nullptr;
    std::optional<Json> arguments;
};

}  // namespace

// One input line, handled: an answer to write now, a tool call to run, or nothing.
struct Dispatch {
    std::optional<std::string> answer;
    std::optional<CallRequest> call;
};

Dispatch answer_now(std::string line) {
    Dispatch dispatch;
    dispatch.answer = std::move(line);
    return dispatch;
}

struct Server::Impl {
    ServerInfo info;
    std::map<std::string, Tool> tools;  // by name; a later tool of the same name replaces the earlier
    std::string tools_list;

    CallTable* calls = nullptr;  // while serving: the calls in flight, which a client may cancel
    std::optional<asio::io_context> own_loop;  // handle_line's, for the tool calls it runs

    std::mutex state_mutex;
    bool initialize_seen = false;
    bool initialized_notified = false;
    Json peer_info;

    std::string initialize_result(const std::string& version) const {
        OrderedJson result = OrderedJson::object();
        result["protocolVersion"] = version;
        result["capabilities"] = OrderedJson{{"tools", OrderedJson::object()}};
        result["serverInfo"] = OrderedJson{{"name", info.name}, {"version", info.version}};
        if (!info.instructions.empty()) result["instructions"] = info.instructions;
        return dump(result);
    }

    std::string negotiate(const Json& requested) const {
        if (requested.is_string()) {
            const auto& asked = requested.get_ref<const std::string&>();
            if (asked < info.protocol_version) return asked;
        }
        return info.protocol_version;
    }

    Dispatch on_initialize(const OrderedJson& id, Json params) {
        std::string version;
        {
            std::lock_guard lock(state_mutex);
            if (!initialize_seen) {
                initialize_seen = true;
                version = negotiate(params.is_object() && params.contains("protocolVersion") ? params["protocolVersion"]
                                                                                             : Json());
                peer_info = std::move(params);
            } else {
                version = info.protocol_version;
            }
        }
        return answer_now(result_line(id, initialize_result(version)));
    }

    Dispatch on_tools_call(const OrderedJson& id, Json params) {
        if (!params.is_object()) {
            return answer_now(
                error_line(id, {error_code::invalid_params, "invalid params: expected an object"}));
        }
        auto name = params.find("name");
        if (name == params.end() || !name->is_string()) {
            return answer_now(error_line(id, {error_code::invalid_params, "invalid params: `name` must be a string"}));
        }
        std::optional<Json> arguments;
        if (auto found = params.find("arguments"); found != params.end()) {
            if (!found->is_null() && !found->is_object()) {
                return answer_now(
                    error_line(id, {error_code::invalid_params, "invalid params: `arguments` must be an object"}));
            }
            arguments = std::move(*found);
        }
        if (auto task = params.find("task"); task != params.end() && !task->is_null()) {
            return answer_now(error_line(id, {error_code::internal_error, "Task processing not implemented"}));
        }
        auto tool = tools.find(name->get<std::string>());
        if (tool == tools.end()) return answer_now(error_line(id, {error_code::invalid_params, "tool not found"}));
        Dispatch dispatch;
        dispatch.call.emplace(id, tool->second.handler, std::move(arguments));
        return dispatch;
    }

    void on_notification(const std::string& method, const Json& message) {
        if (method == "notifications/initialized") {
            tw::log::info(log_target, "client initialized");
            Json peer;
            {
                std::lock_guard lock(state_mutex);
                if (initialized_notified) {
                    peer = Json();
                } else {
                    initialized_notified = true;
                    peer = peer_info;
                }
            }
            if (!peer.is_null()) tw::log::info(log_target, "Service initialized as server", {{"peer_info", dump(peer)}});
            return;
        }
        tw::log::info(log_target, "received notification", {{"notification", dump(message)}});
        if (method == "notifications/cancelled") cancel_call(message);
    }

    // The call named by the notification's "requestId" stops and goes unanswered.
    void cancel_call(const Json& message) {
        auto params = message.find("params");
        if (params == message.end() || !params->is_object()) return;
        auto request_id = params->find("requestId");
        if (request_id == params->end() || !(request_id->is_string() || request_id->is_number_integer())) return;
        if (calls) calls->cancel(dump(*request_id));
    }

    // The answer to a line that cannot be read as a message, for `reason`.
    static std::string unreadable(const std::string& reason) {
        tw::log::error(log_target, "Error reading from stream: " + reason);
        return error_line(nullptr, {error_code::parse_error, "Parse error"});
    }

    // The answer to a line too large for the memory there is, for `reason`: to the id that was read of
    // it, as an internal error when it is JSON, else as a parse error.
    static std::string too_large(const std::string& reason, const IdReading& line) {
        tw::log::error(log_target, "Error reading from stream: " + reason);
        if (!line.is_json) return error_line(line.id, {error_code::parse_error, "Parse error"});
        return error_line(line.id, {error_code::internal_error, std::string(no_memory_for_the_request)});
    }

    // The answer to a request whose handling failed (for want of memory, most likely) after it was read:
    // -32603 to the id read of the line again, without building it; nothing for a notification, or when
    // not even that answer can be made.
    static std::optional<std::string> failed(std::string_view line, const char* what) noexcept {
        try {
            tw::log::error(log_target, std::string("Error handling a request: ") + what);
        } catch (...) {
            tw::log::count_dropped_line();
        }
        try {
            IdReading reading = read_request_id(line);
            if (reading.id.is_null()) return std::nullopt;
            return error_line(reading.id, {error_code::internal_error, std::string(no_memory_for_the_request)});
        } catch (...) {
            return std::nullopt;
        }
    }

    Dispatch handle(std::string_view line) {
        if (take_one(failing_dispatches)) throw std::bad_alloc();
        auto parsed = tw::json::parse(line);
        if (!parsed && parsed.error() == tw::json::no_memory_reason) {
            return answer_now(too_large(parsed.error(), read_request_id(line)));
        }
        if (!parsed) return answer_now(unreadable(parsed.error()));
        Json message = std::move(*parsed);
        const tw::json::DismantleOnExit dropped(message);
        if (!message.is_object()) {
            return answer_now(
                error_line(nullptr, {error_code::invalid_request, "Invalid Request"}));
        }

        OrderedJson id;  // null
        bool has_id = false;
        if (auto found = message.find("id"); found != message.end()) {
            if (found->is_string() || found->is_number_integer()) {
                id = OrderedJson(*found);
                has_id = true;
            } else {
                return answer_now(error_line(nullptr, {error_code::invalid_request, "Invalid Request: bad id"}));
            }
        }
        auto version = message.find("jsonrpc");
        // Compared as text: the library's comparison with a literal makes a value of it in a noexcept
        // function, which ends the program when that finds no memory.
        if (version == message.end() || !version->is_string() || version->get_ref<const std::string&>() != "2.0") {
            return answer_now(
                error_line(id, {error_code::invalid_request, "Invalid Request: jsonrpc must be \"2.0\""}));
        }
        auto method_it = message.find("method");
        if (method_it == message.end()) {
            // A response from the client: this server sends no requests, so there is nothing to match.
            if (has_id && (message.contains("result") || message.contains("error"))) return {};
            return answer_now(error_line(id, {error_code::invalid_request, "Invalid Request: missing method"}));
        }
        if (!method_it->is_string()) {
            return answer_now(
                error_line(id, {error_code::invalid_request, "Invalid Request: method must be a string"}));
        }
        const std::string method = method_it->get<std::string>();
        if (!has_id) {
            on_notification(method, message);
            return {};
        }
        // Taken out of the message, not copied: the message is not used again.
        Json params;
        if (auto found = message.find("params"); found != message.end()) params = std::move(*found);
        if (method == "initialize") return on_initialize(id, std::move(params));
        if (method == "ping") return answer_now(result_line(id, "{}"));
        if (method == "tools/list") return answer_now(result_line(id, tools_list));
        if (method == "tools/call") return on_tools_call(id, std::move(params));
        if (method == "prompts/list") return answer_now(result_line(id, R"({"prompts":[]})"));
        if (method == "resources/list") return answer_now(result_line(id, R"({"resources":[]})"));
        if (method == "resources/templates/list") return answer_now(result_line(id, R"({"resourceTemplates":[]})"));
        return answer_now(error_line(id, {error_code::method_not_found, method}));
    }
};

Server::Server(ServerInfo info, std::vector<Tool> tools) : impl_(std::make_unique<Impl>()) {
    impl_->info = std::move(info);
    for (auto& tool : tools) {
        std::string name = tool.name;
        impl_->tools.insert_or_assign(std::move(name), std::move(tool));
    }
    // std::map keeps the names in byte order, the order of the tools/list reply.
    OrderedJson list = OrderedJson::array();
    for (const auto& [name, tool] : impl_->tools) {
        OrderedJson entry = OrderedJson::object();
        entry["name"] = tool.name;
        entry["description"] = tool.description;
        entry["inputSchema"] = tool.input_schema ? OrderedJson(*tool.input_schema) : OrderedJson::object();
        list.push_back(std::move(entry));
    }
    OrderedJson result = OrderedJson::object();
    result["tools"] = std::move(list);
    impl_->tools_list = dump(result);
}

Server::~Server() = default;

const std::string& Server::tools_list_result() const { return impl_->tools_list; }

std::size_t Server::tool_count() const { return impl_->tools.size(); }

std::string Server::negotiate_version(const Json& requested) const { return impl_->negotiate(requested); }

std::optional<std::string> Server::handle_line(std::string_view line) {
    if (is_blank(line)) return std::nullopt;
    Dispatch dispatch;
    try {
        dispatch = impl_->handle(line);
    } catch (const std::exception& failure) {
        return Impl::failed(line, failure.what());
    }
    if (!dispatch.call) return dispatch.answer;
    CallRequest& call = *dispatch.call;
    auto& loop = impl_->own_loop ? *impl_->own_loop : impl_->own_loop.emplace(1);
    loop.restart();
    ToolOutcome outcome;
    asio::co_spawn(loop, outcome_of(*call.handler, std::move(call.arguments)),
                   [&outcome](std::exception_ptr, ToolOutcome done) { outcome = std::move(done); });
    loop.run();
    std::optional<OutLine> answer = answer_line_or_error(call.id, outcome);
    if (!answer) return std::nullopt;
    return answer->head + answer->body + std::string(answer->tail);
}

namespace {

using Clock = std::chrono::steady_clock;

// How serving ends, as the loop tells it to the thread that waits in Server::serve: when the input
// ended, when the serving task finished and whether it left nothing behind, and how many of the loop's
// threads have stopped.
class Ending {
public:
    void input_ended() {
        std::lock_guard lock(mutex_);
        if (!input_end_) input_end_ = Clock::now();
        changed_.notify_all();
    }

    // `fault`: the debug form of what ended serving abnormally, empty when it ended as it should.
    void finished(bool complete, std::string fault = {}) {
        std::lock_guard lock(mutex_);
        if (!input_end_) input_end_ = Clock::now();
        finished_ = true;
        complete_ = complete && fault.empty();
        fault_ = std::move(fault);
        changed_.notify_all();
    }

    std::string fault() {
        std::lock_guard lock(mutex_);
        return fault_;
    }

    void thread_stopped() {
        std::lock_guard lock(mutex_);
        ++stopped_;
        changed_.notify_all();
    }

    // Waits until serving has finished and, when it left nothing behind, until the loop's `threads`
    // have stopped; but no longer than `bound` after the end of input. True when all of that happened:
    // the threads can be joined and everything destroyed.
    bool wait(unsigned threads, Clock::duration bound) {
        std::unique_lock lock(mutex_);
        auto over = [&] { return finished_ && (!complete_ || stopped_ == threads); };
        changed_.wait(lock, [&] { return over() || input_end_; });
        changed_.wait_until(lock, *input_end_ + bound, over);
        return finished_ && complete_ && stopped_ == threads;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::optional<Clock::time_point> input_end_;
    bool finished_ = false;
    bool complete_ = false;
    std::string fault_;
    unsigned stopped_ = 0;
};

// The debug form of a fault that ended the serving task: the runtime's form of a task that failed.
std::string fault_debug(const std::exception_ptr& fault) {
    std::string what = "unknown fault";
    try {
        std::rethrow_exception(fault);
    } catch (const std::exception& error) {
        what = error.what();
    } catch (...) {
    }
    return "JoinError::Panic(Id(1), " + dump(Json(what)) + ", ...)";
}

// What the serving task may take beyond drain_timeout + output_grace to wind down before serve() stops
// waiting for it.
constexpr auto wind_down = std::chrono::milliseconds(20);

AfterLongLine after_long_answer(asio::io_context& loop, const ServeOptions& options) {
    if (!options.after_long_answer) return {};
    return {options.off_loop_bytes, [&loop, run = options.after_long_answer] { run(loop.get_executor()); }};
}

// One serving of the input: the loop's reader task, the writer, and the calls in flight. It is
// destroyed after the loop's threads have stopped and before the loop: the tasks refer to it without
// owning it, so what the loop still holds when it goes never touches it.
struct Session {
    Session(Server::Impl& impl, asio::io_context& loop, const ServeOptions& options, int input_fd, int output_fd,
            Ending& ending)
        : impl(impl), loop(loop), options(options), ending(ending), reader(asio::make_strand(loop), input_fd),
          writer(asio::make_strand(loop), output_fd, after_long_answer(loop, options)), calls(loop.get_executor()) {}

    Server::Impl& impl;
    asio::io_context& loop;
    ServeOptions options;
    Ending& ending;
    LineReader reader;
    LineWriter writer;
    CallTable calls;
    bool complete = false;  // every call finished and every answer written in time
    // Expires with the session: what the loop destroys after it (a call's frame) leaves it alone.
    std::shared_ptr<const bool> alive = std::make_shared<const bool>(true);

    asio::awaitable<void> serve();
    void take(InLine& line) noexcept;
    tw::Result<asio::any_io_executor, Error> call_executor();
    void start_call(CallRequest request);
    void answer_now(const OrderedJson& id, Error error) noexcept;
};

bool is_long_error(const ToolOutcome& outcome, std::size_t limit) {
    const auto* error = std::get_if<Error>(&outcome);
    return error && error->message.size() >= limit;
}

// The message of the answer to a call whose work was dropped before it finished.
constexpr std::string_view work_dropped = "not enough memory to finish the call";

// Finishes a call whose task ends without finishing it: its frame destroyed while it waited, because
// what it waited for was dropped (a completion that found no memory to be queued). The call is
// answered -32603, so that no call is left in flight unanswered.
class FinishOnDrop {
public:
    FinishOnDrop(Session& session, const std::shared_ptr<CallTable::Call>& call, const CallRequest& request)
        : session_(session), alive_(session.alive), call_(call), request_(request) {}
    FinishOnDrop(const FinishOnDrop&) = delete;
    FinishOnDrop& operator=(const FinishOnDrop&) = delete;
    ~FinishOnDrop() {
        if (finished_ || !alive_.lock()) return;
        try {
            session_.calls.finish(request_.key, call_, [this] {
                session_.answer_now(request_.id, {error_code::internal_error, std::string(work_dropped)});
            });
        } catch (...) {
        }
    }

    void finished() { finished_ = true; }

private:
    Session& session_;
    std::weak_ptr<const bool> alive_;
    std::shared_ptr<CallTable::Call> call_;
    const CallRequest& request_;
    bool finished_ = false;
};

asio::awaitable<void> run_call(Session& session, std::shared_ptr<CallTable::Call> call, CallRequest request) {
    FinishOnDrop unfinished(session, call, request);
    ToolOutcome outcome = Error{error_code::internal_error, "tool failed"};
    std::optional<OutLine> line;
    try {
        ToolWork work = outcome_of(*request.handler, std::move(request.arguments));
        outcome = co_await std::move(work);
        // A long text is escaped twice (the answer and its log event): off the loop.
        if (session.options.off_loop && is_long_error(outcome, session.options.off_loop_bytes) &&
            session.calls.wanted(*call)) {
            co_await session.options.off_loop([&] { line = answer_line(request.id, outcome); });
        }
    } catch (...) {
        // Cancelled: not answered. Or the answer could not be made off the loop: made here.
    }
    unfinished.finished();
    session.calls.finish(request.key, call, [&] {
        if (!line) line = answer_line_or_error(request.id, outcome);
        if (line) session.writer.send(std::move(*line));
    });
}

// Where the call runs; a fault there (no descriptors left for the transfer loop, say) fails this call
// alone.
tw::Result<asio::any_io_executor, Error> Session::call_executor() {
    try {
        if (options.call_executor) return options.call_executor(loop);
        return asio::any_io_executor(asio::make_strand(loop));
    } catch (const std::exception& fault) {
        return tw::err(Error{error_code::internal_error, fault.what()});
    }
}

// An error answer to the call now (or nothing, when not even that can be made).
void Session::answer_now(const OrderedJson& id, Error error) noexcept {
    try {
        ToolOutcome failed = std::move(error);
        if (auto line = answer_line_or_error(id, failed)) writer.send(std::move(*line));
    } catch (...) {
    }
}

void Session::start_call(CallRequest request) {
    auto placed = call_executor();
    if (!placed) return answer_now(request.id, std::move(placed).error());
    asio::any_io_executor executor = std::move(*placed);
    // Kept apart from the request, which the call's task takes: a task that cannot be started (no
    // memory for it) still gets its answer.
    OrderedJson id = request.id;
    std::string key = request.key;
    std::shared_ptr<CallTable::Call> call;
    try {
        call = calls.begin(key, executor);
    } catch (const std::exception& failure) {
        return answer_now(id, {error_code::internal_error, failure.what()});
    }
    try {
        // co_spawn still uses the slot after run_call's frame is gone, so the completion handler, not
        // only the frame, owns the call and with it the signal behind the slot.
        auto slot = call->signal.slot();
        asio::co_spawn(executor, run_call(*this, call, std::move(request)),
                       asio::bind_cancellation_slot(slot, [call](const std::exception_ptr&) {}));
    } catch (const std::exception& failure) {
        const std::string what = failure.what();
        calls.finish(key, call, [&] { answer_now(id, {error_code::internal_error, what}); });
    }
}

// Handles one line read: a failure (no memory to handle it) fails that request alone.
void Session::take(InLine& line) noexcept {
    try {
        if (line.dropped) {
            writer.send(whole_line(Server::Impl::too_large("a line too long for the memory there is", line.dropped_line)));
            return;
        }
        if (is_blank(line.text)) return;
        Dispatch dispatch = impl.handle(line.text);
        if (dispatch.call) {
            start_call(std::move(*dispatch.call));
        } else if (dispatch.answer) {
            writer.send(whole_line(std::move(*dispatch.answer)));
        }
    } catch (const std::exception& failure) {
        if (auto answer = Server::Impl::failed(line.text, failure.what())) {
            try {
                writer.send(whole_line(std::move(*answer)));
            } catch (...) {
            }
        }
    }
}

asio::awaitable<void> Session::serve() {
    writer.start();
    // A read that fails for want of memory leaves the reader as it was (the line is taken again on the
    // next try), so serving goes on; only a failure that persists ends it.
    constexpr int failures_in_a_row_at_most = 1000;
    for (int failures_in_a_row = 0;;) {
        std::optional<InLine> line;
        try {
            line = co_await reader.next();
            failures_in_a_row = 0;
        } catch (const std::bad_alloc&) {
            if (++failures_in_a_row == failures_in_a_row_at_most) throw;
            continue;
        }
        if (!line) break;
        take(*line);
    }
    tw::log::info(log_target, "input stream terminated");
    ending.input_ended();
    // Every call in flight gets the same time from here, whatever came before it; then what is queued
    // gets the output grace to be written, and serving ends whatever is left (Server::serve then writes
    // out the answers already made).
    const auto deadline = Clock::now() + options.drain_timeout + options.output_grace;
    const bool drained = co_await calls.wait_idle(options.drain_timeout);
    const bool written = co_await writer.finish(deadline);
    complete = drained && written;
    tw::log::info(log_target, "serve finished", {{"quit_reason", "Closed"}});
}

}  // namespace

ServeOutcome Server::serve(int input_fd, int output_fd, ServeOptions options) {
    const unsigned threads = options.threads ? options.threads : tw::runtime_thread_count();
    // Kept when serving ends with work left running: the loop's threads may still refer to all three.
    auto* loop = new asio::io_context(static_cast<int>(threads));
    auto ending = std::make_shared<Ending>();
    auto session = std::make_unique<Session>(*impl_, *loop, options, input_fd, output_fd, *ending);
    impl_->calls = &session->calls;
    asio::co_spawn(asio::make_strand(*loop), session->serve(),
                   [loop, ending, &complete = session->complete](std::exception_ptr fault) {
                       std::string debug;
                       try {
                           if (fault) debug = fault_debug(fault);
                       } catch (...) {
                           debug = "JoinError::Panic";  // fits in place: no memory needed
                       }
                       ending->finished(complete, std::move(debug));
                       loop->stop();
                   });

    // A thread that cannot start (no memory for its stack) leaves the others serving; serving ends here
    // only when none starts.
    std::vector<std::thread> workers;
    std::exception_ptr not_started;
    bool room = true;  // for the threads' handles
    try {
        workers.reserve(threads);
    } catch (...) {
        not_started = std::current_exception();
        room = false;
    }
    for (unsigned i = 0; room && i < threads; ++i) {
        try {
            if (take_one(failing_threads)) throw std::system_error(EAGAIN, std::generic_category());
            workers.emplace_back([loop, ending] {
                tw::run_io_thread(*loop);
                ending->thread_stopped();
            });
        } catch (const std::exception&) {
            not_started = std::current_exception();
        }
    }
    if (workers.empty()) {
        loop->stop();
        impl_->calls = nullptr;
        session.reset();
        delete loop;
        return ServeOutcome{false, fault_debug(not_started), true};
    }
    if (not_started) {
        tw::log::warn(log_target, "serving on fewer threads",
                      {{"threads", std::to_string(workers.size())}, {"error", fault_debug(not_started)}});
    }

    // This thread keeps the time: a handler that runs on (a long reply being rendered, a thread stuck in
    // a system call) does not hold the end of serving beyond the bound.
    ServeOutcome outcome;
    outcome.drained = ending->wait(static_cast<unsigned>(workers.size()),
                                   options.drain_timeout + options.output_grace + wind_down);
    if (outcome.drained) {
        for (auto& worker : workers) worker.join();
        impl_->calls = nullptr;
        session.reset();
        delete loop;
    } else {
        // An answer is written whole or not at all, unless the reader stops taking it.
        session->writer.write_rest_here(options.output_stall);
        session->reader.hand_back();
        session->writer.hand_back();
        // Left as they are, never destroyed: the process ends next.
        for (auto& worker : workers) worker.detach();
        static_cast<void>(session.release());
    }

    std::lock_guard lock(impl_->state_mutex);
    if (auto fault = ending->fault(); !fault.empty()) {
        outcome.ok = false;
        outcome.error = std::move(fault);
    } else if (!impl_->initialize_seen) {
        outcome.ok = false;
        outcome.error = "ConnectionClosed(\"initialize request\")";
    } else if (!impl_->initialized_notified) {
        outcome.ok = false;
        outcome.error = "ConnectionClosed(\"initialized notification\")";
    }
    return outcome;
}

ServeOutcome serve_stdio(Server& server, ServeOptions options) {
    return server.serve(STDIN_FILENO, STDOUT_FILENO, options);
}

namespace testing {

void fail_answer_lines(int count) { failing_answer_lines.store(count, std::memory_order_relaxed); }

void fail_dispatches(int count) { failing_dispatches.store(count, std::memory_order_relaxed); }

void fail_serving_threads(int count) { failing_threads.store(count, std::memory_order_relaxed); }

}  // namespace testing

}  // namespace mcp
