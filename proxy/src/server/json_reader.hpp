// The JSON reader of the request bodies: a small recursive-descent reader made for the request
// records (server/extract.hpp). It reads the body in one pass, decodes the members a record
// knows, and only checks the members it does not know for being well-formed (iteratively, at any
// depth).
//
// What it reads: JSON text with white space (space, tab, line feed, carriage return) around every
// token; strings whose bytes are valid UTF-8 and whose escapes decode (surrogates must pair up,
// except in skipped members); numbers as integers when they have neither fraction nor exponent
// (unsigned, or signed when negative, -0 being the unsigned 0; beyond 64 bits they become
// floating point) and as floating point otherwise.
//
// Its texts follow the usual serde-style wording: "missing field `x`", "invalid type: null,
// expected a string", the path of the member first ("positionals[1]: ..."), then
// " at line L column C".
//
// Positions: the line is 1-based; the column counts the bytes of that line before the reported
// offset. For a problem found by looking at a byte (an unexpected character, trailing
// characters, the nesting limit) the offset is just past that byte, so the column is the byte's
// own 1-based column; for a value that was read and then refused (a wrong type or value) it is
// just past the value; for a missing or duplicated member or a short array form it is past the
// white space that follows the key, or past the closing bracket.
//
// Depth: arrays and objects that are read may nest `nesting_limit - 1` levels deep, the record
// itself counting as the first level; the next level is refused with "recursion limit exceeded".
// Skipped members are checked without recursion at any depth.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace tw::proxy {

class JsonReader {
public:
    static constexpr int nesting_limit = 128;

    // Syntax: the text is not well-formed JSON (400). Data: well-formed, wrong shape (422).
    enum class ErrorKind { Syntax, Data };

    struct Error {
        ErrorKind kind;
        std::string text;   // path, message and position
    };

    struct FieldSpec {
        std::string_view name;
        bool required;
    };

    // Decodes the value of the member with this index in the record's field list.
    using ReadField = std::function<bool(JsonReader&, std::size_t)>;

    explicit JsonReader(std::string_view text);
    ~JsonReader();
    JsonReader(const JsonReader&) = delete;
    JsonReader& operator=(const JsonReader&) = delete;

    // The first problem met; valid once a read returned false.
    const Error& error() const;

    // Reads a record from its object form or its array form (one element per member, in
    // declaration order). Unknown keys are skipped; a duplicated or missing member, a short array
    // and any other kind of value are refused by name.
    bool read_record(std::string_view record_name, std::span<const FieldSpec> fields, const ReadField& read_field);

    // After the record only white space may follow.
    bool expect_end();

    // Members by type: each reads the next value or refuses it by naming what it found.
    bool read_string(std::string& out);
    bool read_optional_string(std::optional<std::string>& out);
    bool read_optional_u64(std::optional<std::uint64_t>& out);
    bool read_string_list(std::vector<std::string>& out);
    // An object of any values; a key given twice keeps its later value.
    bool read_json_map(nlohmann::json& out);

private:
    class Cursor;
    std::unique_ptr<Cursor> cursor_;
};

}  // namespace tw::proxy
