// The JSON-RPC 2.0 / MCP layer and the golden initialize and tools/list output.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "fake_http_server.hpp"
#include "mcp/request_id.hpp"
#include "mcp/server.hpp"
#include "mcp/server_testing.hpp"
#include "mcp_lines.hpp"
#include "tools/remote_server.hpp"
#include "tw/client/off_loop.hpp"

using mcp::Json;
using namespace std::string_literals;

namespace {

mcp::ServerInfo info() { return {"srv", "1.2.3", "2025-06-18", "Hello."}; }

std::vector<mcp::Tool> sample_tools(std::atomic<int>* calls = nullptr) {
    std::vector<mcp::Tool> tools;
    tools.push_back({"zeta", "Z.", std::make_shared<const Json>(Json{{"type", "object"}}),
                     [](std::optional<Json>) -> mcp::ToolWork { co_return mcp::text_result("z"); }});
    tools.push_back({"echo", "Echo arguments.", std::make_shared<const Json>(Json{{"type", "object"}}),
                     [calls](std::optional<Json> arguments) -> mcp::ToolWork {
                         if (calls) ++*calls;
                         if (!arguments) co_return mcp::text_result("absent");
                         co_return mcp::text_result(arguments->dump());
                     }});
    tools.push_back({"fail", "Fails.", std::make_shared<const Json>(Json::object()),
                     [](std::optional<Json>) -> mcp::ToolWork { co_return mcp::Error{-32603, "boom"}; }});
    tools.push_back({"app_switcher", "A.", std::make_shared<const Json>(Json::object()),
                     [](std::optional<Json>) -> mcp::ToolWork { co_return mcp::image_result("AAAA", "image/png"); }});
    tools.push_back({"apps", "B.", std::make_shared<const Json>(Json::object()),
                     [](std::optional<Json>) -> mcp::ToolWork {
                         throw std::runtime_error("bug");
                         co_return mcp::text_result("never");
                     }});
    return tools;
}

std::string call(mcp::Server& server, const std::string& line) {
    auto answer = server.handle_line(line);
    return answer ? *answer : std::string("<none>");
}

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream buffer;
    buffer << in.rdbuf();
    return buffer.str();
}

const char* init_line(const char* version) {
    static std::string line;
    line = std::string(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":")") + version +
           R"(","capabilities":{},"clientInfo":{"name":"t","version":"0"}}})";
    return line.c_str();
}

}  // namespace

TEST(McpJsonRpc, InitializeAndVersionNegotiation) {
    mcp::Server server(info(), sample_tools());
    EXPECT_EQ(call(server, init_line("2024-11-05")),
              R"({"jsonrpc":"2.0","id":1,"result":{"protocolVersion":"2024-11-05","capabilities":{"tools":{}},)"
              R"("serverInfo":{"name":"srv","version":"1.2.3"},"instructions":"Hello."}})");
    // A later initialize gets the server's version whatever it asks for.
    EXPECT_NE(call(server, init_line("2024-11-05")).find(R"("protocolVersion":"2025-06-18")"), std::string::npos);

    mcp::Server newer(info(), sample_tools());
    EXPECT_NE(call(newer, init_line("2025-11-25")).find(R"("protocolVersion":"2025-06-18")"), std::string::npos);
}

