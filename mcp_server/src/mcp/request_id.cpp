/*
 * Finds the top-level "id" of a JSON line without building the line: RequestIdReader feeds each
 * piece to a Boost.JSON push parser, whose IdHandler follows the nesting depth and keeps only the
 * value that follows a top-level "id" key. read() passes pieces with more input expected, end()
 * closes the text and takes the id, and read_request_id does both for a line held whole. Running
 * out of memory or meeting bad JSON stops further reading, but an id already seen is still
 * reported.
 */
#include "mcp/request_id.hpp"

#include <algorithm>
#include <cstdint>
#include <new>
#include <optional>
#include <string>

#include <boost/json/basic_parser_impl.hpp>

#include "tw/json.hpp"

namespace mcp {
namespace {

namespace json = boost::json;
using OrderedJson = nlohmann::ordered_json;

// Keeps the depth and the top-level id from the parser's events; ignores everything else.
class IdHandler {
public:
    // The size limits are as high as they go, so the parser never rejects a long string, key or
    // container; only nesting is bounded, through options().
    static constexpr std::size_t max_array_size = static_cast<std::size_t>(-1);
    static constexpr std::size_t max_object_size = static_cast<std::size_t>(-1);
    static constexpr std::size_t max_string_size = static_cast<std::size_t>(-1);
    static constexpr std::size_t max_key_size = static_cast<std::size_t>(-1);

    bool on_document_begin(json::error_code&) { return true; }
    bool on_document_end(json::error_code&) { return true; }
    bool on_array_begin(json::error_code&) { return open(false); }
    bool on_array_end(std::size_t, json::error_code&) { return close(); }
    bool on_object_begin(json::error_code&) { return open(true); }
    bool on_object_end(std::size_t, json::error_code&) { return close(); }
    bool on_string_part(json::string_view text, std::size_t, json::error_code&) {
        if (id_follows_) {
            id_follows_ = false;
            // The first part of the id's string starts the text; later parts append to it until
            // on_string completes it.
            id_text_.emplace();
        }
        if (id_text_) append_id_text(text);
        return true;
    }
    bool on_string(json::string_view text, std::size_t size, json::error_code& error) {
        on_string_part(text, size, error);
        if (id_text_) set_id([&] { return OrderedJson(std::move(*id_text_)); });
        id_text_.reset();
        return true;
    }
    bool on_key_part(json::string_view text, std::size_t, json::error_code&) {
        // Keeps at most the first three bytes of a top-level key, which is enough to tell "id"
        // apart. For example, "identity" sent as "ide" then "ntity" keeps "ide" and never matches.
        if (top_level_member()) key_ += std::string_view(text).substr(0, 3 - std::min<std::size_t>(key_.size(), 3));
        return true;
    }
    bool on_key(json::string_view text, std::size_t size, json::error_code& error) {
        on_key_part(text, size, error);
        // Each top-level "id" key re-arms the capture, so with duplicate keys the last value wins.
        if (top_level_member()) id_follows_ = key_ == "id";
        key_.clear();
        return true;
    }
    bool on_number_part(json::string_view, json::error_code&) { return true; }
    bool on_int64(std::int64_t value, json::string_view, json::error_code&) { return number(value); }
    bool on_uint64(std::uint64_t value, json::string_view, json::error_code&) { return number(value); }
    bool on_double(double, json::string_view, json::error_code&) { return other_value(); }
    bool on_bool(bool, json::error_code&) { return other_value(); }
    bool on_null(json::error_code&) { return other_value(); }
    bool on_comment_part(json::string_view, json::error_code&) { return true; }
    bool on_comment(json::string_view, json::error_code&) { return true; }

    OrderedJson take_id() { return std::move(id_); }

private:
    // Depth is raised after the opening brace, so the top object's own keys are read at depth 1; a
    // nested key such as in {"a":{"id":1}} is at depth 2 and is ignored.
    bool top_level_member() const { return depth_ == 1 && top_is_object_; }

    bool open(bool object) {
        // Depth 0 means this container is the whole text. An array or object given as the id's
        // value makes the id null through other_value.
        if (depth_ == 0) top_is_object_ = object;
        other_value();
        ++depth_;
        return true;
    }
    bool close() {
        --depth_;
        return true;
    }
    template <class Number>
    bool number(Number value) {
        if (id_follows_) set_id([&] { return OrderedJson(value); });
        id_follows_ = false;
        return true;
    }
    // A value that is no id (a JSON-RPC id is a string or an integer): after "id", the id is null.
    bool other_value() {
        if (id_follows_) id_ = nullptr;
        id_follows_ = false;
        return true;
    }
    // Without the memory for the id, it stays unknown: null.
    template <class Make>
    void set_id(Make make) {
        try {
            id_ = make();
        } catch (const std::bad_alloc&) {
            id_ = nullptr;
        }
    }
    void append_id_text(std::string_view text) {
        try {
            *id_text_ += text;
        } catch (const std::bad_alloc&) {
            id_text_.reset();
            id_ = nullptr;
        }
    }

    std::size_t depth_ = 0;
    bool top_is_object_ = false;
    std::string key_;                       // the first bytes of the top-level key being read
    bool id_follows_ = false;               // the next value is that of a top-level "id"
    std::optional<std::string> id_text_;    // the string id being read
    OrderedJson id_;
};

// The depth bound limits the memory the parser's stack can take for deeply nested lines.
json::parse_options options() {
    json::parse_options options;
    options.max_depth = tw::json::max_depth;
    return options;
}

}  // namespace

struct RequestIdReader::Parser : json::basic_parser<IdHandler> {
    Parser() : json::basic_parser<IdHandler>(options()) {}
};

RequestIdReader::RequestIdReader() {
    try {
        parser_ = std::make_unique<Parser>();
    } catch (const std::bad_alloc&) {
        failed_ = true;
    }
}

RequestIdReader::~RequestIdReader() = default;

void RequestIdReader::read(std::string_view piece) {
    if (failed_ || piece.empty()) return;
    json::error_code error;
    try {
        // more=true lets a later piece continue the text. If fewer bytes are taken than given, the
        // parser has stopped, for example at text after the JSON value.
        const std::size_t taken = parser_->write_some(true, piece.data(), piece.size(), error);
        if (error || taken < piece.size()) failed_ = true;  // not JSON, or more after the JSON text
    } catch (const std::bad_alloc&) {
        failed_ = true;
    }
}

IdReading RequestIdReader::end() {
    IdReading reading;
    // With no parser, the default reading stands: not JSON, id null.
    if (!parser_) return reading;
    if (!failed_) {
        json::error_code error;
        try {
            // more=false ends the input; done() is true only when one complete JSON text was
            // parsed.
            parser_->write_some(false, "", 0, error);
            reading.is_json = !error && parser_->done();
        } catch (const std::bad_alloc&) {
        }
    }
    // The id is taken even after a failure, so an id seen before bad input is still returned.
    reading.id = parser_->handler().take_id();
    return reading;
}

IdReading read_request_id(std::string_view line) {
    RequestIdReader reader;
    reader.read(line);
    return reader.end();
}

}  // namespace mcp
