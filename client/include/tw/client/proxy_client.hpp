// ProxyClient: the HTTP client of tw_proxy's API, on libcurl.
//
// Every operation sends exactly one request and yields once the reply is read whole. Operations are
// coroutines: their transfers are driven by the io_context they run on (libcurl's multi interface,
// one per io_context), so a waiting operation costs its coroutine frame, not a thread. Cancelling the
// awaiting coroutine ends its transfer at once; a request not yet sent is never sent. One ProxyClient
// may serve several operations at once.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "tw/result.hpp"

namespace tw::client {

using Json = nlohmann::json;  // objects hold their keys in byte order

// The failure of one operation. `message` is the display text that the MCP tools pass on.
struct ClientError {
    std::string message;
    int status = 0;           // the HTTP status when the proxy answered outside 200-299, else 0
    std::string proxy_code;   // the proxy's error code word ("lease_not_found") when its error body had one

    const std::string& text() const { return message; }
};

template <class T>
using ClientResult = tw::Result<T, ClientError>;

// An operation under way.
template <class T>
using Pending = boost::asio::awaitable<ClientResult<T>>;

// Header name (lower case) and value, in sending order.
using Headers = std::vector<std::pair<std::string, std::string>>;

// Where a coroutine that sends requests best runs: the strand of one of the io_context's transfer
// lanes, a different one on each call. Its requests then go through that lane, and their replies come
// back without passing between threads. Coroutines on other executors work too.
boost::asio::any_io_executor transfer_executor(boost::asio::io_context& context);

// One request as the client would send it, for a transport that answers in place of the network.
struct OutgoingRequest {
    std::string_view method;  // "GET", "POST" or "DELETE"
    const std::string& url;
    const Headers& headers;
    std::string_view body;    // the JSON text, or the file's bytes of an upload; empty without a body
};

// A reply as read from the network: the status and the whole body.
struct IncomingReply {
    long status = 0;
    std::string body;
};

// Answers requests in process (tests and fuzzers); its error stands for a failed exchange.
using Transport = std::function<ClientResult<IncomingReply>(const OutgoingRequest&)>;

// Settings of the HTTP side that are not part of the client's identity.
struct HttpSettings {
    long connect_timeout_secs = 30;  // so a dead proxy cannot hang every call; no total time-out
    bool fresh_connections = false;  // every request on a connection of its own, closed after it
    Transport transport;             // empty: libcurl; set: every checked request goes to it instead
    // Certificate authorities (PEM) trusted in place of the built-in roots, for tests with a TLS server
    // of their own. The program never sets it: no option or variable reaches it.
    std::string test_roots;
};

class ProxyClient {
public:
    // Removes every trailing "/" from the address. Accepts any texts: problems surface at the first
    // request. Throws std::runtime_error("failed to build HTTP client") only when libcurl cannot start.
    ProxyClient(std::string base_url, std::string token, std::string agent_id,
                std::optional<std::string> lease_id, HttpSettings settings = {});

    const std::string& base_url() const { return base_url_; }
    const std::string& token() const { return token_; }
    const std::string& agent_id() const { return agent_id_; }
    const std::optional<std::string>& lease_id() const { return lease_id_; }

    ClientResult<Headers> build_auth_headers() const;
    ClientResult<Headers> build_agent_headers() const;
    ClientResult<Headers> build_lease_headers() const;

    // The operations. The client must outlive the operations it started.
    Pending<Json> list_leases() const;                              // GET /api/lease
    Pending<Json> release_lease(std::string lease_id) const;        // DELETE /api/lease/{id}
    Pending<Json> allocate_lease(std::string platform) const;       // POST /api/lease
    Pending<Json> send_command(std::string command, std::vector<std::string> positionals,
                               Json flags) const;                   // POST /api/command
    Pending<Json> get_devices() const;                              // GET /api/devices
    Pending<std::string> fetch_screenshot() const;                  // POST /api/screenshot, raw bytes
    // POST /api/upload, multipart "file": a regular file read whole. What is not one (a FIFO, a device,
    // a socket) is refused as "<path> is not a regular file", a folder as "Is a directory (os error 21)".
    Pending<Json> upload_file(std::string path) const;

private:
    std::string base_url_;
    std::string token_;
    std::string agent_id_;
    std::optional<std::string> lease_id_;
    HttpSettings settings_;
};

// The public root certificates (PEM, the Mozilla set) that servers are verified against; built into
// the program, so that no certificate store of the system is consulted.
std::string_view builtin_root_certificates();

// Decodes a reply body read as JSON; "error decoding response body" when it is not JSON, nests
// arrays and objects deeper than tw::json::max_depth, or its tree does not fit in memory.
ClientResult<Json> decode_reply_body(std::string_view body);

// Request bodies, compact JSON (exposed for tests).
std::string encode_lease_request(std::string_view agent_id, std::string_view platform);
std::string encode_command_request(std::string_view command, const std::vector<std::string>& positionals,
                                   const Json& flags);

// "404 Not Found"; a code without a standard phrase gets "<unknown status code>".
std::string status_line(int status);

// Whether a header value may be sent: no byte below 0x20 other than tab, and no 0x7F.
bool is_valid_header_value(std::string_view value);

// Percent-encodes everything but the unreserved characters (one path segment).
std::string percent_encode_segment(std::string_view text);

// The address without user information, query or fragment, for logs.
std::string redact_url(std::string_view url);

// The last path component, or "app" when there is none or it is not valid UTF-8.
std::string upload_file_name(std::string_view path);

}  // namespace tw::client
