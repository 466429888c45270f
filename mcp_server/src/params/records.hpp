// The 28 tool parameter records, with their input schemas and the decoding
// of tool-call arguments into them. Each record's fields stand in one table
// (records.cpp); schema and decoder are both driven by it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "params/field_table.hpp"

namespace tw::params {

struct AlertParams {
    std::string action;
    static const RecordDef<AlertParams>& def();
};

struct BatchParams {
    std::string steps;
    static const RecordDef<BatchParams>& def();
};

struct BootParams {
    std::string platform;
    std::optional<std::string> device;
    bool headless = false;
    static const RecordDef<BootParams>& def();
};

struct ClipboardWriteParams {
    std::string text;
    static const RecordDef<ClipboardWriteParams>& def();
};

struct CloseAppParams {
    std::optional<std::string> app;
    static const RecordDef<CloseAppParams>& def();
};

struct EnsureSimulatorParams {
    std::string device;
    std::optional<std::string> runtime;
    static const RecordDef<EnsureSimulatorParams>& def();
};

struct FillParams {
    std::string target;
    std::string text;
    static const RecordDef<FillParams>& def();
};

struct FindParams {
    std::string query;
    static const RecordDef<FindParams>& def();
};

struct FocusParams {
    std::string target;
    static const RecordDef<FocusParams>& def();
};

struct GetParams {
    std::string property;
    std::string target;
    static const RecordDef<GetParams>& def();
};

struct InstallAppParams {
    std::string app;
    std::string path;
    static const RecordDef<InstallAppParams>& def();
};

struct IsParams {
    std::string condition;
    std::string target;
    static const RecordDef<IsParams>& def();
};

struct LeaseAllocateParams {
    std::string platform;
    static const RecordDef<LeaseAllocateParams>& def();
};

struct LongPressParams {
    std::string target;
    static const RecordDef<LongPressParams>& def();
};

struct NetworkDumpParams {
    std::uint64_t limit = 0;
    std::string detail;
    static const RecordDef<NetworkDumpParams>& def();
};

struct OpenAppParams {
    std::string app;
    std::string platform;
    bool relaunch = false;
    static const RecordDef<OpenAppParams>& def();
};

struct PinchParams {
    std::string direction;
    static const RecordDef<PinchParams>& def();
};

struct PressParams {
    std::string target;
    static const RecordDef<PressParams>& def();
};

struct PushParams {
    std::string source;
    std::string destination;
    static const RecordDef<PushParams>& def();
};

struct ReplayParams {
    std::string path;
    bool update = false;
    static const RecordDef<ReplayParams>& def();
};

struct ScrollIntoViewParams {
    std::string target;
    static const RecordDef<ScrollIntoViewParams>& def();
};

struct ScrollParams {
    std::string direction;
    static const RecordDef<ScrollParams>& def();
};

struct SettingsParams {
    std::string setting;
    std::string value;
    std::optional<std::string> permission;
    static const RecordDef<SettingsParams>& def();
};

struct SwipeParams {
    std::string direction;
    static const RecordDef<SwipeParams>& def();
};

struct TriggerAppEventParams {
    std::string event;
    std::optional<std::string> payload;
    static const RecordDef<TriggerAppEventParams>& def();
};

struct TypeTextParams {
    std::string text;
    static const RecordDef<TypeTextParams>& def();
};

struct UploadAndInstallParams {
    std::string path;
    static const RecordDef<UploadAndInstallParams>& def();
};

struct WaitParams {
    std::string target;
    std::uint64_t timeout = 0;
    static const RecordDef<WaitParams>& def();
};

// Decodes the `arguments` of a tools/call (absent, null or an object) into the record. The error is
// the whole -32602 message: "failed to deserialize parameters: " and the decoder's text.
template <class R>
tw::Result<R, std::string> parse_tool_params(std::optional<Json> arguments);

// The record's input schema, built on the first call and shared afterwards.
template <class R>
std::shared_ptr<const Json> tool_input_schema();

// The record's fields in declaration order.
template <class R>
const std::vector<FieldInfo>& record_fields();

// The input schema of a tool without a record: {"properties":{},"type":"object"}.
std::shared_ptr<const Json> empty_input_schema();

// Every record by name, for tests and tools: its schema and a decoder whose result is the decoded
// fields as a JSON object (absent optional texts as null), or the -32602 message.
struct RecordEntry {
    std::string_view name;
    std::shared_ptr<const Json> (*schema)();
    tw::Result<Json, std::string> (*decode)(std::optional<Json> arguments);
};
const std::vector<RecordEntry>& all_records();

}  // namespace tw::params
