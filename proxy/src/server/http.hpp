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

// The bytes of a request body, in one block that grows as they arrive. It grows with realloc, which
// moves a large block by remapping its pages: the bytes that have arrived are not copied again, and
// no page is touched twice (a std::string would copy them into fresh pages at every step).
class BodyBytes {
public:
    BodyBytes() = default;
    BodyBytes(BodyBytes&& other) noexcept;
    BodyBytes& operator=(BodyBytes&& other) noexcept;
    ~BodyBytes();

    std::string_view view() const { return {data_, size_}; }
    operator std::string_view() const { return view(); }
    std::size_t size() const { return size_; }
    std::size_t capacity() const { return capacity_; }

    // Room for `capacity` bytes (never less than those held). Throws std::bad_alloc when refused.
    void reserve(std::size_t capacity);
    // Adds the bytes. The room at least doubles when they do not fit, but grows past `ceiling`
    // only as far as the bytes need.
    void append(std::span<const char> bytes, std::size_t ceiling);

private:
    char* data_ = nullptr;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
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

    // The whole body, up to the body limit; a framework reply (413, 400) when that fails. Its room
    // grows with the bytes that arrive, never past the limit or the announced size.
    boost::asio::awaitable<Result<BodyBytes, Response>> read_body();
    // The whole body of a JSON route: 415 unless the content type is JSON, then as read_body.
    boost::asio::awaitable<Result<BodyBytes, Response>> read_json_body();
};

}  // namespace tw::proxy::http