TEST(McpJsonRpc, DefaultAnswers) {
    mcp::Server server(info(), sample_tools());
    EXPECT_EQ(call(server, R"({"jsonrpc":"2.0","id":"p","method":"ping"})"), R"({"jsonrpc":"2.0","id":"p","result":{}})");
    EXPECT_EQ(call(server, R"({"jsonrpc":"2.0","id":2,"method":"prompts/list"})"),
              R"({"jsonrpc":"2.0","id":2,"result":{"prompts":[]}})");
    EXPECT_EQ(call(server, R"({"jsonrpc":"2.0","id":3,"method":"resources/list"})"),
              R"({"jsonrpc":"2.0","id":3,"result":{"resources":[]}})");
    EXPECT_EQ(call(server, R"({"jsonrpc":"2.0","id":4,"method":"resources/templates/list"})"),
              R"({"jsonrpc":"2.0","id":4,"result":{"resourceTemplates":[]}})");
    EXPECT_EQ(call(server, R"({"jsonrpc":"2.0","id":5,"method":"resources/read","params":{"uri":"x"}})"),
              R"({"jsonrpc":"2.0","id":5,"error":{"code":-32601,"message":"resources/read"}})");
    EXPECT_EQ(call(server, R"({"jsonrpc":"2.0","id":6,"method":"logging/setLevel","params":{"level":"info"}})"),
              R"({"jsonrpc":"2.0","id":6,"error":{"code":-32601,"message":"logging/setLevel"}})");
    EXPECT_EQ(call(server, R"({"jsonrpc":"2.0","method":"notifications/initialized"})"), "<none>");
    EXPECT_EQ(call(server, R"({"jsonrpc":"2.0","method":"notifications/whatever","params":{}})"), "<none>");
    EXPECT_EQ(call(server, R"({"jsonrpc":"2.0","id":9,"result":{}})"), "<none>");  // a response: ignored
}

TEST(McpJsonRpc, MalformedLinesGetErrorsAndServingGoesOn) {
    mcp::Server server(info(), sample_tools());
    EXPECT_EQ(call(server, "not json"), R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error"}})");
    EXPECT_EQ(call(server, "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"ping\",\"x\":\"\xff\"}"),
              R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error"}})");
    EXPECT_EQ(call(server, "[1,2]"), R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Invalid Request"}})");
    EXPECT_NE(call(server, R"({"id":7,"method":"ping"})").find(R"("id":7,"error":{"code":-32600)"), std::string::npos);
    EXPECT_NE(call(server, R"({"jsonrpc":"2.0","id":8,"method":5})").find(R"("id":8,"error":{"code":-32600)"),
              std::string::npos);
    EXPECT_NE(call(server, R"({"jsonrpc":"2.0","id":{},"method":"ping"})").find(R"("id":null,"error":{"code":-32600)"),
              std::string::npos);
    // Nesting deeper than the reader's bound is refused like any undecodable line, before it is built.
    const std::string deep(80000, '[');
    EXPECT_EQ(call(server, R"({"jsonrpc":"2.0","id":11,"method":"tools/call","params":{"name":"echo","arguments":{"a":)" +
                               deep + std::string(80000, ']') + "}}}"),
              R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error"}})");
    EXPECT_EQ(call(server, std::string(10'000'000, '[')),
              R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error"}})");
    // A NUL byte anywhere or a leading byte order mark makes a line undecodable.
    for (const std::string& line : {R"({"jsonrpc":"2.0","id":"x","method":"ping"})"s + '\0' + " junk",
                                    "\xEF\xBB\xBF" + R"({"jsonrpc":"2.0","id":"x","method":"ping"})"s}) {
        EXPECT_EQ(call(server, line), R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error"}})");
    }
    EXPECT_EQ(call(server, "   "), "<none>");
    EXPECT_EQ(call(server, R"({"jsonrpc":"2.0","id":10,"method":"ping"})"), R"({"jsonrpc":"2.0","id":10,"result":{}})");
}

