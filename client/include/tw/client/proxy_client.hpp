// ProxyClient: the HTTP client of tw_proxy's API, on libcurl.
//
// Every operation sends exactly one request and blocks until the reply is read whole; callers run
// operations on worker threads. One ProxyClient may be used from several threads at once: it keeps a
// small pool of libcurl handles (and with them their connections) behind a mutex.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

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

// Header name (lower case) and value, in sending order.
using Headers = std::vector<std::pair<std::string, std::string>>;

// Set from any thread to stop a request in progress: its transfer is aborted (the connection is
// closed) and the operation fails with "request cancelled". A request not yet sent is not sent.
using CancelFlag = std::atomic<bool>;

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
    Transport transport;             // empty: libcurl; set: every checked request goes to it instead
};

class ProxyClient {
public:
    // Removes every trailing "/" from the address. Accepts any texts: problems surface at the first
    // request. Throws std::runtime_error("failed to build HTTP client") only when libcurl cannot start.
    ProxyClient(std::string base_url, std::string token, std::string agent_id,
                std::optional<std::string> lease_id, HttpSettings settings = {});
    ~ProxyClient();
    ProxyClient(const ProxyClient&) = delete;
    ProxyClient& operator=(const ProxyClient&) = delete;
    ProxyClient(ProxyClient&&) noexcept;
    ProxyClient& operator=(ProxyClient&&) noexcept;

    const std::string& base_url() const { return base_url_; }
    const std::string& token() const { return token_; }
    const std::string& agent_id() const { return agent_id_; }
    const std::optional<std::string>& lease_id() const { return lease_id_; }

    ClientResult<Headers> build_auth_headers() const;
    ClientResult<Headers> build_agent_headers() const;
    ClientResult<Headers> build_lease_headers() const;

    // Each operation may be given a cancel flag that stops it while it runs.
    ClientResult<Json> list_leases(const CancelFlag* cancel = nullptr) const;  // GET /api/lease
    ClientResult<Json> release_lease(std::string_view lease_id,
                                     const CancelFlag* cancel = nullptr) const;  // DELETE /api/lease/{id}
    ClientResult<Json> allocate_lease(std::string_view platform,
                                      const CancelFlag* cancel = nullptr) const;  // POST /api/lease
    ClientResult<Json> send_command(std::string_view command, const std::vector<std::string>& positionals,
                                    const Json& flags, const CancelFlag* cancel = nullptr) const;  // POST /api/command
    ClientResult<Json> get_devices(const CancelFlag* cancel = nullptr) const;  // GET /api/devices
    // POST /api/screenshot, raw bytes
    ClientResult<std::string> fetch_screenshot(const CancelFlag* cancel = nullptr) const;
    ClientResult<Json> upload_file(const std::string& path,
                                   const CancelFlag* cancel = nullptr) const;  // POST /api/upload, multipart "file"

    struct Pool;  // libcurl handles, shared by the copies of one client's work

private:
    std::string base_url_;
    std::string token_;
    std::string agent_id_;
    std::optional<std::string> lease_id_;
    HttpSettings settings_;
    std::unique_ptr<Pool> pool_;
};

// Decodes a reply body read as JSON; "error decoding response body" when it is not JSON or nests
// arrays and objects deeper than tw::json::max_depth.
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
