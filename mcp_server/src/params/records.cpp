/*
 * Defines one field table for each tool parameter record, each built on the first call of its
 * def() and kept for the process lifetime. Each record's table feeds three paths:
 * parse_tool_params decodes arguments into the struct and prefixes any error, tool_input_schema
 * builds the schema once and shares it, and decode_as_json turns a decoded record back into JSON
 * with defaults filled. The order of fields in a table sets the order of the schema's "required"
 * array and decides which missing field is reported first. all_records lists every record with its
 * name and its two entry points as a registry.
 */
#include "params/records.hpp"

namespace tw::params {

// Function-local statics are initialized once, even under concurrent first calls, so every caller
// shares this one table.
const RecordDef<AlertParams>& AlertParams::def() {
    static const RecordDef<AlertParams> table{"AlertParams", {
         required_text("action", &AlertParams::action, R"~(Action: "accept", "dismiss", or button text to tap.)~")
    }};
    return table;
}

// An omitted or non-string "steps" fails. This table only checks that it is a string, whether a
// path or inline JSON.
const RecordDef<BatchParams>& BatchParams::def() {
    static const RecordDef<BatchParams> table{"BatchParams", {
         required_text("steps", &BatchParams::steps, R"~(Path to a steps file, or inline JSON array of steps.)~")
    }};
    return table;
}

const RecordDef<BootParams>& BootParams::def() {
    // Omitting "platform" decodes to "ios", and omitting "headless" decodes to false. Either an
    // absent "device" or a null one decodes to an empty optional. The two raw literals and "\n"
    // join into one description of two lines.
    static const RecordDef<BootParams> table{"BootParams", {
         defaulted_text("platform", &BootParams::platform, "ios", R"~(Platform: "ios", "android", "apple" (iOS/tvOS), or omit for auto-detect.)~" "\n" R"~(Use "apple" for tvOS devices.)~"),
         optional_text_default_null("device", &BootParams::device, R"~(Device name (optional, e.g. "iPhone 16", "Apple TV 4K").)~"),
         defaulted_bool("headless", &BootParams::headless, false, R"~(Run headless (no GUI window). Android only.)~")
    }};
    return table;
}

const RecordDef<ClipboardWriteParams>& ClipboardWriteParams::def() {
    static const RecordDef<ClipboardWriteParams> table{"ClipboardWriteParams", {
         required_text("text", &ClipboardWriteParams::text, R"~(Text to write to clipboard.)~")
    }};
    return table;
}

// Declared without a default, so the schema has no "default" member for "app", though an omitted
// "app" still decodes to an empty optional.
const RecordDef<CloseAppParams>& CloseAppParams::def() {
    static const RecordDef<CloseAppParams> table{"CloseAppParams", {
         optional_text("app", &CloseAppParams::app, R"~(Bundle ID to close. Omit to close the foreground app.)~")
    }};
    return table;
}

const RecordDef<EnsureSimulatorParams>& EnsureSimulatorParams::def() {
    // "device" is required. "runtime" may be absent or null, both giving an empty optional, and
    // its schema shows "default": null.
    static const RecordDef<EnsureSimulatorParams> table{"EnsureSimulatorParams", {
         required_text("device", &EnsureSimulatorParams::device, R"~(Device name, e.g. "iPhone 16".)~"),
         optional_text_default_null("runtime", &EnsureSimulatorParams::runtime, R"~(iOS runtime version (optional).)~")
    }};
    return table;
}

const RecordDef<FillParams>& FillParams::def() {
    // "required" lists ["target", "text"], and with both missing the error names "target".
    static const RecordDef<FillParams> table{"FillParams", {
         required_text("target", &FillParams::target, R"~(Target element to fill.)~"),
         required_text("text", &FillParams::text, R"~(Text to type into the element (clears existing text first).)~")
    }};
    return table;
}

const RecordDef<FindParams>& FindParams::def() {
    static const RecordDef<FindParams> table{"FindParams", {
         required_text("query", &FindParams::query, R"~(Text or pattern to search for in the UI tree.)~")
    }};
    return table;
}

const RecordDef<FocusParams>& FocusParams::def() {
    static const RecordDef<FocusParams> table{"FocusParams", {
         required_text("target", &FocusParams::target, R"~(Target element to focus.)~")
    }};
    return table;
}

const RecordDef<GetParams>& GetParams::def() {
    // "property" comes before "target" here, so empty arguments fail with "missing field
    // `property`".
    static const RecordDef<GetParams> table{"GetParams", {
         required_text("property", &GetParams::property, R"~(What to get: "text", "value", "label", etc.)~"),
         required_text("target", &GetParams::target, R"~(Target element.)~")
    }};
    return table;
}

const RecordDef<InstallAppParams>& InstallAppParams::def() {
    static const RecordDef<InstallAppParams> table{"InstallAppParams", {
         required_text("app", &InstallAppParams::app, R"~(Bundle ID of the app.)~"),
         required_text("path", &InstallAppParams::path, R"~(Path to the app binary (.ipa, .apk, .app) on the Mac.)~")
    }};
    return table;
}

const RecordDef<IsParams>& IsParams::def() {
    static const RecordDef<IsParams> table{"IsParams", {
         required_text("condition", &IsParams::condition, R"~(Condition to check: "visible", "enabled", "selected", etc.)~"),
         required_text("target", &IsParams::target, R"~(Target element.)~")
    }};
    return table;
}

const RecordDef<LeaseAllocateParams>& LeaseAllocateParams::def() {
    // Having no required field, this schema has no "required" member, and empty arguments decode
    // to platform "ios".
    static const RecordDef<LeaseAllocateParams> table{"LeaseAllocateParams", {
         defaulted_text("platform", &LeaseAllocateParams::platform, "ios", R"~(Platform: "ios", "android", "apple" (iOS/tvOS), or omit for auto-detect.)~")
    }};
    return table;
}

const RecordDef<LongPressParams>& LongPressParams::def() {
    static const RecordDef<LongPressParams> table{"LongPressParams", {
         required_text("target", &LongPressParams::target, R"~(Target element to long-press.)~")
    }};
    return table;
}

const RecordDef<NetworkDumpParams>& NetworkDumpParams::def() {
    // Empty arguments decode to limit 50 and detail "summary". A negative limit fails as an
    // invalid value, and 50.0 fails as an invalid type.
    static const RecordDef<NetworkDumpParams> table{"NetworkDumpParams", {
         defaulted_u64("limit", &NetworkDumpParams::limit, 50, R"~(Max number of requests to return.)~"),
         defaulted_text("detail", &NetworkDumpParams::detail, "summary", R"~(Detail level: "summary", "headers", "body", or "all".)~")
    }};
    return table;
}

const RecordDef<OpenAppParams>& OpenAppParams::def() {
    // Only "app" is required: {"app": "x"} decodes to app "x", platform "ios", relaunch false.
    static const RecordDef<OpenAppParams> table{"OpenAppParams", {
         required_text("app", &OpenAppParams::app, R"~(Bundle ID or app name to open.)~"),
         defaulted_text("platform", &OpenAppParams::platform, "ios", R"~(Platform: "ios", "android", "apple" (iOS/tvOS), or omit for auto-detect.)~"),
         defaulted_bool("relaunch", &OpenAppParams::relaunch, false, R"~(If true, force-relaunch the app.)~")
    }};
    return table;
}

const RecordDef<PinchParams>& PinchParams::def() {
    static const RecordDef<PinchParams> table{"PinchParams", {
         required_text("direction", &PinchParams::direction, R"~(Direction: "in" (zoom out) or "out" (zoom in).)~")
    }};
    return table;
}

const RecordDef<PressParams>& PressParams::def() {
    static const RecordDef<PressParams> table{"PressParams", {
         required_text("target", &PressParams::target, R"~(Target element. Use accessibility ID like "@e5" or coordinates like "300 500".)~")
    }};
    return table;
}

const RecordDef<PushParams>& PushParams::def() {
    // Declaration order puts "source" before "destination" in "required" and in missing-field
    // errors.
    static const RecordDef<PushParams> table{"PushParams", {
         required_text("source", &PushParams::source, R"~(Local file path to push.)~"),
         required_text("destination", &PushParams::destination, R"~(Destination path on the device.)~")
    }};
    return table;
}

const RecordDef<ReplayParams>& ReplayParams::def() {
    // {"path": "a.tw"} decodes with update false. A string "true" for "update" fails as an invalid
    // type.
    static const RecordDef<ReplayParams> table{"ReplayParams", {
         required_text("path", &ReplayParams::path, R"~(Path to a recorded session file (.tw).)~"),
         defaulted_bool("update", &ReplayParams::update, false, R"~(Update selectors and rewrite the replay file in place.)~")
    }};
    return table;
}

const RecordDef<ScrollIntoViewParams>& ScrollIntoViewParams::def() {
    static const RecordDef<ScrollIntoViewParams> table{"ScrollIntoViewParams", {
         required_text("target", &ScrollIntoViewParams::target, R"~(Target element to scroll into view.)~")
    }};
    return table;
}

const RecordDef<ScrollParams>& ScrollParams::def() {
    static const RecordDef<ScrollParams> table{"ScrollParams", {
         required_text("direction", &ScrollParams::direction, R"~(Direction: "up", "down", "left", or "right".)~")
    }};
    return table;
}

const RecordDef<SettingsParams>& SettingsParams::def() {
    // "setting" and "value" are both required, with "setting" first. "permission" is optional
    // whatever "setting" holds; nothing here ties the two together.
    static const RecordDef<SettingsParams> table{"SettingsParams", {
         required_text("setting", &SettingsParams::setting, R"~(Setting category: "wifi", "airplane", "location", "appearance", "faceid",)~" "\n" R"~("touchid", "fingerprint", or "permission".)~"),
         required_text("value", &SettingsParams::value, R"~(Value: "on", "off", "light", "dark", "toggle", "match", "nonmatch",)~" "\n" R"~("enroll", "unenroll", "grant", "deny", "reset", etc.)~"),
         optional_text_default_null("permission", &SettingsParams::permission, R"~(Permission type (only for setting="permission"): "camera", "microphone",)~" "\n" R"~("photos", "contacts", "notifications".)~")
    }};
    return table;
}

const RecordDef<SwipeParams>& SwipeParams::def() {
    static const RecordDef<SwipeParams> table{"SwipeParams", {
         required_text("direction", &SwipeParams::direction, R"~(Direction: "up", "down", "left", or "right".)~")
    }};
    return table;
}

const RecordDef<TriggerAppEventParams>& TriggerAppEventParams::def() {
    // The payload is decoded as text: a JSON object given inline fails with "invalid type: map,
    // expected a string".
    static const RecordDef<TriggerAppEventParams> table{"TriggerAppEventParams", {
         required_text("event", &TriggerAppEventParams::event, R"~(Event name.)~"),
         optional_text_default_null("payload", &TriggerAppEventParams::payload, R"~(Optional JSON payload.)~")
    }};
    return table;
}

const RecordDef<TypeTextParams>& TypeTextParams::def() {
    static const RecordDef<TypeTextParams> table{"TypeTextParams", {
         required_text("text", &TypeTextParams::text, R"~(Text to type.)~")
    }};
    return table;
}

const RecordDef<UploadAndInstallParams>& UploadAndInstallParams::def() {
    static const RecordDef<UploadAndInstallParams> table{"UploadAndInstallParams", {
         required_text("path", &UploadAndInstallParams::path, R"~(Local file path to the .app/.ipa/.apk to upload and install on the remote device.)~")
    }};
    return table;
}

const RecordDef<WaitParams>& WaitParams::def() {
    // {"target": "x"} decodes with timeout 10. A timeout of 2.5 fails as "invalid type: floating
    // point `2.5`, expected u64".
    static const RecordDef<WaitParams> table{"WaitParams", {
         required_text("target", &WaitParams::target, R"~(What to wait for: element ID, or a condition.)~"),
         defaulted_u64("timeout", &WaitParams::timeout, 10, R"~(Timeout in seconds.)~")
    }};
    return table;
}

// The FieldInfo list for a record is copied out of its table once and cached. Decoding and schema
// building then read this same vector instead of rebuilding it on each call.
template <class R>
const std::vector<FieldInfo>& record_fields() {
    static const std::vector<FieldInfo> infos = field_infos(R::def());
    return infos;
}

template <class R>
tw::Result<R, std::string> parse_tool_params(std::optional<Json> arguments) {
    // A decode error gets the "failed to deserialize parameters: " prefix here, so every record's
    // error starts the same way.
    auto record = decode_record(R::def(), record_fields<R>(), arguments);
    if (!record) return tw::err(deserialize_error_message(record.error()));
    return std::move(*record);
}

template <class R>
std::shared_ptr<const Json> tool_input_schema() {
    static const std::shared_ptr<const Json> schema =
        std::make_shared<const Json>(build_input_schema(R::def().name, record_fields<R>()));
    return schema;
}

namespace {

// Decodes through parse_tool_params, then writes each field under its key in table order, with
// defaults filled in and an empty optional as null. For example, Wait with {"target": "x"} gives
// {"target": "x", "timeout": 10}. Unknown keys in the input are dropped.
template <class R>
tw::Result<Json, std::string> decode_as_json(std::optional<Json> arguments) {
    auto record = parse_tool_params<R>(std::move(arguments));
    if (!record) return tw::err(std::move(record).error());
    Json out = Json::object();
    for (const auto& field : R::def().fields) {
        std::visit(
            [&](auto member) {
                // The visitor gets the pointer to member stored for the field, which reads that
                // field of the decoded struct.
                const auto& value = (*record).*member;
                using Value = std::remove_cv_t<std::remove_reference_t<decltype(value)>>;
                if constexpr (std::is_same_v<Value, std::optional<std::string>>) {
                    out[std::string(field.info.key)] = value ? Json(*value) : Json(nullptr);
                } else {
                    out[std::string(field.info.key)] = value;
                }
            },
            field.member);
    }
    return out;
}

template <class R>
RecordEntry entry() {
    // Pairs the record's name with pointers to its schema and decode-to-JSON instantiations, so
    // callers of the registry need no template.
    return RecordEntry{R::def().name, &tool_input_schema<R>, &decode_as_json<R>};
}

}  // namespace

// Unlike the record schemas, this one is built anew on each call, and it has only "properties"
// (empty) and "type", with no "$schema", "title" or "required".
std::shared_ptr<const Json> empty_input_schema() {
    return std::make_shared<const Json>(Json{{"properties", Json::object()}, {"type", "object"}});
}

// Explicit instantiation definitions emit these three functions for each record in this
// translation unit. A new record needs a line here, and an entry in all_records, to get them.
#define TW_PARAMS_RECORD(R)                                                                   \
    template tw::Result<R, std::string> parse_tool_params<R>(std::optional<Json> arguments); \
    template std::shared_ptr<const Json> tool_input_schema<R>();                              \
    template const std::vector<FieldInfo>& record_fields<R>();
TW_PARAMS_RECORD(AlertParams)
TW_PARAMS_RECORD(BatchParams)
TW_PARAMS_RECORD(BootParams)
TW_PARAMS_RECORD(ClipboardWriteParams)
TW_PARAMS_RECORD(CloseAppParams)
TW_PARAMS_RECORD(EnsureSimulatorParams)
TW_PARAMS_RECORD(FillParams)
TW_PARAMS_RECORD(FindParams)
TW_PARAMS_RECORD(FocusParams)
TW_PARAMS_RECORD(GetParams)
TW_PARAMS_RECORD(InstallAppParams)
TW_PARAMS_RECORD(IsParams)
TW_PARAMS_RECORD(LeaseAllocateParams)
TW_PARAMS_RECORD(LongPressParams)
TW_PARAMS_RECORD(NetworkDumpParams)
TW_PARAMS_RECORD(OpenAppParams)
TW_PARAMS_RECORD(PinchParams)
TW_PARAMS_RECORD(PressParams)
TW_PARAMS_RECORD(PushParams)
TW_PARAMS_RECORD(ReplayParams)
TW_PARAMS_RECORD(ScrollIntoViewParams)
TW_PARAMS_RECORD(ScrollParams)
TW_PARAMS_RECORD(SettingsParams)
TW_PARAMS_RECORD(SwipeParams)
TW_PARAMS_RECORD(TriggerAppEventParams)
TW_PARAMS_RECORD(TypeTextParams)
TW_PARAMS_RECORD(UploadAndInstallParams)
TW_PARAMS_RECORD(WaitParams)
#undef TW_PARAMS_RECORD

const std::vector<RecordEntry>& all_records() {
    // Built once on first use, in the same alphabetical order as the instantiations above. Each
    // name comes from the record's table, so it matches the "title" of that record's schema.
    static const std::vector<RecordEntry> records{
        entry<AlertParams>(),
        entry<BatchParams>(),
        entry<BootParams>(),
        entry<ClipboardWriteParams>(),
        entry<CloseAppParams>(),
        entry<EnsureSimulatorParams>(),
        entry<FillParams>(),
        entry<FindParams>(),
        entry<FocusParams>(),
        entry<GetParams>(),
        entry<InstallAppParams>(),
        entry<IsParams>(),
        entry<LeaseAllocateParams>(),
        entry<LongPressParams>(),
        entry<NetworkDumpParams>(),
        entry<OpenAppParams>(),
        entry<PinchParams>(),
        entry<PressParams>(),
        entry<PushParams>(),
        entry<ReplayParams>(),
        entry<ScrollIntoViewParams>(),
        entry<ScrollParams>(),
        entry<SettingsParams>(),
        entry<SwipeParams>(),
        entry<TriggerAppEventParams>(),
        entry<TypeTextParams>(),
        entry<UploadAndInstallParams>(),
        entry<WaitParams>(),
    };
    return records;
}

}  // namespace tw::params