// A line too large to build is read for its top-level id as it goes by: whole, and in pieces of every
// size down to one byte. The id is that of the request as the server reads it (the last top-level
// "id", a string or an integer, else null); an id read before the line turns out not to be JSON counts.
TEST(McpJsonRpc, RequestIdOfALineReadWithoutBuildingIt) {
    struct Case {
        std::string line;
        bool is_json;
        std::string id;  // JSON text
    } cases[] = {
        {R"({"jsonrpc":"2.0","id":"c","method":"tools/call","params":{"arguments":[[0],[0]]}})", true, R"("c")"},
        // The MCP SDK writes the id last.
        {R"({"method":"tools/call","params":{"name":"x","arguments":{"id":5,"a":[{"id":6}]}},"jsonrpc":"2.0","id":7})",
         true, "7"},
        {R"( {"id" : -12 , "id":"again\u00e9\n"} )", true, "\"again\u00e9\\n\""},
        {R"({"id":18446744073709551615})", true, "18446744073709551615"},
        {R"({"id":1.5})", true, "null"},
        {R"({"id":{"id":1}})", true, "null"},
        {R"({"id":1,"id":null})", true, "null"},
        {R"({"idx":1,"i":2,"ID":3})", true, "null"},
        {R"([{"id":1}])", true, "null"},
        {R"("id")", true, "null"},
        {R"({"id":"c","params":[1,2)", false, R"("c")"},  // cut short
        {R"({"id":"c","params":[1,2]} x)", false, R"("c")"},
        {R"({"id":"c","x":tru})", false, R"("c")"},
        {"{\"id\":\"c\",\"x\":\"\xff\"}", false, R"("c")"},
        {R"({"x":[1,2,}],"id":"c"})", false, "null"},
        {"{\"a\":" + std::string(200, '[') + std::string(200, ']') + ",\"id\":1}", false, "null"},  // too deep
        {"", false, "null"},
    };
    for (const auto& c : cases) {
        for (std::size_t piece : {c.line.size() + 1, std::size_t(7), std::size_t(1)}) {
            SCOPED_TRACE(c.line.substr(0, 80) + " in pieces of " + std::to_string(piece));
            mcp::RequestIdReader reader;
            for (std::size_t at = 0; at < c.line.size(); at += piece) reader.read(std::string_view(c.line).substr(at, piece));
            const mcp::IdReading reading = reader.end();
            EXPECT_EQ(reading.is_json, c.is_json);
            EXPECT_EQ(reading.id.dump(), c.id);
        }
        const mcp::IdReading whole = mcp::read_request_id(c.line);
        EXPECT_EQ(whole.is_json, c.is_json) << c.line.substr(0, 80);
        EXPECT_EQ(whole.id.dump(), c.id) << c.line.substr(0, 80);
    }
}

TEST(McpJsonRpc, ToolsListSortedByNameWithThreeMembers) {
    mcp::Server server(info(), sample_tools());
    std::string answer = call(server, R"({"jsonrpc":"2.0","id":1,"method":"tools/list","params":{"cursor":"x"}})");
    auto parsed = nlohmann::ordered_json::parse(answer);
    auto tools = parsed["result"]["tools"];
    ASSERT_EQ(tools.size(), 5u);
    std::vector<std::string> names;
    for (const auto& tool : tools) {
        names.push_back(tool["name"]);
        std::vector<std::string> keys;
        for (auto it = tool.begin(); it != tool.end(); ++it) keys.push_back(it.key());
        EXPECT_EQ(keys, (std::vector<std::string>{"name", "description", "inputSchema"}));
    }
    EXPECT_EQ(names, (std::vector<std::string>{"app_switcher", "apps", "echo", "fail", "zeta"}));
    EXPECT_FALSE(parsed["result"].contains("nextCursor"));
}

TEST(McpJsonRpc, ToolCalls) {
    mcp::Server server(info(), sample_tools());
    EXPECT_EQ(call(server, R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"echo"}})"),
              R"({"jsonrpc":"2.0","id":1,"result":{"content":[{"type":"text","text":"absent"}],"isError":false}})");
    EXPECT_EQ(call(server, R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"echo","arguments":{"b":1,"a":2}}})"),
              R"({"jsonrpc":"2.0","id":2,"result":{"content":[{"type":"text","text":"{\"a\":2,\"b\":1}"}],"isError":false}})");
    EXPECT_EQ(call(server, R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"echo","arguments":null}})"),
              R"({"jsonrpc":"2.0","id":3,"result":{"content":[{"type":"text","text":"null"}],"isError":false}})");
    EXPECT_EQ(call(server, R"({"jsonrpc":"2.0","id":4,"method":"tools/call","params":{"name":"Echo"}})"),
              R"({"jsonrpc":"2.0","id":4,"error":{"code":-32602,"message":"tool not found"}})");
    EXPECT_EQ(call(server, R"({"jsonrpc":"2.0","id":5,"method":"tools/call","params":{"name":"fail"}})"),
              R"({"jsonrpc":"2.0","id":5,"error":{"code":-32603,"message":"boom"}})");
    EXPECT_EQ(call(server, R"({"jsonrpc":"2.0","id":6,"method":"tools/call","params":{"name":"app_switcher"}})"),
              R"({"jsonrpc":"2.0","id":6,"result":{"content":[{"type":"image","data":"AAAA","mimeType":"image/png"}],"isError":false}})");
    EXPECT_EQ(call(server, R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":"apps"}})"),
              R"({"jsonrpc":"2.0","id":7,"error":{"code":-32603,"message":"bug"}})");
    EXPECT_NE(call(server, R"({"jsonrpc":"2.0","id":8,"method":"tools/call","params":{"name":"echo","arguments":[1]}})")
                  .find(R"("code":-32602)"),
              std::string::npos);
    EXPECT_NE(call(server, R"({"jsonrpc":"2.0","id":9,"method":"tools/call","params":{"name":5}})").find(R"("code":-32602)"),
              std::string::npos);
    EXPECT_EQ(call(server, R"({"jsonrpc":"2.0","id":10,"method":"tools/call","params":{"name":"echo","task":{}}})"),
              R"({"jsonrpc":"2.0","id":10,"error":{"code":-32603,"message":"Task processing not implemented"}})");
}

