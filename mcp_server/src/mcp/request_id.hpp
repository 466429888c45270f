// The top-level id of a request line that is too large to build, read without building it: as the line
// goes by, a push parser (Boost.JSON's, which takes a line in pieces, so the line need not be held)
// reports its tokens, and only the nesting depth and the last top-level "id" are kept. Reading takes
// memory in proportion to the line's nesting, which the parser bounds as the JSON reader does.
#pragma once

#include <memory>
#include <string_view>

#include <nlohmann/json.hpp>

namespace mcp {

// What a line read without being built tells.
struct IdReading {
    bool is_json = false;       // the whole line is one JSON text
    nlohmann::ordered_json id;  // the top-level "id" when it is a string or an integer; else null
};

class RequestIdReader {
public:
    // Without the memory for the parser, it reads nothing and tells nothing (not JSON, id null).
    RequestIdReader();
    ~RequestIdReader();
    RequestIdReader(const RequestIdReader&) = delete;
    RequestIdReader& operator=(const RequestIdReader&) = delete;

    // Reads the next piece of the line (without its line feed).
    void read(std::string_view piece);
    // The line has ended: what it told. An id read before the line turned out not to be JSON counts.
    IdReading end();

private:
    struct Parser;
    std::unique_ptr<Parser> parser_;
    bool failed_ = false;  // the line is no JSON text, or could not be read on
};

// Reads a line held whole.
IdReading read_request_id(std::string_view line);

}  // namespace mcp
