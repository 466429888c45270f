// multipart/form-data bodies, read part by part as they arrive: a push parser that never holds
// more than the part headers and a boundary's length of content, and an asynchronous reader over
// a request body. A body that ends before the closing boundary is an error, never a short part.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "server/http.hpp"
#include "tw/result.hpp"

namespace tw::proxy::multipart {

// The one error text of a malformed body.
inline constexpr std::string_view parse_error_text = "Error parsing `multipart/form-data` request";
// What the framework answers when the content type gives no usable boundary.
inline constexpr std::string_view invalid_boundary_text = "Invalid `boundary` for `multipart/form-data` request";

// The boundary of a "multipart/form-data; boundary=..." content type, or nothing.
std::optional<std::string> boundary_from_content_type(std::string_view content_type);

struct PartHeaders {
    std::optional<std::string> name;       // the "name" parameter of Content-Disposition
    std::optional<std::string> filename;   // the "filename" parameter, taken literally
    std::optional<std::string> content_type;
};

class Parser {
public:
    enum class Event {
        need_more,    // feed more input (or call finish)
        part_start,   // headers() holds the new part's headers
        data,         // data() holds the next bytes of the current part
        part_end,
        done,         // the closing boundary was read; what follows is ignored
        error,
    };

    explicit Parser(std::string boundary);

    void feed(std::string_view bytes);
    void finish();   // no more input will come
    Event next();

    const PartHeaders& headers() const { return headers_; }
    std::string_view data() const { return data_; }   // valid until the next feed() or next()

    static constexpr std::size_t max_header_bytes = 16 * 1024;

private:
    enum class State { preamble, after_delimiter, headers, body, done, failed };

    std::string_view pending() const { return std::string_view(buffer_).substr(start_); }
    void consume(std::size_t count) { start_ += count; }
    Event fail();
    Event on_preamble();
    Event on_after_delimiter();
    Event on_headers();
    Event on_body();

    std::string delimiter_;   // CRLF "--" boundary
    std::string buffer_;
    std::size_t start_ = 0;
    bool finished_ = false;
    State state_ = State::preamble;
    PartHeaders headers_;
    std::string_view data_;
};

// Reads parts from a request body.
class Reader {
public:
    Reader(http::BodySource* body, std::string boundary);

    // The next part's headers (what is left of the current part is skipped), or nothing when
    // the body has ended with its closing boundary. The error is `parse_error_text`.
    boost::asio::awaitable<Result<std::optional<PartHeaders>, std::string>> next_part();
    // The next bytes of the current part; empty at the end of the part.
    boost::asio::awaitable<Result<std::string_view, std::string>> next_chunk();

private:
    boost::asio::awaitable<bool> read_more();

    http::BodySource* body_;
    Parser parser_;
    bool in_part_ = false;
    std::string chunk_;
    std::vector<char> read_buffer_;   // one read's bytes, before the parser takes them
};

}  // namespace tw::proxy::multipart