// An error answer always carries a message: where the error came without a text (a method named "", a
// tool that failed with an empty text or threw one), the code's name stands in.
TEST(McpJsonRpc, EveryErrorAnswerCarriesAMessage) {
    struct Blank : std::exception {
        const char* what() const noexcept override { return ""; }
    };
    auto tools = sample_tools();
    tools.push_back({"silent", "S.", std::make_shared<const Json>(Json::object()),
                     [](std::optional<Json>) -> mcp::ToolWork { co_return mcp::Error{-32603, ""}; }});
    tools.push_back({"blank", "B.", std::make_shared<const Json>(Json::object()),
                     [](std::optional<Json>) -> mcp::ToolWork {
                         throw Blank();
                         co_return mcp::text_result("never");
                     }});
    tools.push_back({"quiet_params", "Q.", std::make_shared<const Json>(Json::object()),
                     [](std::optional<Json>) -> mcp::ToolWork { co_return mcp::Error{-32602, ""}; }});
    mcp::Server server(info(), std::move(tools));
    struct Case {
        std::string line;
        std::string answer;
    } cases[] = {
        {R"({"jsonrpc":"2.0","id":1,"method":""})",
         R"({"jsonrpc":"2.0","id":1,"error":{"code":-32601,"message":"Method not found"}})"},
        {R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"silent"}})",
         R"({"jsonrpc":"2.0","id":2,"error":{"code":-32603,"message":"Internal error"}})"},
        {R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"blank"}})",
         R"({"jsonrpc":"2.0","id":3,"error":{"code":-32603,"message":"Internal error"}})"},
        {R"({"jsonrpc":"2.0","id":4,"method":"tools/call","params":{"name":"quiet_params"}})",
         R"({"jsonrpc":"2.0","id":4,"error":{"code":-32602,"message":"Invalid params"}})"},
        // A method with a name keeps it as the message.
        {R"({"jsonrpc":"2.0","id":5,"method":" "})", R"({"jsonrpc":"2.0","id":5,"error":{"code":-32601,"message":" "}})"},
    };
    for (const auto& c : cases) EXPECT_EQ(call(server, c.line), c.answer) << c.line;
}

// A server serving in this process over pipes, on a thread of its own.
struct Serving {
    explicit Serving(mcp::Server& server, mcp::ServeOptions options = {}) {
        auto input = tw::test::make_pipe();
        auto output = tw::test::make_pipe();
        lines = std::make_unique<tw::test::McpLines>(input.write, output.read);
        thread = std::thread([this, &server, input, output, options] {
            outcome = server.serve(input.read, output.write, options);
            ::close(input.read);
            ::close(output.write);
        });
    }
    ~Serving() { finish(); }

    // Ends the input and waits until serving is over.
    mcp::ServeOutcome finish() {
        lines->close_input();
        if (thread.joinable()) thread.join();
        return outcome;
    }

