// One field table per parameter record drives both its input schema and the decoding of
// tool-call arguments into it. A record is a plain struct; its table lists, in declaration
// order, each field's key, the struct member it fills, its presence, its default and its description.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "tw/result.hpp"

namespace tw::params {

using Json = nlohmann::json;

enum class FieldType { text, optional_text, boolean, u64 };
enum class Presence { required, defaulted, optional };

// A field's declared default. `null` is the absent value of an optional text that declares it.
struct Default {
    enum class Kind { none, null, text, integer, boolean } kind = Kind::none;
    std::string_view text;
    std::uint64_t integer = 0;
    bool boolean = false;
};

// What the schema and the error texts need of a field, whatever its record.
struct FieldInfo {
    std::string_view key;
    FieldType type;
    Presence presence;
    Default def;
    std::string_view description;
};

template <class R>
using Member = std::variant<std::string R::*, std::optional<std::string> R::*, bool R::*, std::uint64_t R::*>;

template <class R>
struct FieldDef {
    FieldInfo info;
    Member<R> member;
};

template <class R>
struct RecordDef {
    std::string_view name;
    std::vector<FieldDef<R>> fields;
};

// Field constructors, one per kind of field that the records use.
template <class R>
FieldDef<R> required_text(std::string_view key, std::string R::*member, std::string_view description) {
    return {{key, FieldType::text, Presence::required, {}, description}, member};
}
template <class R>
FieldDef<R> defaulted_text(std::string_view key, std::string R::*member, std::string_view value,
                           std::string_view description) {
    return {{key, FieldType::text, Presence::defaulted, {Default::Kind::text, value, 0, false}, description}, member};
}
template <class R>
FieldDef<R> defaulted_bool(std::string_view key, bool R::*member, bool value, std::string_view description) {
    return {{key, FieldType::boolean, Presence::defaulted, {Default::Kind::boolean, {}, 0, value}, description}, member};
}
template <class R>
FieldDef<R> defaulted_u64(std::string_view key, std::uint64_t R::*member, std::uint64_t value,
                          std::string_view description) {
    return {{key, FieldType::u64, Presence::defaulted, {Default::Kind::integer, {}, value, false}, description}, member};
}
// An optional text whose declared default is the absent value: its schema shows "default": null.
template <class R>
FieldDef<R> optional_text_default_null(std::string_view key, std::optional<std::string> R::*member,
                                       std::string_view description) {
    return {{key, FieldType::optional_text, Presence::optional, {Default::Kind::null, {}, 0, false}, description}, member};
}
// An optional text without a declared default: no "default" member in its schema.
template <class R>
FieldDef<R> optional_text(std::string_view key, std::optional<std::string> R::*member, std::string_view description) {
    return {{key, FieldType::optional_text, Presence::optional, {}, description}, member};
}

// ---- the shared engine (not templates) ----

// The index of the field whose key equals `key` byte for byte, or `fields.size()` (the ignore index).
std::size_t field_id(const std::vector<FieldInfo>& fields, std::string_view key);

// The record's input schema: "$schema", "properties", "required" (when any), "title", "type".
Json build_input_schema(std::string_view record_name, const std::vector<FieldInfo>& fields);

// A decoded value of one field.
using FieldValue = std::variant<std::monostate, std::string, std::optional<std::string>, bool, std::uint64_t>;

// Decodes an arguments object against the fields: one value per field (defaults applied), or the
// decoder's message ("missing field `target`", "invalid type: ...").
tw::Result<std::vector<FieldValue>, std::string> decode_fields(const std::vector<FieldInfo>& fields,
                                                               const std::optional<Json>& arguments);

// The -32602 message for a decoder message.
std::string deserialize_error_message(std::string_view decoder_message);

// Describes a JSON value as the "invalid type" message does ("integer `5`", "string \"a\"", "map").
std::string describe_unexpected(const Json& value);

// ---- the typed front, one instantiation per record ----

template <class R>
std::vector<FieldInfo> field_infos(const RecordDef<R>& def) {
    std::vector<FieldInfo> infos;
    infos.reserve(def.fields.size());
    for (const auto& field : def.fields) infos.push_back(field.info);
    return infos;
}

template <class R>
tw::Result<R, std::string> decode_record(const RecordDef<R>& def, const std::vector<FieldInfo>& infos,
                                         const std::optional<Json>& arguments) {
    auto values = decode_fields(infos, arguments);
    if (!values) return tw::err(std::move(values).error());
    R record{};
    for (std::size_t i = 0; i < def.fields.size(); ++i) {
        FieldValue& value = (*values)[i];
        std::visit(
            [&](auto member) {
                using Target = std::remove_reference_t<decltype(record.*member)>;
                // A member larger than the record cannot be one of its fields: no code for that
                // alternative (g++ 12 warns that the impossible assignment writes outside `record`).
                if constexpr (sizeof(Target) <= sizeof(R)) record.*member = std::move(std::get<Target>(value));
            },
            def.fields[i].member);
    }
    return record;
}

}  // namespace tw::params
