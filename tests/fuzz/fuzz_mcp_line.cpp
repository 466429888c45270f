// Feeds one line of standard input to tw_remote_mcp's MCP layer with the real 52 tools. The proxy is
// an in-process stand-in that answers at once, so tools/call runs the whole way: argument decoding,
// the automatic lease, the request bodies, reply decoding and the pretty reply.
//
// Checked: a request (an object with an id of the accepted kinds and a method) gets exactly one
// answer carrying its id; a notification gets none; a line that is not JSON gets the parse error
// with a null id; every answer is one line of valid UTF-8 JSON with exactly one of result and error;
// the reader of lines too large to build reads the same top-level id as the server's reader.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "fuzz_require.hpp"
#include "mcp/request_id.hpp"
#include "mcp/server.hpp"
#include "tools/remote_server.hpp"
#include "tw/log.hpp"
#include "tw/text.hpp"

namespace {

using Json = nlohmann::json;
using tw::client::ClientResult;
using tw::client::IncomingReply;
using tw::client::OutgoingRequest;
using tw::fuzz::require;

constexpr std::string_view base_url = "http://proxy.test";

IncomingReply ok(std::string body) { return {200, std::move(body)}; }

// The proxy as the tools see it, with fixed replies; a command is echoed back inside its reply.
ClientResult<IncomingReply> answer(const OutgoingRequest& request) {
    std::string_view path = std::string_view(request.url).substr(base_url.size());
    if (path == "/api/lease") {
        if (request.method == "GET") return ok(R"({"leases":[{"lease_id":"stale-1"},{"agent_id":"x"}],"ok":true})");
        return ok(R"({"expires_in_secs":300,"lease_id":"lease-1","ok":true})");
    }
    if (path.starts_with("/api/lease/")) return ok(R"({"ok":true})");
    if (path == "/api/command") {
        if (request.body.find("lapsed") != std::string_view::npos) {
            return IncomingReply{404, R"({"error":{"code":"lease_not_found","message":"Lease not found"},"ok":false})"};
        }
        return ok(R"({"ok":true,"request":)" + std::string(request.body) + "}");
    }
    if (path == "/api/devices") return ok(R"({"devices":[{"name":"iPhone","platform":"ios"}],"ok":true})");
    if (path == "/api/screenshot") return ok(std::string("\x89PNG\r\n\x1a\n\0\0", 10));
    if (path == "/api/upload") return ok(R"({"ok":true,"size":)" + std::to_string(request.body.size()) + "}");
    return IncomingReply{404, R"({"error":{"code":"not_found","message":"no route"},"ok":false})"};
}

struct Fixture {
    tw::remote::RemoteApp app;
    std::unique_ptr<mcp::Server> server;
    std::string tools_list_tail;  // how every tools/list answer ends
};

// The file that the upload seed names; other paths fail to read, which is a path worth taking too.
// The working directory stays as it is: libFuzzer resolves its own folders against it.
constexpr const char* upload_file = "/tmp/tw_fuzz_upload.zip";

void write_upload_file() {
    if (FILE* file = std::fopen(upload_file, "wb")) {
        std::fputs("PK\x03\x04 a small archive", file);
        std::fclose(file);
    }
}

Fixture& fixture() {
    static Fixture built = [] {
        tw::log::init_with("off", false);
        write_upload_file();
        tw::client::HttpSettings http;
        http.transport = answer;
        Fixture f;
        f.app = tw::remote::build_remote_server(std::string(base_url), "tok", std::string("auto"), http);
        f.server = std::make_unique<mcp::Server>(tw::remote::server_info(), f.app.tools);
        const std::string& list = f.server->tools_list_result();
        require(tw::is_valid_utf8(list) && Json::parse(list)["tools"].size() == 52);
        f.tools_list_tail = R"(,"result":)" + list + "}";
        return f;
    }();
    return built;
}

bool is_accepted_id(const Json& id) { return id.is_string() || id.is_number_integer(); }

// What the checks need of an answer, read without building the tree: the top level must be an
// object; its "id" and "jsonrpc" (containers stand as empty ones), whether it has "result" and
// "error", and of an object "error" its member count, "code" and "message". A repeated member of
// either object is refused (the server never writes one).
// A reader that builds values only for the members its checks keep: `Reader` says which (its
// value() gets a maker of the value being read) and what a key or an opening object means to it.
template <class Reader>
struct KeptMembers : nlohmann::json_sax<Json> {
    bool null() override { return keep([] { return Json(); }); }
    bool boolean(bool v) override { return keep([v] { return Json(v); }); }
    bool number_integer(number_integer_t v) override { return keep([v] { return Json(v); }); }
    bool number_unsigned(number_unsigned_t v) override { return keep([v] { return Json(v); }); }
    bool number_float(number_float_t v, const string_t&) override { return keep([v] { return Json(v); }); }
    bool string(string_t& v) override { return keep([&v] { return Json(std::move(v)); }); }
    bool binary(binary_t&) override { return keep([] { return Json(); }); }
    bool start_object(std::size_t) override {
        reader().object_starts();
        keep([] { return Json::object(); });
        ++depth;
        return true;
    }
    bool start_array(std::size_t) override {
        keep([] { return Json::array(); });
        ++depth;
        return true;
    }
    bool end_object() override { return --depth, true; }
    bool end_array() override { return --depth, true; }
    bool key(string_t& k) override {
        reader().member(k);
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

protected:
    int depth = 0;  // 1 inside the top-level object or array

private:
    Reader& reader() { return static_cast<Reader&>(*this); }
    template <class Make>
    bool keep(Make make) {
        reader().value(make);
        return true;
    }
};

struct AnswerShape : KeptMembers<AnswerShape> {
    bool is_object = false;
    std::optional<Json> id, jsonrpc;
    bool has_result = false, has_error = false, duplicate = false;
    bool error_is_object = false;
    int error_members = 0;
    std::optional<Json> error_code, error_message;