    std::unique_ptr<tw::test::McpLines> lines;
    std::thread thread;
    mcp::ServeOutcome outcome;
};

// Yields once `open` is true, looking every few milliseconds, without holding a thread meanwhile.
mcp::ToolWork answer_when(const std::atomic<bool>& open, std::string text) {
    while (!open.load()) {
        boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, std::chrono::milliseconds(5));
        co_await timer.async_wait(boost::asio::use_awaitable);
    }
    co_return mcp::text_result(text);
}

TEST(McpJsonRpcServe, SlowCallsAnswerOutOfOrderAndEndOfInputWaitsForThem) {
    std::atomic<bool> slow_may_answer{false};
    std::vector<mcp::Tool> tools;
    tools.push_back({"slow", "S.", std::make_shared<const Json>(Json::object()),
                     [&](std::optional<Json>) { return answer_when(slow_may_answer, "slow"); }});
    tools.push_back({"fast", "F.", std::make_shared<const Json>(Json::object()),
                     [](std::optional<Json>) -> mcp::ToolWork { co_return mcp::text_result("fast"); }});
    mcp::Server server(info(), std::move(tools));
    Serving serving(server);
    auto& lines = *serving.lines;
    lines.handshake();
    lines.send(tw::test::tool_call("2", "slow"));
    lines.send(tw::test::tool_call("3", "fast"));
    auto first = lines.next();
    ASSERT_TRUE(first);
    EXPECT_NE(first->find(R"("id":3)"), std::string::npos);
    lines.close_input();  // while "slow" still runs
    slow_may_answer = true;
    auto second = lines.next();
    ASSERT_TRUE(second);
    EXPECT_EQ(*second, R"({"jsonrpc":"2.0","id":2,"result":{"content":[{"type":"text","text":"slow"}],"isError":false}})");
    EXPECT_FALSE(lines.next(std::chrono::milliseconds(2000)));  // the output ends
    auto outcome = serving.finish();
    EXPECT_TRUE(outcome.ok);
    EXPECT_TRUE(outcome.drained);
}

// The answer to a call that failed with a long text is built off the loop: the same line as in place.
TEST(McpJsonRpcServe, LongErrorAnswersAreBuiltOffTheLoop) {
    const std::string text = std::string(100000, 'x') + "\"\xc3\xa9\n";
    std::vector<mcp::Tool> tools;
    tools.push_back({"long", "L.", std::make_shared<const Json>(Json::object()),
                     [text](std::optional<Json>) -> mcp::ToolWork { co_return mcp::Error{-32603, text}; }});
    mcp::Server server(info(), std::move(tools));
    mcp::ServeOptions options;
    options.off_loop = tw::client::off_loop;
    options.off_loop_bytes = 1000;
    Serving serving(server, options);
    auto& lines = *serving.lines;
    lines.handshake();
    lines.send(tw::test::tool_call("2", "long"));
    EXPECT_EQ(lines.next(), R"({"jsonrpc":"2.0","id":2,"error":{"code":-32603,"message":")" + std::string(100000, 'x') +
                                "\\\"\xc3\xa9\\n\"}}");
    EXPECT_TRUE(serving.finish().drained);
}

