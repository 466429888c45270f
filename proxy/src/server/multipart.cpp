/*
 * Reads multipart/form-data bodies as they stream in. boundary_from_content_type takes the
 * boundary out of a Content-Type value. Parser keeps one growing buffer with a read offset and
 * moves through preamble, after_delimiter, headers and body, going back to after_delimiter after
 * each part, until it reaches done or the sticky failed state. Callers alternate: feed() or
 * finish(), then next() until it answers need_more. Reader puts a request body under the parser:
 * next_part and next_chunk call next() and pull another read whenever the parser asks for more
 * input.
 */
#include "server/multipart.hpp"

#include <array>
#include <vector>

#include "tw/text.hpp"

namespace tw::proxy::multipart {
namespace {

// Limits the boundary, and so the delimiter, which is also the number of bytes the parser holds
// back between reads.
constexpr std::size_t max_boundary_bytes = 200;
// Blanks allowed between a delimiter and its CRLF; 65 or more fail even when the CRLF follows.
constexpr std::size_t max_padding_bytes = 64;

// Only spaces and tabs are trimmed; a value that is all blanks becomes empty.
std::string_view trim_ows(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

struct Parameter {
    std::string name;
    std::string value;
};

// `type; a=b; c="d"` -> the type, and the parameters in order. Quoted values may use backslash
// escapes when `escapes` is set (media types); otherwise they run to the next quote (file names
// from browsers hold literal backslashes).
std::optional<std::pair<std::string, std::vector<Parameter>>> parse_header_value(std::string_view text, bool escapes) {
    // Example: `form-data; name="a"; filename=b.txt` gives the type "form-data" and the parameters
    // name=a, filename=b.txt. Without a semicolon the whole trimmed text is the type and there are
    // no parameters.
    auto semicolon = text.find(';');
    std::string type(trim_ows(text.substr(0, semicolon)));
    std::vector<Parameter> parameters;
    std::size_t at = semicolon == std::string_view::npos ? text.size() : semicolon + 1;
    while (at < text.size()) {
        while (at < text.size() && (text[at] == ' ' || text[at] == '\t' || text[at] == ';')) ++at;
        if (at >= text.size()) break;
        auto equals = text.find('=', at);
        // A parameter without '=' makes the whole value refused, not just that item.
        if (equals == std::string_view::npos) return std::nullopt;
        Parameter parameter;
        parameter.name = std::string(trim_ows(text.substr(at, equals - at)));
        at = equals + 1;
        while (at < text.size() && (text[at] == ' ' || text[at] == '\t')) ++at;
        if (at < text.size() && text[at] == '"') {
            ++at;
            bool closed = false;
            while (at < text.size()) {
                char c = text[at++];
                if (c == '"') {
                    closed = true;
                    break;
                }
                // A backslash that is the last byte is kept, and the quote is then left unclosed,
                // which is refused.
                if (escapes && c == '\\' && at < text.size()) c = text[at++];
                parameter.value += c;
            }
            if (!closed) return std::nullopt;
            // After the closing quote only blanks may come before the next ';', so `"a"x` is
            // refused.
            while (at < text.size() && text[at] != ';') {
                if (text[at] != ' ' && text[at] != '\t') return std::nullopt;
                ++at;
            }
        } else {
            auto end = text.find(';', at);
            // When there is no further ';', npos as the count takes the rest of the text.
            parameter.value = std::string(trim_ows(text.substr(at, end == std::string_view::npos ? end : end - at)));
            at = end == std::string_view::npos ? text.size() : end;
        }
        parameters.push_back(std::move(parameter));
    }
    return std::make_pair(std::move(type), std::move(parameters));
}

// Names match without regard to ASCII case, and the first of several equal names wins.
const std::string* find_parameter(const std::vector<Parameter>& parameters, std::string_view name) {
    for (const auto& parameter : parameters)
        if (iequals_ascii(parameter.name, name)) return &parameter.value;
    return nullptr;
}

// One header block, without its final empty line. False when a line is malformed.
bool parse_part_headers(std::string_view block, PartHeaders& headers) {
    // Reset first so that nothing from the previous part carries over to this one.
    headers = PartHeaders{};
    while (!block.empty()) {
        auto line_end = block.find("\r\n");
        std::string_view line = block.substr(0, line_end);
        // A last line with no CRLF is taken whole.
        block = line_end == std::string_view::npos ? std::string_view() : block.substr(line_end + 2);
        auto colon = line.find(':');
        // A line with no colon or an empty name fails the whole block.
        if (colon == std::string_view::npos || colon == 0) return false;
        std::string_view name = line.substr(0, colon);
        // A blank inside the name, as in "Content-Type :", is refused.
        if (name.find_first_of(" \t") != std::string_view::npos) return false;
        std::string_view value = trim_ows(line.substr(colon + 1));
        if (iequals_ascii(name, "content-disposition")) {
            auto parsed = parse_header_value(value, false);
            if (!parsed) return false;
            if (auto* field = find_parameter(parsed->second, "name")) headers.name = *field;
            if (auto* file = find_parameter(parsed->second, "filename")) headers.filename = *file;
        } else if (iequals_ascii(name, "content-type")) {
            // The media type is kept as the trimmed raw text, unparsed; headers other than these
            // two are ignored.
            headers.content_type = std::string(value);
        }
    }
    return true;
}

}  // namespace

std::optional<std::string> boundary_from_content_type(std::string_view content_type) {
    if (!http::is_header_text(content_type)) return std::nullopt;
    auto parsed = parse_header_value(content_type, true);
    // The type compares without regard to case, and here quoted values honour backslash escapes.
    if (!parsed || !iequals_ascii(parsed->first, "multipart/form-data")) return std::nullopt;
    const std::string* boundary = find_parameter(parsed->second, "boundary");
    // Example: boundary "xyz" passes; an empty boundary or one longer than 200 bytes gives
    // nothing.
    if (!boundary || boundary->empty() || boundary->size() > max_boundary_bytes) return std::nullopt;
    return *boundary;
}

// For boundary "xyz" the delimiter is "\r\n--xyz", 7 bytes.
Parser::Parser(std::string boundary) : delimiter_("\r\n--" + boundary) {
    buffer_ = "\r\n";  // so that a boundary at the very start looks like every other one
}

void Parser::feed(std::string_view bytes) {
    // Appending can move the buffer, so the old data view is dropped, and the consumed prefix is
    // erased only here.
    data_ = {};
    if (start_ > 0) {
        buffer_.erase(0, start_);
        start_ = 0;
    }
    buffer_.append(bytes);
}

void Parser::finish() { finished_ = true; }

// Once failed, next() always answers error, and the buffer is released.
Parser::Event Parser::fail() {
    state_ = State::failed;
    buffer_.clear();
    start_ = 0;
    return Event::error;
}

Parser::Event Parser::next() {
    data_ = {};
    while (true) {
        Event event = Event::need_more;
        State before = state_;
        switch (state_) {
            case State::preamble: event = on_preamble(); break;
            case State::after_delimiter: event = on_after_delimiter(); break;
            case State::headers: event = on_headers(); break;
            case State::body: event = on_body(); break;
            case State::done: return Event::done;
            case State::failed: return Event::error;
        }
        // A state change without an event to report goes straight on with the new state.
        if (event == Event::need_more && state_ != before) continue;
        return event;
    }
}

Parser::Event Parser::on_preamble() {
    // With no delimiter yet, the last delimiter.size()-1 bytes are kept, because a delimiter may
    // span two feeds; for "xyz" that is 6 bytes.
    auto at = pending().find(delimiter_);
    if (at == std::string_view::npos) {
        // Input that ends without any delimiter, an empty body included, is an error.
        if (finished_) return fail();
        std::size_t keep = delimiter_.size() - 1;
        if (pending().size() > keep) consume(pending().size() - keep);
        return Event::need_more;
    }
    consume(at + delimiter_.size());
    state_ = State::after_delimiter;
    return Event::need_more;
}

Parser::Event Parser::on_after_delimiter() {
    std::string_view rest = pending();
    // "--" right after a delimiter closes the body; whatever follows is never looked at.
    if (rest.starts_with("--")) {
        state_ = State::done;
        buffer_.clear();
        start_ = 0;
        return Event::done;
    }
    std::size_t padding = 0;
    while (padding < rest.size() && (rest[padding] == ' ' || rest[padding] == '\t')) ++padding;
    if (padding > max_padding_bytes) return fail();
    // Both CRLF bytes must be present before the line can be judged.
    if (rest.size() < padding + 2) return finished_ ? fail() : Event::need_more;
    if (rest.substr(padding, 2) != "\r\n") return fail();
    consume(padding + 2);
    state_ = State::headers;
    return Event::need_more;
}

Parser::Event Parser::on_headers() {
    std::string_view rest = pending();
    if (rest.size() < 2) return finished_ ? fail() : Event::need_more;
    // A blank line right away means a part with no headers: block_end is 0 and only its 2 bytes
    // are consumed.
    std::size_t block_end = rest.starts_with("\r\n") ? 0 : rest.find("\r\n\r\n");
    if (block_end == std::string_view::npos) {
        // Without a terminator within 16 KiB, or before the input ends, the headers fail.
        if (rest.size() > max_header_bytes || finished_) return fail();
        return Event::need_more;
    }
    if (block_end > max_header_bytes) return fail();
    if (!parse_part_headers(rest.substr(0, block_end), headers_)) return fail();
    consume(block_end == 0 ? 2 : block_end + 4);
    state_ = State::body;
    return Event::part_start;
}

Parser::Event Parser::on_body() {
    std::string_view rest = pending();
    auto at = rest.find(delimiter_);
    // A delimiter at offset 0 ends the part; its leading CRLF belongs to the delimiter, not to the
    // part's data.
    if (at == 0) {
        consume(delimiter_.size());
        state_ = State::after_delimiter;
        return Event::part_end;
    }
    std::size_t available;
    if (at != std::string_view::npos) {
        available = at;
    } else {
        if (finished_) return fail();
        // Example: a 7-byte delimiter with 10 bytes pending and no match yields 4 bytes of data;
        // with 6 bytes or fewer it waits for more.
        std::size_t keep = delimiter_.size() - 1;  // may be the start of a delimiter
        if (rest.size() <= keep) return Event::need_more;
        available = rest.size() - keep;
    }
    // consume only moves the offset, so this view into the buffer lasts until the next feed().
    data_ = rest.substr(0, available);
    consume(available);
    return Event::data;
}

Reader::Reader(http::BodySource* body, std::string boundary) : body_(body), parser_(std::move(boundary)) {}

namespace {
constexpr std::size_t read_size = 64 * 1024;
}

// g++ 12 pairs Asio's frame allocation (aligned_alloc) with the frame's operator delete (which frees
// with free) once it inlines this coroutine's start, and warns of a mismatch that is not there:
// GCC bug 109224 (-Wmismatched-new-delete false positive for coroutine frames).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
boost::asio::awaitable<bool> Reader::read_more() {
    // With no body source the input is empty, so the parser then fails in the preamble.
    if (!body_) {
        parser_.finish();
        co_return true;
    }
    read_buffer_.resize(read_size);
    auto got = co_await body_->read_some(read_buffer_);
    if (!got) co_return false;
    // A zero-byte read is the end of the body; a failed read becomes the parse error at the
    // caller.
    if (*got == 0)
        parser_.finish();
    else
        parser_.feed(std::string_view(read_buffer_.data(), *got));
    co_return true;
}
#pragma GCC diagnostic pop

boost::asio::awaitable<Result<std::optional<PartHeaders>, std::string>> Reader::next_part() {
    while (true) {
        auto event = parser_.next();
        switch (event) {
            case Parser::Event::part_start:
                in_part_ = true;
                co_return std::optional<PartHeaders>(parser_.headers());
            case Parser::Event::done:
                in_part_ = false;
                co_return std::optional<PartHeaders>();
            case Parser::Event::error:
                co_return err(std::string(parse_error_text));
            case Parser::Event::data:
            case Parser::Event::part_end:
                // Data left in a part the caller did not read is thrown away here.
                continue;  // the rest of a part nobody asked for
            case Parser::Event::need_more:
                if (!co_await read_more()) co_return err(std::string(parse_error_text));
                continue;
        }
    }
}

boost::asio::awaitable<Result<std::string_view, std::string>> Reader::next_chunk() {
    // Before the first part, or once a part has ended, the answer is empty, just as at the end of
    // a part.
    if (!in_part_) co_return std::string_view();
    while (true) {
        auto event = parser_.next();
        switch (event) {
            case Parser::Event::data:
                co_return parser_.data();
            case Parser::Event::part_end:
                in_part_ = false;
                co_return std::string_view();
            case Parser::Event::need_more:
                if (!co_await read_more()) co_return err(std::string(parse_error_text));
                continue;
            // Any other event, error included, is reported as the one parse error text.
            default:
                co_return err(std::string(parse_error_text));
        }
    }
}

}  // namespace tw::proxy::multipart