    void object_starts() {
        if (depth == 0) is_object = true;
        if (depth == 1 && top_key == "error") error_is_object = true;
    }
    void member(std::string& k) {
        if (depth == 1) {
            top_key = std::move(k);
            if (top_key == "result") note_member(has_result);
            if (top_key == "error") note_member(has_error);
        } else if (depth == 2 && top_key == "error" && error_is_object) {
            error_key = std::move(k);
            ++error_members;
        }
    }
    // Values are built only for the members kept: most of an answer is skipped.
    template <class Make>
    void value(Make make) {
        if (std::optional<Json>* kept = slot()) {
            if (*kept) duplicate = true;
            *kept = make();
        }
    }

private:
    std::string top_key, error_key;

    void note_member(bool& seen) {
        if (seen) duplicate = true;
        seen = true;
    }
    // The member that the value being read fills, if the checks read it.
    std::optional<Json>* slot() {
        if (depth == 1) {
            if (top_key == "id") return &id;
            if (top_key == "jsonrpc") return &jsonrpc;
        } else if (depth == 2 && top_key == "error" && error_is_object) {
            if (error_key == "code") return &error_code;
            if (error_key == "message") return &error_message;
        }
        return nullptr;
    }
};

// What the later checks read of an answer.
struct Verdict {
    std::optional<Json> id, error_code;
};

// Checks one answer line and gives what the later checks read of it. The tools/list result, 50 kB
// that the server serializes once (and that is checked once at start), is compared as text instead
// of being read again on every input.
Verdict read_answer(const std::string& line, const std::string& tools_list_tail) {
    require(line.find('\n') == std::string::npos);
    AnswerShape answer;
    bool parsed = false;
    if (std::string_view(line).ends_with(tools_list_tail)) {
        std::string envelope = line.substr(0, line.size() - tools_list_tail.size()) + R"(,"result":{}})";
        require(tw::is_valid_utf8(envelope));
        parsed = Json::sax_parse(envelope, &answer);
    } else {
        require(tw::is_valid_utf8(line));
        parsed = Json::sax_parse(line, &answer);
    }
    require(parsed && !answer.duplicate);
    require(answer.is_object && answer.jsonrpc == Json("2.0") && answer.id.has_value());
    require(answer.has_result != answer.has_error);
    if (answer.has_error) {
        require(answer.error_is_object && answer.error_members == 2);
        require(answer.error_code && answer.error_code->is_number_integer());
        require(answer.error_message && answer.error_message->is_string());
    }
    return {std::move(answer.id), std::move(answer.error_code)};
}

// The verdict depends on the answer's text alone, and most inputs get one of a few short answers
// (the parse error above all): a short answer already checked is looked up instead of read again.
Verdict check_answer(const std::string& line, const std::string& tools_list_tail) {
    constexpr std::size_t short_answer = 256, remembered = 4096;
    static std::unordered_map<std::string, Verdict> checked;
    if (line.size() > short_answer) return read_answer(line, tools_list_tail);
    if (auto found = checked.find(line); found != checked.end()) return found->second;
    Verdict verdict = read_answer(line, tools_list_tail);
    if (checked.size() >= remembered) checked.clear();
    checked.emplace(line, verdict);
    return verdict;
}

// What the checks need of a request line: whether it is JSON, whether an object, and its top-level
// "id", "jsonrpc" and "method" (containers stand as empty ones). Read without building the tree, as
// the checks would otherwise cost more than the handling they check.
struct Envelope : KeptMembers<Envelope> {
    bool is_object = false;
    std::optional<Json> id, jsonrpc, method;

