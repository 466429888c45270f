// Fuzzes how the proxy client reads a reply (status and body) and how the tools show it.
//
// Checked: a JSON operation succeeds exactly when the status is 2xx and the body is JSON, and then
// gives the body's value; a body that is not JSON is "error decoding response body" whatever the
// status; any other status gives the operation's status text with the body written again compactly;
// the screenshot gives 2xx bodies byte for byte and other bodies as text. Every error text is one
// line of valid UTF-8, and the pretty reply of a value reads back as the same value.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <optional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "fuzz_require.hpp"
#include "tools/remote_server.hpp"
#include "tw/client/proxy_client.hpp"
#include "tw/json.hpp"
#include "tw/log.hpp"
#include "tw/text.hpp"

namespace {

using Json = nlohmann::json;
using tw::client::ClientResult;
using tw::client::IncomingReply;
using tw::client::ProxyClient;
using tw::fuzz::require;

// The reply that the stand-in transport gives to the next request.
IncomingReply next_reply;

// Runs one operation to its end on a loop kept for the whole run.
template <class T>
ClientResult<T> run(tw::client::Pending<T> operation) {
    static boost::asio::io_context loop(1);
    std::optional<ClientResult<T>> result;
    loop.restart();
    boost::asio::co_spawn(
        loop, [&]() -> boost::asio::awaitable<void> { result.emplace(co_await std::move(operation)); },
        [](std::exception_ptr failure) {
            if (failure) std::rethrow_exception(failure);
        });
    loop.run();
    return std::move(*result);
}

const ProxyClient& client() {
    static const ProxyClient built = [] {
        tw::log::init_with("off", false);
        tw::client::HttpSettings http;
        http.transport = [](const tw::client::OutgoingRequest&) -> ClientResult<IncomingReply> { return next_reply; };
        return ProxyClient("http://proxy.test", "tok", "mcp-server", std::string("lease-1"), http);
    }();
    return built;
}

bool is_success(long status) { return status >= 200 && status <= 299; }

void check_error_text(const std::string& text) {
    require(tw::is_valid_utf8(text));
    require(text.find('\n') == std::string::npos);
}

void check_status_prefix(const std::string& text, std::string_view operation, long status) {
    std::string prefix = std::string(operation) + " failed (HTTP " + tw::client::status_line(static_cast<int>(status)) + "): ";
    require(text.starts_with(prefix));
    require(tw::client::status_line(static_cast<int>(status)).starts_with(std::to_string(status) + " "));
}

void check_json_operation(const ClientResult<Json>& result, std::string_view operation) {
    const std::string& body = next_reply.body;
    // Whether the body is JSON is the one reader's answer (fuzz_json_reader checks that reader against
    // another): nlohmann's own would also pass a body cut short by a NUL byte or one after a byte order
    // mark, and any depth.
    auto read = tw::json::parse(body);
    if (!read) {
        require(!result && result.error().text() == "error decoding response body");
        return;
    }
    const Json& expected = *read;
    if (is_success(next_reply.status)) {
        require(result && *result == expected);
        std::string pretty = tw::remote::pretty_reply(*result);
        require(tw::is_valid_utf8(pretty));
        require(Json::parse(pretty) == expected);
        return;
    }
    require(!result);
    const std::string& text = result.error().text();
    check_error_text(text);
    check_status_prefix(text, operation, next_reply.status);
    require(Json::parse(text.substr(text.find("): ") + 3)) == expected);
    require(result.error().status == next_reply.status);
}

void check_screenshot(const ClientResult<std::string>& result) {
    if (is_success(next_reply.status)) {
        require(result && *result == next_reply.body);
        return;
    }
    require(!result);
    require(tw::is_valid_utf8(result.error().text()));  // the body as text: it may hold line feeds
    check_status_prefix(result.error().text(), "screenshot", next_reply.status);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    (void)client();
    return 0;
}

// Input: one byte for the operation, two for the status (100-999), then the body.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 3) return 0;
    next_reply.status = 100 + (data[1] << 8 | data[2]) % 900;
    next_reply.body.assign(reinterpret_cast<const char*>(data + 3), size - 3);
    const ProxyClient& proxy = client();
    switch (data[0] % 6) {
        case 0: check_json_operation(run(proxy.list_leases()), "list leases"); break;
        case 1: check_json_operation(run(proxy.release_lease("lease-1")), "release lease"); break;
        case 2: check_json_operation(run(proxy.allocate_lease("ios")), "allocate lease"); break;
        case 3: check_json_operation(run(proxy.send_command("home", {}, Json::object())), "command"); break;
        case 4: check_json_operation(run(proxy.get_devices()), "devices request"); break;
        case 5: check_screenshot(run(proxy.fetch_screenshot())); break;
    }
    return 0;
}