// An answer line that cannot be made for want of memory: one that failed off the loop is made again in
// place; otherwise an error answer says so, with its message; when not even that can be made, the call
// goes unanswered. Either way the call ends and serving goes on.
TEST(McpJsonRpcServe, AnswersThatCannotBeMadeForWantOfMemory) {
    const std::string text = std::string(100000, 'x');
    const std::string no_memory =
        R"({"jsonrpc":"2.0","id":2,"error":{"code":-32603,"message":"not enough memory for the answer"}})";
    struct Case {
        const char* name;
        const char* tool;
        bool off_loop;
        int failing;                       // answer lines that cannot be made
        std::vector<std::string> answers;  // all that the output carries after the handshake
    };
    const Case cases[] = {
        {"a long error, off the loop", "long", true, 1,
         {R"({"jsonrpc":"2.0","id":2,"error":{"code":-32603,"message":")" + text + "\"}}"}},
        {"a long error, off the loop and in place", "long", true, 2, {no_memory}},
        {"an error", "fail", false, 1, {no_memory}},
        {"a result", "zeta", false, 1, {no_memory}},
        {"an error, and the error that says so", "fail", false, 2, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto tools = sample_tools();
        tools.push_back({"long", "L.", std::make_shared<const Json>(Json::object()),
                         [text](std::optional<Json>) -> mcp::ToolWork { co_return mcp::Error{-32603, text}; }});
        mcp::Server server(info(), std::move(tools));
        mcp::ServeOptions options;
        if (c.off_loop) options.off_loop = tw::client::off_loop;
        options.off_loop_bytes = 1000;
        Serving serving(server, options);
        auto& lines = *serving.lines;
        lines.handshake();
        mcp::testing::fail_answer_lines(c.failing);
        lines.send(tw::test::tool_call("2", c.tool));
        std::vector<std::string> answers;
        for (std::size_t i = 0; i < c.answers.size(); ++i) {
            if (auto line = lines.next()) answers.push_back(*line);
        }
        const auto outcome = serving.finish();
        mcp::testing::fail_answer_lines(0);
        while (auto line = lines.next()) answers.push_back(*line);
        EXPECT_TRUE(answers == c.answers) << answers.size() << " answers; the first begins "
                                          << (answers.empty() ? "" : answers[0].substr(0, 200));
        EXPECT_TRUE(outcome.drained);  // the call ended
    }
}

// Answers sent while no place can be made for them in the output queue take the places kept spare:
// none is lost.
TEST(McpJsonRpcServe, AnswersSentWithoutMemoryForTheirPlaceAreWritten) {
    mcp::Server server(info(), sample_tools());
    Serving serving(server);
    auto& lines = *serving.lines;
    lines.handshake();
    mcp::testing::refuse_output_queue_places(true);
    std::vector<std::string> expected;
    for (int id = 2; id < 12; ++id) {
        lines.send(R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":"ping"})");
        expected.push_back(R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"result":{}})");
    }
    std::vector<std::string> answers;
    for (std::size_t i = 0; i < expected.size(); ++i) {
        auto line = lines.next();
        if (!line) break;
        answers.push_back(*line);
    }
    mcp::testing::refuse_output_queue_places(false);
    EXPECT_EQ(answers, expected);
    EXPECT_TRUE(serving.finish().drained);
}

// A call that cannot be placed (its executor cannot be made: no descriptors left for the transfer
// loop, say) fails alone with -32603 and the fault's text; serving goes on, and a later call whose
// executor can be made is answered.
TEST(McpJsonRpcServe, CallThatCannotBePlacedFailsAlone) {
    mcp::Server server(info(), sample_tools());
    std::atomic<bool> refuse{true};
    mcp::ServeOptions options;
    options.call_executor = [&refuse](boost::asio::io_context& loop) -> boost::asio::any_io_executor {
        if (refuse.load()) throw std::runtime_error("failed to build HTTP client");
        return boost::asio::make_strand(loop);
    };
    Serving serving(server, options);
    auto& lines = *serving.lines;
    lines.handshake();
    lines.send(tw::test::tool_call("2", "zeta"));
    EXPECT_EQ(lines.next(), R"({"jsonrpc":"2.0","id":2,"error":{"code":-32603,"message":"failed to build HTTP client"}})");
    lines.send(R"({"jsonrpc":"2.0","id":3,"method":"ping"})");
    EXPECT_EQ(lines.next(), R"({"jsonrpc":"2.0","id":3,"result":{}})");
    refuse = false;
    lines.send(tw::test::tool_call("4", "zeta"));
    EXPECT_EQ(lines.next(), R"({"jsonrpc":"2.0","id":4,"result":{"content":[{"type":"text","text":"z"}],"isError":false}})");
    auto outcome = serving.finish();
    EXPECT_TRUE(outcome.ok) << outcome.error;
    EXPECT_TRUE(outcome.drained);
}

