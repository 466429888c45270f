// The shared engine of the parameter records: input schemas and decoding.
#include "params/field_table.hpp"

#include <charconv>
#include <system_error>

#include "tw/text.hpp"

namespace tw::params {

namespace {

// Written as the "$schema" member of every schema that build_input_schema returns.
constexpr std::string_view meta_schema_uri = "https://json-schema.org/draft/2020-12/schema";

// The phrase after "expected" in an invalid-type message. Both text kinds say "a string", because
// a null for an optional text is accepted before this is reached. u64 has no article, matching the
// "expected u64" wording of the negative-value message. The return after the switch covers a value
// outside the four enumerators.
std::string_view expected_text(FieldType type) {
    switch (type) {
        case FieldType::text:
        case FieldType::optional_text: return "a string";
        case FieldType::boolean: return "a boolean";
        case FieldType::u64: return "u64";
    }
    return "a string";
}

// A JSON 5 sent for a text field gives "invalid type: integer `5`, expected a string".
std::string invalid_type(const Json& value, FieldType type) {
    return "invalid type: " + describe_unexpected(value) + ", expected " + std::string(expected_text(type));
}

// The shortest decimal text that reads back as the number, without exponent, with ".0" when whole.
std::string float_text(double value) {
    // Fixed notation has no exponent, so a double can need more than 300 characters (a value near
    // 1.8e308 has 309 digits before the point); 400 leaves room for any double.
    char buffer[400];
    // Without a precision argument, to_chars gives the shortest digits that read back exactly: 2.5
    // gives "2.5", and 3.0 gives "3", which the next lines turn into "3.0".
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
    // Only if to_chars fails does this fall back to std::to_string, which always writes six
    // decimals.
    std::string text = ec == std::errc() ? std::string(buffer, end) : std::to_string(value);
    if (text.find('.') == std::string::npos) text += ".0";
    return text;
}

}  // namespace

// Scalars are shown with their value, while arrays and objects are named without their content. A
// negative integer such as -5 is stored as number_integer and reads "integer `-5`". Any other
// type, such as binary or discarded, reads "unknown".
std::string describe_unexpected(const Json& value) {
    switch (value.type()) {
        case Json::value_t::null: return "null";
        case Json::value_t::boolean: return std::string("boolean `") + (value.get<bool>() ? "true" : "false") + "`";
        case Json::value_t::number_unsigned: return "integer `" + std::to_string(value.get<std::uint64_t>()) + "`";
        case Json::value_t::number_integer: return "integer `" + std::to_string(value.get<std::int64_t>()) + "`";
        case Json::value_t::number_float: return "floating point `" + float_text(value.get<double>()) + "`";
        case Json::value_t::string: return "string " + tw::debug_quoted(value.get_ref<const std::string&>());
        case Json::value_t::array: return "sequence";
        case Json::value_t::object: return "map";
        default: return "unknown";
    }
}

// A linear scan in table order, so the first of two equal keys would win. Returning the size
// rather than an optional lets callers compare against it as the ignore index.
std::size_t field_id(const std::vector<FieldInfo>& fields, std::string_view key) {
    for (std::size_t i = 0; i < fields.size(); ++i) {
        if (fields[i].key == key) return i;
    }
    return fields.size();
}

// Every member is built with operator[], so "properties" appears only when the table has a field.
// "required" starts as null, and push_back turns it into an array on the first required field, so
// a record with no required field has no "required" member at all.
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
        // An empty description leaves out the "description" member instead of writing "".
        if (!field.description.empty()) property["description"] = std::string(field.description);
        // Kind::none writes no "default". Kind::null writes "default": null, which only
        // optional_text_default_null sets.
        switch (field.def.kind) {
            case Default::Kind::none: break;
            case Default::Kind::null: property["default"] = nullptr; break;
            case Default::Kind::text: property["default"] = std::string(field.def.text); break;
            case Default::Kind::integer: property["default"] = field.def.integer; break;
            case Default::Kind::boolean: property["default"] = field.def.boolean; break;
        }
        schema["properties"][std::string(field.key)] = std::move(property);
        // Required keys are appended in table order, so the "required" array follows declaration
        // order, not byte order.
        if (field.presence == Presence::required) schema["required"].push_back(std::string(field.key));
    }
    // Completed into the input schema. The object type writes its
    // members in byte order: "$schema", "properties", "required", "title", "type".
    schema["title"] = std::string(record_name);
    schema["$schema"] = std::string(meta_schema_uri);
    return schema;
}

// Arguments that are absent or not an object (an array, a string) decode like an empty object.
// Then only the missing-field rules apply: arguments [1] for a record with a required field fail
// with "missing field ...". Each slot of `values` holds monostate until it is decoded or
// defaulted.
tw::Result<std::vector<FieldValue>, std::string> decode_fields(const std::vector<FieldInfo>& fields,
                                                               const std::optional<Json>& arguments) {
    std::vector<FieldValue> values(fields.size());
    std::vector<bool> filled(fields.size(), false);
    // One shared, never-modified empty object, so a missing argument object costs no allocation
    // per call.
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
                // The first type error ends decoding. Entries are visited in key order, so with
                // {"target": 1, "text": 2} the error reported is the one for "target".
                if (!value.is_string()) return tw::err(invalid_type(value, field.type));
                values[index] = value.get<std::string>();
                break;
            case FieldType::optional_text:
                // Null is accepted only here. For a plain text field, null fails as "invalid type:
                // null, expected a string".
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
                // The parser stores non-negative integers as unsigned and negative ones as signed.
                // Any float, even 5.0, falls to the last branch as "floating point `5.0`".
                if (value.is_number_unsigned()) {
                    values[index] = value.get<std::uint64_t>();
                } else if (value.is_number_integer()) {
                    // Judged by the value: "-0" is read as a signed zero, and zero fits.
                    const std::int64_t signed_value = value.get<std::int64_t>();
                    // -3 gives "invalid value: integer `-3`, expected u64": a wrong value rather
                    // than a wrong type.
                    if (signed_value < 0) {
                        return tw::err("invalid value: integer `" + std::to_string(signed_value) + "`, expected u64");
                    }
                    values[index] = static_cast<std::uint64_t>(signed_value);
                } else {
                    return tw::err(invalid_type(value, field.type));
                }
                break;
        }
        // Marked only after a successful decode. Keys in one object are unique, so no field is
        // decoded twice.
        filled[index] = true;
    }

    // Missing fields, in declaration order.
    for (std::size_t i = 0; i < fields.size(); ++i) {
        if (filled[i]) continue;
        const FieldInfo& field = fields[i];
        switch (field.presence) {
            case Presence::required: return tw::err("missing field `" + std::string(field.key) + "`");
            // An optional text left out is empty whether its Default kind is null or none; the
            // kind only changes the schema.
            case Presence::optional: values[i] = std::optional<std::string>{}; break;
            case Presence::defaulted:
                switch (field.type) {
                    case FieldType::text: values[i] = std::string(field.def.text); break;
                    case FieldType::boolean: values[i] = field.def.boolean; break;
                    case FieldType::u64: values[i] = field.def.integer; break;
                    // Reached only if a table pairs optional_text with Presence::defaulted, which
                    // none of the field constructors do; the value is empty as in the optional
                    // case.
                    case FieldType::optional_text: values[i] = std::optional<std::string>{}; break;
                }
                break;
        }
    }
    return values;
}

// "missing field `target`" becomes "failed to deserialize parameters: missing field `target`".
std::string deserialize_error_message(std::string_view decoder_message) {
    return "failed to deserialize parameters: " + std::string(decoder_message);
}

}  // namespace tw::params
