// The shared engine of the parameter records: input schemas and decoding.
#include "params/field_table.hpp"

#include <charconv>
#include <cstdio>
#include <system_error>

namespace tw::params {

namespace {

constexpr std::string_view meta_schema_uri = "https://json-schema.org/draft/2020-12/schema";

std::string_view expected_text(FieldType type) {
    switch (type) {
        case FieldType::text:
        case FieldType::optional_text: return "a string";
        case FieldType::boolean: return "a boolean";
        case FieldType::u64: return "u64";
    }
    return "a string";
}

std::string invalid_type(const Json& value, FieldType type) {
    return "invalid type: " + describe_unexpected(value) + ", expected " + std::string(expected_text(type));
}

// Decodes one UTF-8 sequence from valid UTF-8 text.
char32_t next_code_point(std::string_view text, std::size_t& i) {
    auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    unsigned char lead = byte(i);
    if (lead < 0x80) {
        ++i;
        return lead;
    }
    int length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
    char32_t cp = lead & (length == 4 ? 0x07 : length == 3 ? 0x0F : 0x1F);
    for (int k = 1; k < length && i + k < text.size(); ++k) cp = (cp << 6) | (byte(i + k) & 0x3F);
    i += length;
    return cp;
}

struct Range {
    char32_t first, last;
};

bool in_ranges(char32_t cp, std::initializer_list<Range> ranges) {
    for (const auto& range : ranges) {
        if (cp >= range.first && cp <= range.last) return true;
    }
    return false;
}

// Combining (grapheme-extending) characters: the common blocks of Grapheme_Extend.
bool is_grapheme_extend(char32_t cp) {
    return in_ranges(cp, {{0x0300, 0x036F}, {0x0483, 0x0489}, {0x0591, 0x05BD}, {0x05BF, 0x05BF}, {0x05C1, 0x05C2},
                          {0x05C4, 0x05C5}, {0x05C7, 0x05C7}, {0x0610, 0x061A}, {0x064B, 0x065F}, {0x0670, 0x0670},
                          {0x06D6, 0x06DC}, {0x06DF, 0x06E4}, {0x06E7, 0x06E8}, {0x06EA, 0x06ED}, {0x0711, 0x0711},
                          {0x0730, 0x074A}, {0x07A6, 0x07B0}, {0x07EB, 0x07F3}, {0x0816, 0x082D}, {0x0859, 0x085B},
                          {0x08D3, 0x08E1}, {0x08E3, 0x0902}, {0x093A, 0x093A}, {0x093C, 0x093C}, {0x0941, 0x0948},
                          {0x094D, 0x094D}, {0x0951, 0x0957}, {0x0962, 0x0963}, {0x0981, 0x0981}, {0x09BC, 0x09BC},
                          {0x09C1, 0x09C4}, {0x09CD, 0x09CD}, {0x0E31, 0x0E31}, {0x0E34, 0x0E3A}, {0x0E47, 0x0E4E},
                          {0x0EB1, 0x0EB1}, {0x0EB4, 0x0EBC}, {0x0EC8, 0x0ECD}, {0x1AB0, 0x1AFF}, {0x1DC0, 0x1DFF},
                          {0x200C, 0x200C}, {0x20D0, 0x20F0}, {0x302A, 0x302F}, {0x3099, 0x309A}, {0xFE00, 0xFE0F},
                          {0xFE20, 0xFE2F}, {0xFF9E, 0xFF9F}, {0x1F3FB, 0x1F3FF}, {0xE0020, 0xE007F},
                          {0xE0100, 0xE01EF}});
}

// Characters that are not printable: controls, format characters, separators other than the blank,
// private use and non-characters.
bool is_non_printable(char32_t cp) {
    if (cp < 0x20 || (cp >= 0x7F && cp < 0xA0)) return true;
    return in_ranges(cp, {{0x00A0, 0x00A0}, {0x00AD, 0x00AD}, {0x0600, 0x0605}, {0x061C, 0x061C}, {0x06DD, 0x06DD},
                          {0x070F, 0x070F}, {0x1680, 0x1680}, {0x180E, 0x180E}, {0x2000, 0x200F}, {0x2028, 0x202F},
                          {0x205F, 0x2064}, {0x2066, 0x206F}, {0x3000, 0x3000}, {0xD800, 0xF8FF}, {0xFEFF, 0xFEFF},
                          {0xFFF9, 0xFFFB}, {0xFFFE, 0xFFFF}, {0x110BD, 0x110BD}, {0x1BCA0, 0x1BCA3},
                          {0xE0001, 0xE0001}, {0xF0000, 0x10FFFF}});
}

// The text between double quotes, escaped as the "invalid type" message shows it.
std::string debug_quoted(std::string_view text) {
    std::string out = "\"";
    std::size_t i = 0;
    while (i < text.size()) {
        std::size_t start = i;
        char32_t cp = next_code_point(text, i);
        switch (cp) {
            case '\\': out += "\\\\"; continue;
            case '"': out += "\\\""; continue;
            case '\t': out += "\\t"; continue;
            case '\n': out += "\\n"; continue;
            case '\r': out += "\\r"; continue;
            case 0: out += "\\0"; continue;
            default: break;
        }
        if (is_non_printable(cp) || is_grapheme_extend(cp)) {
            char buffer[16];
            std::snprintf(buffer, sizeof buffer, "\\u{%x}", static_cast<unsigned>(cp));
            out += buffer;
        } else {
            out.append(text.substr(start, i - start));
        }
    }
    out += '"';
    return out;
}

// The shortest decimal text that reads back as the number, without exponent, with ".0" when whole.
std::string float_text(double value) {
    char buffer[400];
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
    std::string text = ec == std::errc() ? std::string(buffer, end) : std::to_string(value);
    if (text.find('.') == std::string::npos) text += ".0";
    return text;
}

}  // namespace

std::string describe_unexpected(const Json& value) {
    switch (value.type()) {
        case Json::value_t::null: return "null";
        case Json::value_t::boolean: return std::string("boolean `") + (value.get<bool>() ? "true" : "false") + "`";
        case Json::value_t::number_unsigned: return "integer `" + std::to_string(value.get<std::uint64_t>()) + "`";
        case Json::value_t::number_integer: return "integer `" + std::to_string(value.get<std::int64_t>()) + "`";
        case Json::value_t::number_float: return "floating point `" + float_text(value.get<double>()) + "`";
        case Json::value_t::string: return "string " + debug_quoted(value.get_ref<const std::string&>());
        case Json::value_t::array: return "sequence";
        case Json::value_t::object: return "map";
        default: return "unknown";
    }
}

std::size_t field_id(const std::vector<FieldInfo>& fields, std::string_view key) {
    for (std::size_t i = 0; i < fields.size(); ++i) {
        if (fields[i].key == key) return i;
    }
    return fields.size();
}

Json build_input_schema(std::string_view record_name, const std::vector<FieldInfo>& fields) {
    // The record's object schema.
    Json schema = Json::object();
    schema["type"] = "object";
    for (const auto& field : fields) {
        Json property = Json::object();
        switch (field.type) {
            case FieldType::text: property["type"] = "string"; break;
            case FieldType::optional_text: property["type"] = Json::array({"string", "null"}); break;
            case FieldType::boolean: property["type"] = "boolean"; break;
            case FieldType::u64:
                property["type"] = "integer";
                property["format"] = "uint64";
                property["minimum"] = 0;
                break;
        }
        if (!field.description.empty()) property["description"] = std::string(field.description);
        switch (field.def.kind) {
            case Default::Kind::none: break;
            case Default::Kind::null: property["default"] = nullptr; break;
            case Default::Kind::text: property["default"] = std::string(field.def.text); break;
            case Default::Kind::integer: property["default"] = field.def.integer; break;
            case Default::Kind::boolean: property["default"] = field.def.boolean; break;
        }
        schema["properties"][std::string(field.key)] = std::move(property);
        if (field.presence == Presence::required) schema["required"].push_back(std::string(field.key));
    }
    // Completed into the input schema. The object type writes its
    // members in byte order: "$schema", "properties", "required", "title", "type".
    schema["title"] = std::string(record_name);
    schema["$schema"] = std::string(meta_schema_uri);
    return schema;
}

tw::Result<std::vector<FieldValue>, std::string> decode_fields(const std::vector<FieldInfo>& fields,
                                                               const std::optional<Json>& arguments) {
    std::vector<FieldValue> values(fields.size());
    std::vector<bool> filled(fields.size(), false);
    static const Json empty = Json::object();
    const Json& object = arguments && arguments->is_object() ? *arguments : empty;

    // Entries in ascending byte order of their keys (the object type's own order).
    for (auto it = object.begin(); it != object.end(); ++it) {
        std::size_t index = field_id(fields, it.key());
        if (index == fields.size()) continue;  // not a field of the record: ignored unexamined
        const FieldInfo& field = fields[index];
        const Json& value = it.value();
        switch (field.type) {
            case FieldType::text:
                if (!value.is_string()) return tw::err(invalid_type(value, field.type));
                values[index] = value.get<std::string>();
                break;
            case FieldType::optional_text:
                if (value.is_null()) {
                    values[index] = std::optional<std::string>{};
                } else if (value.is_string()) {
                    values[index] = std::optional<std::string>{value.get<std::string>()};
                } else {
                    return tw::err(invalid_type(value, field.type));
                }
                break;
            case FieldType::boolean:
                if (!value.is_boolean()) return tw::err(invalid_type(value, field.type));
                values[index] = value.get<bool>();
                break;
            case FieldType::u64:
                if (value.is_number_unsigned()) {
                    values[index] = value.get<std::uint64_t>();
                } else if (value.is_number_integer()) {
                    // Judged by the value: "-0" is read as a signed zero, and zero fits.
                    const std::int64_t signed_value = value.get<std::int64_t>();
                    if (signed_value < 0) {
                        return tw::err("invalid value: integer `" + std::to_string(signed_value) + "`, expected u64");
                    }
                    values[index] = static_cast<std::uint64_t>(signed_value);
                } else {
                    return tw::err(invalid_type(value, field.type));
                }
                break;
        }
        filled[index] = true;
    }

    // Missing fields, in declaration order.
    for (std::size_t i = 0; i < fields.size(); ++i) {
        if (filled[i]) continue;
        const FieldInfo& field = fields[i];
        switch (field.presence) {
            case Presence::required: return tw::err("missing field `" + std::string(field.key) + "`");
            case Presence::optional: values[i] = std::optional<std::string>{}; break;
            case Presence::defaulted:
                switch (field.type) {
                    case FieldType::text: values[i] = std::string(field.def.text); break;
                    case FieldType::boolean: values[i] = field.def.boolean; break;
                    case FieldType::u64: values[i] = field.def.integer; break;
                    case FieldType::optional_text: values[i] = std::optional<std::string>{}; break;
                }
                break;
        }
    }
    return values;
}

std::string deserialize_error_message(std::string_view decoder_message) {
    return "failed to deserialize parameters: " + std::string(decoder_message);
}

}  // namespace tw::params