// Serving threads that cannot start (no memory for their stacks) leave the others serving; only when
// none starts does serving end, with the error.
TEST(McpJsonRpcServe, ServingThreadsThatCannotStartLeaveTheOthersServing) {
    struct Case {
        unsigned threads;
        int failing;
        bool serves;
    } cases[] = {{4, 1, true}, {4, 3, true}, {2, 1, true}, {2, 2, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.failing) + " of " + std::to_string(c.threads) + " threads fail");
        mcp::Server server(info(), sample_tools());
        mcp::ServeOptions options;
        options.threads = c.threads;
        mcp::testing::fail_serving_threads(c.failing);
        Serving serving(server, options);
        auto& lines = *serving.lines;
        if (c.serves) {
            lines.handshake();
            lines.send(tw::test::tool_call("2", "zeta"));
            EXPECT_EQ(lines.next(),
                      R"({"jsonrpc":"2.0","id":2,"result":{"content":[{"type":"text","text":"z"}],"isError":false}})");
        }
        const auto outcome = serving.finish();
        mcp::testing::fail_serving_threads(0);
        EXPECT_EQ(outcome.ok, c.serves) << outcome.error;
        EXPECT_TRUE(outcome.drained);
        if (!c.serves) {
            EXPECT_NE(outcome.error.find("Resource temporarily unavailable"), std::string::npos) << outcome.error;
        }
    }
}

// A request that cannot be handled after it was read (no memory for it) fails alone: -32603 with a
// message to its id, nothing to a notification, and the next lines are served.
TEST(McpJsonRpcServe, ARequestThatCannotBeHandledFailsAlone) {
    const std::string no_memory = R"(,"error":{"code":-32603,"message":"not enough memory for the request"}})";
    struct Case {
        std::string line;
        std::optional<std::string> answer;
    } cases[] = {
        {tw::test::tool_call("2", "zeta"), R"({"jsonrpc":"2.0","id":2)" + no_memory},
        {R"({"jsonrpc":"2.0","id":"p","method":"ping"})", R"({"jsonrpc":"2.0","id":"p")" + no_memory},
        {R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":9}})", std::nullopt},
    };
    mcp::Server server(info(), sample_tools());
    Serving serving(server);
    auto& lines = *serving.lines;
    lines.handshake();
    // Lines are handled in order: once this is answered, the handshake's notification has been handled.
    lines.send(R"({"jsonrpc":"2.0","id":1,"method":"ping"})");
    EXPECT_EQ(lines.next(), R"({"jsonrpc":"2.0","id":1,"result":{}})");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        mcp::testing::fail_dispatches(1);
        lines.send(c.line);
        if (c.answer) {
            EXPECT_EQ(lines.next(), *c.answer);
        }
        lines.send(R"({"jsonrpc":"2.0","id":3,"method":"ping"})");
        EXPECT_EQ(lines.next(), R"({"jsonrpc":"2.0","id":3,"result":{}})");
    }
    const auto outcome = serving.finish();
    mcp::testing::fail_dispatches(0);
    EXPECT_TRUE(outcome.ok) << outcome.error;
    EXPECT_TRUE(outcome.drained);
    // Without the server's loop too.
    mcp::testing::fail_dispatches(1);
    EXPECT_EQ(call(server, R"({"jsonrpc":"2.0","id":4,"method":"ping"})"), R"({"jsonrpc":"2.0","id":4)" + no_memory);
    mcp::testing::fail_dispatches(0);
}

// A call whose work is dropped before it finishes (what it waits for lets its completion go, as one
// that finds no memory to be queued does) is answered -32603, and serving drains: no call is left in
// flight unanswered.
TEST(McpJsonRpcServe, ACallWhoseWorkIsDroppedIsAnswered) {
    auto tools = sample_tools();
    tools.push_back({"dropped", "D.", std::make_shared<const Json>(Json::object()),
                     [](std::optional<Json>) -> mcp::ToolWork {
                         auto drop = [](auto completion) { static_cast<void>(completion); };
                         auto never = boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void()>(
                             drop, boost::asio::use_awaitable);
                         co_await std::move(never);
                         co_return mcp::text_result("never");
                     }});
    mcp::Server server(info(), std::move(tools));
    Serving serving(server);
    auto& lines = *serving.lines;
    lines.handshake();
    lines.send(tw::test::tool_call("2", "dropped"));
    EXPECT_EQ(lines.next(), R"({"jsonrpc":"2.0","id":2,"error":{"code":-32603,"message":"not enough memory to finish the call"}})");
    lines.send(tw::test::tool_call("3", "zeta"));
    EXPECT_EQ(lines.next(), R"({"jsonrpc":"2.0","id":3,"result":{"content":[{"type":"text","text":"z"}],"isError":false}})");
    const auto outcome = serving.finish();
    EXPECT_TRUE(outcome.ok) << outcome.error;
    EXPECT_TRUE(outcome.drained);
}

