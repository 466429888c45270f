// Fuzzes the decoding of tools/call arguments into the 28 parameter records.
//
// Checked: a refusal is one line of valid UTF-8 without control bytes, in one of the three forms,
// and a missing field is a required field of the record's schema that the arguments lack; a
// success fills exactly the fields that the record's schema lists.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz_require.hpp"
#include "params/records.hpp"
#include "tw/text.hpp"

namespace {

using Json = nlohmann::json;
using tw::fuzz::require;

constexpr std::string_view prefix = "failed to deserialize parameters: ";

bool has_control_byte(std::string_view text) {
    for (unsigned char c : text)
        if (c < 0x20 || c == 0x7F) return true;
    return false;
}

void check_refusal(const std::string& message, const Json& schema, const std::optional<Json>& arguments) {
    require(tw::is_valid_utf8(message) && !has_control_byte(message));
    require(message.starts_with(prefix));
    std::string_view reason = std::string_view(message).substr(prefix.size());
    constexpr std::string_view missing = "missing field `";
    if (reason.starts_with(missing)) {
        require(reason.ends_with('`'));
        std::string key(reason.substr(missing.size(), reason.size() - missing.size() - 1));
        require(schema.contains("required"));
        bool required = false;
        for (const auto& name : schema["required"]) required = required || name == key;
        require(required);
        require(!arguments || arguments->is_null() || !arguments->contains(key));
        return;
    }
    require(reason.starts_with("invalid type: ") || reason.starts_with("invalid value: "));
    require(reason.find(", expected ") != std::string_view::npos);
}

void check_record(const Json& record, const Json& schema) {
    require(record.is_object());
    const Json& properties = schema["properties"];
    require(record.size() == properties.size());
    for (const auto& [key, value] : record.items()) {
        require(properties.contains(key));
        if (value.is_string()) require(tw::is_valid_utf8(value.get_ref<const std::string&>()));
    }
}

}  // namespace

// Input: one byte that picks the record, then the arguments as JSON text (empty: no arguments).
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const auto& records = tw::params::all_records();
    require(records.size() == 28);
    if (size == 0) return 0;
    const auto& entry = records[data[0] % records.size()];
    std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);

    std::optional<Json> arguments;
    if (!text.empty()) {
        Json parsed = Json::parse(text, nullptr, false);
        // The request layer refuses anything but null or an object before a record is decoded.
        if (parsed.is_discarded() || !(parsed.is_null() || parsed.is_object())) return 0;
        arguments = std::move(parsed);
    }
    const Json& schema = *entry.schema();
    auto decoded = entry.decode(arguments);
    if (decoded) {
        check_record(*decoded, schema);
    } else {
        check_refusal(decoded.error(), schema, arguments);
    }
    return 0;
}
