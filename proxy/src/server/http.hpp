// What a handler sees of one HTTP request, and what it gives back. No Beast types here:
// handlers stay cheap to compile and easy to test without a socket.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "tw/result.hpp"

namespace tw::proxy::http {

struct Header {
    std::string name;
    std::string value;
};

// The header text rule: a value counts only when every byte is a tab or lies in 0x20..0x7E.
bool is_header_text(std::string_view value);

struct TargetParts {
    std::string path;    // raw, not percent-decoded
    std::string query;   // after the first '?', possibly empty
};

// The path and query of a request target. The origin form ("/health?x=1") splits at the first
// "?"; the absolute form ("http://host/health?x=1") gives its path ("/" when it has none) and
// query. Any other target is taken whole as the path, so it matches no route.
TargetParts split_target(std::string_view target);

class UpgradeContext;  // server/upgrade.hpp: the connection, for WebSocket routes

struct Response {
    unsigned status = 200;
    std::vector<Header> headers;
    std::string body;
    // Set by WebSocket routes on a 101: takes the connection over once the handler returns.
    std::function<boost::asio::awaitable<void>(UpgradeContext&)> upgrade;

    static Response text(unsigned status, std::string body);   // text/plain; charset=utf-8
    static Response empty(unsigned status);
    void set_header(std::string name, std::string value);
};

struct BodyError {
    bool too_large = false;    // over the body limit of the route's group
    std::string message;       // the transport's description otherwise
};

// The request body, read only when a handler asks for it.
class BodySource {
public:
    virtual ~BodySource() = default;
    // Reads the next bytes into `buffer`; 0 at the end of the body.
    virtual boost::asio::awaitable<Result<std::size_t, BodyError>> read_some(std::span<char> buffer) = 0;
    // The size the client announced (Content-Length), when it did.
    virtual std::optional<std::uint64_t> expected_size() const { return std::nullopt; }
};

class Request {
public:
    std::string method;    // "GET", "POST", ...
    unsigned version = 11; // 11 for HTTP/1.1, 10 for HTTP/1.0
    std::string target;    // as sent: path and query
    std::string path;      // raw, not percent-decoded
    std::string query;     // after the first '?', possibly empty
    std::vector<Header> headers;                                  // in arrival order
    std::vector<std::pair<std::string, std::string>> path_params; // percent-decoded
    std::size_t body_limit = 0;   // set by the route table for the matched group
    BodySource* body = nullptr;   // set by the server; null in tests without a body

    // The first header of that name (any letter case), whatever its bytes.
    std::optional<std::string_view> header(std::string_view name) const;
    // The first header of that name, only when it keeps the header text rule.
    std::optional<std::string_view> text_header(std::string_view name) const;
    // A path parameter by name ("" when absent).
    std::string_view param(std::string_view name) const;

    // The whole body, up to the body limit; a framework reply (413, 400) when that fails.
    boost::asio::awaitable<Result<std::string, Response>> read_body();
    // The whole body of a JSON route: 415 unless the content type is JSON, then as read_body.
    boost::asio::awaitable<Result<std::string, Response>> read_json_body();
};

}  // namespace tw::proxy::http