    void object_starts() {
        if (depth == 0) is_object = true;
    }
    void member(std::string& k) {
        if (depth == 1) current_key = std::move(k);
    }
    // Values are built only for the three members read (a repeated one keeps its last value, as
    // the server's reader does).
    template <class Make>
    void value(Make make) {
        if (depth != 1) return;
        if (current_key == "id") id = make();
        else if (current_key == "jsonrpc") jsonrpc = make();
        else if (current_key == "method") method = make();
    }

private:
    std::string current_key;
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    (void)fixture();
    return 0;
}

// Input: one line of standard input (a line feed ends it, and a carriage return before it is
// dropped, as the reader of standard input does).
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);
    std::string_view line = input.substr(0, input.find('\n'));
    if (line.ends_with('\r')) line.remove_suffix(1);

    Fixture& f = fixture();
    {
        // Each input starts from the same lease state, chosen by the input: one in four starts without
        // a lease, so that a device tool runs the automatic allocation (three more exchanges that do
        // not depend on the input); the others start with a current lease.
        auto lock = f.app.server->lease_slot->lock.try_write();  // free: no call runs between inputs
        require(lock.owns_lock());
        if (size % 4 == 0) {
            f.app.server->lease_slot->lease_id.reset();
        } else {
            f.app.server->lease_slot->lease_id = "lease-1";
        }
    }
    std::optional<std::string> reply = f.server->handle_line(line);
    Verdict answer = reply ? check_answer(*reply, f.tools_list_tail) : Verdict();

    // The server's reader refuses a NUL byte anywhere and a leading byte order mark, which nlohmann's
    // reader would take for the end of the line and skip.
    const bool refused_outright = line.find('\0') != std::string_view::npos || line.starts_with("\xEF\xBB\xBF");
    Envelope request;
    if (refused_outright || !Json::sax_parse(line, &request)) {
        // A line that is not JSON is answered with the parse error; a blank one is skipped.
        bool blank = line.find_first_not_of(" \t\r\n") == std::string_view::npos;
        if (blank) {
            require(!reply);
        } else {
            require(reply && answer.id->is_null());
            require(answer.error_code == Json(mcp::error_code::parse_error));
        }
        return 0;
    }
    // The reader of lines too large to build, which never builds them, finds the same top-level id
    // whenever it finds the line to be JSON (its reader, Boost.JSON's, and nlohmann's differ only on
    // numbers beyond the range of a double, and on nesting deeper than the server reads).
    if (const mcp::IdReading reading = mcp::read_request_id(line); reading.is_json) {
        const bool has_id = request.is_object && request.id && is_accepted_id(*request.id);
        require(reading.id.dump() == (has_id ? request.id->dump() : "null"));
    }
    if (!request.is_object) {
        require(reply.has_value());  // Invalid Request
        return 0;
    }
    if (request.id && is_accepted_id(*request.id) && request.method) {
        require(reply.has_value());  // exactly one answer: handle_line gives at most one
        require(answer.id == request.id);
    }
    if (!request.id && request.jsonrpc == Json("2.0") && request.method && request.method->is_string()) {
        require(!reply);  // a notification is never answered
    }
    return 0;
}