TEST(McpJsonRpcServe, InputEndingBeforeTheHandshakeFails) {
    mcp::Server server(info(), sample_tools());
    Serving serving(server);
    serving.lines->send(R"({"jsonrpc":"2.0","id":1,"method":"ping"})");
    EXPECT_EQ(serving.lines->next(), R"({"jsonrpc":"2.0","id":1,"result":{}})");  // answered before initialize
    auto outcome = serving.finish();
    EXPECT_FALSE(outcome.ok);
    EXPECT_EQ(outcome.error, "ConnectionClosed(\"initialize request\")");
}

// The golden test: the whole initialize answer and tools/list output of tw_remote_mcp, byte for byte.
TEST(McpGolden, InitializeAndToolsList) {
    auto app = tw::remote::build_remote_server("http://127.0.0.1:9", "token", std::nullopt);
    ASSERT_EQ(app.tools.size(), 52u);
    mcp::Server server(tw::remote::server_info(), std::move(app.tools));
    ASSERT_EQ(server.tool_count(), 52u);
    const std::string dir = GOLDEN_DIR;
    std::string initialize = call(server, init_line("2025-06-18")) + "\n";
    std::string list = call(server, R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})") + "\n";
    if (std::getenv("TW_UPDATE_GOLDEN")) {
        std::ofstream(dir + "/initialize.jsonl", std::ios::binary) << initialize;
        std::ofstream(dir + "/tools_list.jsonl", std::ios::binary) << list;
    }
    EXPECT_EQ(initialize, read_file(dir + "/initialize.jsonl"));
    EXPECT_EQ(list, read_file(dir + "/tools_list.jsonl"));
    // The same bytes on a second request.
    EXPECT_EQ(call(server, R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})") + "\n", list);
}

// A cancelled call goes unanswered and its request to the proxy is abandoned: the proxy sees the
// connection close. The next call on the same lease is answered as usual.
TEST(McpJsonRpcServe, CancelledCallIsNotAnsweredAndItsTransferStops) {
    using tw::test::fake_http::FakeHttpServer;
    using tw::test::fake_http::HttpReply;
    using tw::test::fake_http::HttpRequest;
    std::atomic<int> commands{0};
    FakeHttpServer proxy([&](const HttpRequest&) {
        HttpReply reply{200, R"({"ok":true})"};
        reply.hold = commands++ == 0;  // the first command is never answered
        return reply;
    });
    auto app = tw::remote::build_remote_server(proxy.url(), "tok", std::string("L1"));
    mcp::Server server(tw::remote::server_info(), std::move(app.tools));
    Serving serving(server);
    auto& lines = *serving.lines;
    lines.handshake();
    lines.send(tw::test::tool_call(R"("held")", "home"));
    ASSERT_TRUE(proxy.wait_held(1));
    lines.send(tw::test::cancel_call(R"("held")"));
    EXPECT_TRUE(proxy.wait_closed_by_client(1));
    lines.send(tw::test::tool_call("3", "home"));
    EXPECT_EQ(lines.next(),
              R"({"jsonrpc":"2.0","id":3,"result":{"content":[{"type":"text","text":"{\n  \"ok\": true\n}"}],"isError":false}})");
    serving.finish();
    EXPECT_FALSE(lines.next(std::chrono::milliseconds(100)));  // nothing for the cancelled call
    EXPECT_EQ(proxy.requests().size(), 2u);
}
