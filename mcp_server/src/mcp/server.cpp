#include "mcp/server.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <map>
#include <mutex>

#include "mcp/worker_pool.hpp"
#include "tw/json.hpp"
#include "tw/log.hpp"

namespace mcp {

namespace {

constexpr std::string_view log_target = "mcp::service";

std::string dump(const OrderedJson& value) { return tw::json::write(value); }

std::string dump(const Json& value) { return tw::json::write(value); }

std::string result_line(const OrderedJson& id, std::string_view result_json) {
    std::string line = R"({"jsonrpc":"2.0","id":)";
    line += dump(id);
    line += R"(,"result":)";
    line += result_json;
    line += '}';
    return line;
}

std::string error_debug(const Error& error) {
    return "ErrorData { code: ErrorCode(" + std::to_string(error.code) + "), message: " + dump(Json(error.message)) +
           ", data: None }";
}

// Written as text like result_line: the error answer is a fixed frame around three values.
std::string error_line(const OrderedJson& id, const Error& error) {
    const std::string id_text = dump(id);
    // The fields are written out only for a logger that keeps the event.
    if (tw::log::enabled(tw::log::Level::warn, log_target)) {
        tw::log::warn(log_target, "response error", {{"id", id_text}, {"error", error_debug(error)}});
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

OrderedJson text_result(std::string text) {
    OrderedJson item = OrderedJson::object();
    item["type"] = "text";
    item["text"] = std::move(text);
    OrderedJson result = OrderedJson::object();
    result["content"] = OrderedJson::array({std::move(item)});
    result["isError"] = false;
    return result;
}

OrderedJson image_result(std::string base64_data, std::string mime_type) {
    OrderedJson item = OrderedJson::object();
    item["type"] = "image";
    item["data"] = std::move(base64_data);
    item["mimeType"] = std::move(mime_type);
    OrderedJson result = OrderedJson::object();
    result["content"] = OrderedJson::array({std::move(item)});
    result["isError"] = false;
    return result;
}

// One input line, handled: an answer to write now, a tool call to run, or nothing.
struct Dispatch {
    std::optional<std::string> answer;
    std::function<std::string(const CancelFlag&)> work;  // runs the tool call and gives its answer line
    std::string call_key;                                // the request id's JSON text, for cancellation
};

Dispatch answer_now(std::string line) {
    Dispatch dispatch;
    dispatch.answer = std::move(line);
    return dispatch;
}

Dispatch run_later(std::function<std::string(const CancelFlag&)> work, std::string call_key) {
    Dispatch dispatch;
    dispatch.work = std::move(work);
    dispatch.call_key = std::move(call_key);
    return dispatch;
}

// The tool calls in flight, by their request id's JSON text (so 1 and "1" differ).
class CallTable {
public:
    struct Call {
        CancelFlag cancelled{false};
    };

    std::shared_ptr<Call> begin(const std::string& key) {
        auto call = std::make_shared<Call>();
        std::lock_guard lock(mutex_);
        calls_[key] = call;  // a client that reuses an id in flight can cancel only the newer call
        return call;
    }

    // Ends the call; true when its answer is to be written (it was not cancelled).
    bool finish(const std::string& key, const std::shared_ptr<Call>& call) {
        std::lock_guard lock(mutex_);
        if (auto found = calls_.find(key); found != calls_.end() && found->second == call) calls_.erase(found);
        return !call->cancelled;
    }

    void cancel(const std::string& key) {
        std::lock_guard lock(mutex_);
        if (auto found = calls_.find(key); found != calls_.end()) found->second->cancelled = true;
    }

private:
    std::mutex mutex_;
    std::map<std::string, std::shared_ptr<Call>> calls_;
};

struct Server::Impl {
    ServerInfo info;
    std::map<std::string, Tool> tools;  // by name; a later tool of the same name replaces the earlier
    std::string tools_list;

    std::shared_ptr<CallTable> calls = std::make_shared<CallTable>();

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
        const ToolHandler* handler = &tool->second.handler;
        auto work = [handler, id,
                     arguments = std::move(arguments)](const CancelFlag& cancelled) mutable -> std::string {
            ToolOutcome outcome;
            try {
                outcome = (*handler)(std::move(arguments), cancelled);
            } catch (const std::exception& fault) {
                outcome = Error{error_code::internal_error, fault.what()};
            } catch (...) {
                outcome = Error{error_code::internal_error, "tool failed"};
            }
            if (cancelled) return std::string();  // not answered, so not logged as an answer either
            if (auto* error = std::get_if<Error>(&outcome)) return error_line(id, *error);
            return result_line(id, dump(std::get<OrderedJson>(outcome)));
        };
        return run_later(std::move(work), dump(id));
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
        calls->cancel(dump(*request_id));
    }

    Dispatch handle(std::string_view line) {
        auto parsed = tw::json::parse(line);
        if (!parsed) {
            tw::log::error(log_target, "Error reading from stream: " + parsed.error());
            return answer_now(error_line(nullptr, {error_code::parse_error, "Parse error"}));
        }
        Json message = std::move(*parsed);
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
        if (version == message.end() || *version != "2.0") {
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
    Dispatch dispatch = impl_->handle(line);
    if (dispatch.work) {
        const CancelFlag never_cancelled{false};
        return dispatch.work(never_cancelled);
    }
    return dispatch.answer;
}

ServeOutcome Server::serve(const LineSource& read_line, const LineSink& write_line, ServeOptions options) {
    auto* pool = new WorkerPool(options.max_workers);
    // Shared with the tasks: a call still running when serving ends may outlive this frame.
    struct Writer {
        LineSink sink;
        std::mutex mutex;
        void operator()(const std::string& line) {
            std::lock_guard lock(mutex);
            if (sink(line)) return;
            std::string id = "null";
            if (auto parsed = tw::json::parse(line); parsed && parsed->contains("id")) id = dump((*parsed)["id"]);
            tw::log::warn(log_target, "Error sending response", {{"id", id}});
        }
    };
    auto writer = std::make_shared<Writer>();
    writer->sink = write_line;
    auto& write = *writer;
    std::shared_ptr<CallTable> calls = impl_->calls;

    while (auto line = read_line()) {
        if (is_blank(*line)) continue;
        Dispatch dispatch = impl_->handle(*line);
        if (dispatch.work) {
            auto call = calls->begin(dispatch.call_key);
            pool->post([work = std::move(dispatch.work), key = std::move(dispatch.call_key), call, calls, writer]() {
                std::string answer = work(call->cancelled);
                if (calls->finish(key, call) && !answer.empty()) (*writer)(answer);
            });
        } else if (dispatch.answer) {
            write(*dispatch.answer);
        }
    }
    tw::log::info(log_target, "input stream terminated");

    ServeOutcome outcome;
    outcome.drained = pool->wait_idle(options.drain_timeout);
    if (outcome.drained) {
        delete pool;
    } else {
        // Calls still running hold references to this frame's writer: keep the pool alive and
        // let the process end around it.
        pool->detach();
    }
    tw::log::info(log_target, "serve finished", {{"quit_reason", "Closed"}});

    std::lock_guard lock(impl_->state_mutex);
    if (!impl_->initialize_seen) {
        outcome.ok = false;
        outcome.error = "ConnectionClosed(\"initialize request\")";
    } else if (!impl_->initialized_notified) {
        outcome.ok = false;
        outcome.error = "ConnectionClosed(\"initialized notification\")";
    }
    return outcome;
}

ServeOutcome serve_stdio(Server& server, ServeOptions options) {
    char* buffer = nullptr;
    std::size_t capacity = 0;
    LineSource read_line = [&]() -> std::optional<std::string> {
        ssize_t length = ::getline(&buffer, &capacity, stdin);
        if (length < 0) return std::nullopt;
        std::string line(buffer, static_cast<std::size_t>(length));
        if (!line.empty() && line.back() == '\n') line.pop_back();
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return line;
    };
    LineSink write_line = [](std::string_view line) {
        std::string out(line);
        out.push_back('\n');
        bool ok = std::fwrite(out.data(), 1, out.size(), stdout) == out.size();
        ok = (std::fflush(stdout) == 0) && ok;
        return ok;
    };
    ServeOutcome outcome = server.serve(read_line, write_line, options);
    std::free(buffer);
    return outcome;
}

}  // namespace mcp
