// The 52 tools: catalogue in registration order, call wrappers, the lease tools
//, screenshot, upload and devices and the device command tools.
#include <functional>
#include <map>
#include <stdexcept>
#include <string_view>

#include "params/records.hpp"
#include "tools/remote_server.hpp"
#include "tw/json.hpp"

namespace tw::remote {

namespace {

using namespace tw::params;
using Server = std::shared_ptr<const RemoteServer>;

// ---- call wrappers ----

// Without parameters: the arguments are not looked at.
mcp::ToolHandler without_params(Server server, mcp::ToolWork (*body)(Server)) {
    // The handler never reads its arguments, so a call to such a tool runs the body whatever
    // arguments it carries. The lambda holds a share of the server, which keeps the RemoteServer
    // alive for as long as the handler exists.
    return [server = std::move(server), body](std::optional<Json>) { return body(server); };
}

// An outcome known before any work: the wrapper's answer to arguments that do not decode.
mcp::ToolWork ready(mcp::ToolOutcome outcome) { co_return outcome; }

// With parameters: the arguments are decoded at once, in the wrapper; on failure the call answers
// -32602 and the body never starts.
template <class R>
mcp::ToolHandler with_params(Server server, mcp::ToolWork (*body)(Server, R)) {
    // The captured server is shared by every call of this handler. Each call decodes its own
    // arguments, which may be absent, null or an object.
    return [server = std::move(server), body](std::optional<Json> arguments) {
        auto record = parse_tool_params<R>(std::move(arguments));
        // `ready` wraps the error in a ToolWork that completes at once, so both branches return
        // the same type. The error text is already the full -32602 message from parse_tool_params.
        if (!record) return ready(mcp::Error{mcp::error_code::invalid_params, std::move(record).error()});
        // The decoded record is moved into the body, which owns it for the whole coroutine, across
        // its suspensions.
        return body(server, std::move(*record));
    };
}

// A device command tool whose command depends on its record.
template <class R>
mcp::ToolHandler command_tool(Server server, DeviceCommand (*map)(const R&)) {
    // Same decoding as with_params. The mapping function then turns the record into a
    // DeviceCommand word, positionals and flags.
    return [server = std::move(server), map](std::optional<Json> arguments) {
        auto record = parse_tool_params<R>(std::move(arguments));
        // Arguments that do not decode return here, before run_device_command runs, so a bad call
        // never reaches ensure_lease and never triggers an automatic allocation.
        if (!record) return ready(mcp::Error{mcp::error_code::invalid_params, std::move(record).error()});
        return run_device_command(server, map(*record));
    };
}

// A device command tool without parameters: a fixed command.
mcp::ToolHandler fixed_command(Server server, std::string word, std::vector<std::string> positionals = {},
                               Json flags = Json::object()) {
    // The command is built once, when the handler is registered, not on each call.
    DeviceCommand command{std::move(word), std::move(positionals), std::move(flags)};
    return [server = std::move(server), command = std::move(command)](std::optional<Json>) {
        // The lambda is not mutable, so the captured command is const. Passing it to
        // run_device_command's by-value parameter copies it, which leaves the captured one intact
        // for later calls.
        return run_device_command(server, command);
    };
}

// ---- lease tools ----

mcp::ToolWork lease_allocate_tool(Server server, LeaseAllocateParams params) {
    // The platform string goes to the proxy unchanged. The shared server client is used here, not
    // a lease-bound one, since no lease exists yet.
    auto reply = co_await server->client->allocate_lease(std::move(params.platform));
    // A failed allocation leaves the lease slot untouched and returns the client's error text as
    // an internal error.
    if (!reply) co_return to_internal_error(reply.error());
    const tw::json::DismantleOnExit dropped(*reply);
    // find is only called on an object. For any other reply, end() serves as the "not found"
    // sentinel, so the check below rejects it.
    auto id = reply->is_object() ? reply->find("lease_id") : reply->end();
    if (!reply->is_object() || id == reply->end() || !id->is_string()) {
        // Decision on faults: no "unknown" placeholder; the slot stays as it was.
        co_return mcp::Error{mcp::error_code::internal_error, "allocate response missing lease_id"};
    }
    {
        // The write lock keeps ensure_lease and the other lease tools from reading the slot while
        // it changes. Any id already in the slot is overwritten here, not released.
        auto lock = co_await server->lease_slot->lock.write();
        server->lease_slot->lease_id = id->get<std::string>();
    }
    // The whole proxy reply, lease_id included, is returned as pretty JSON text. pretty_result_of
    // moves large replies off the loop.
    co_return co_await pretty_result_of(std::move(*reply));
}

mcp::ToolWork lease_release_tool(Server server) {
    std::string id;
    {
        // The read lock is held only long enough to copy the id. It is released before the network
        // call, so other tools are not held up while the proxy answers.
        auto lock = co_await server->lease_slot->lock.read();
        // With an empty slot the tool fails without contacting the proxy.
        if (!server->lease_slot->lease_id) co_return mcp::Error{mcp::error_code::internal_error, "no active lease"};
        id = *server->lease_slot->lease_id;
    }
    auto reply = co_await server->client->release_lease(id);
    if (!reply) {
        // forget_lapsed_lease clears the slot only if the proxy code is lease_not_found or
        // lease_expired and the slot still holds this id. Other failures, such as a network error,
        // keep the lease for a later retry.
        co_await forget_lapsed_lease(*server, id, reply.error());
        co_return to_internal_error(reply.error());
    }
    const tw::json::DismantleOnExit dropped(*reply);
    {
        auto lock = co_await server->lease_slot->lock.write();
        // The slot may have changed between the two locks, for example if lease_allocate stored a
        // new id meanwhile. The comparison clears the slot only if it still holds the released id.
        if (server->lease_slot->lease_id == id) server->lease_slot->lease_id.reset();
    }
    // The lead text comes before the reply, for example "Lease abc released.\n" followed by the
    // pretty JSON.
    co_return co_await pretty_result_of(std::move(*reply), "Lease " + id + " released.\n");
}

// Listing needs no current lease; it uses the server's shared client.
mcp::ToolWork lease_list_tool(Server server) {
    auto reply = co_await server->client->list_leases();
    if (!reply) co_return to_internal_error(reply.error());
    co_return co_await pretty_result_of(std::move(*reply));
}

// ---- screenshot, upload, devices ----

mcp::ToolWork take_screenshot(Server server) {
    // ensure_lease returns a client bound to the current lease. In auto mode it allocates one
    // first if the slot is empty. Its error already has the form the caller expects and is
    // returned unchanged.
    auto client = co_await ensure_lease(*server);
    if (!client) co_return std::move(client).error();
    auto png = co_await client->fetch_screenshot();
    if (!png) {
        // The client was built from a slot id, so lease_id() holds a value. A lapsed lease is
        // cleared so that the next call can allocate afresh in auto mode.
        co_await forget_lapsed_lease(*server, *client->lease_id(), png.error());
        co_return to_internal_error(png.error());
    }
    // image_result_of base64-encodes the PNG as image/png. It does this off the loop once the
    // bytes reach off_loop_bytes.
    co_return co_await image_result_of(std::move(*png));
}

mcp::ToolWork upload_app_bundle(Server server, UploadAndInstallParams params) {
    auto client = co_await ensure_lease(*server);
    if (!client) co_return std::move(client).error();
    // The path is passed to upload_file as given. A failure here is treated like the screenshot's:
    // the lease is forgotten only if it has lapsed.
    auto reply = co_await client->upload_file(std::move(params.path));
    if (!reply) {
        co_await forget_lapsed_lease(*server, *client->lease_id(), reply.error());
        co_return to_internal_error(reply.error());
    }
    co_return co_await pretty_result_of(std::move(*reply));
}

mcp::ToolWork list_devices(Server server) {
    // Like lease_list, this needs no lease and never allocates one.
    auto reply = co_await server->client->get_devices();
    if (!reply) co_return to_internal_error(reply.error());
    co_return co_await pretty_result_of(std::move(*reply));
}

// ---- device command tools ----

DeviceCommand map_boot(const BootParams& p) {
    // Flags follow a pattern. platform is always set, device only when given, and headless only
    // when true. For example, {platform:"ios", headless:false} gives "boot" with flags
    // {"platform":"ios"}.
    DeviceCommand c{"boot", {}};
    c.flags["platform"] = p.platform;
    if (p.device) c.flags["device"] = *p.device;
    if (p.headless) c.flags["headless"] = true;
    return c;
}
DeviceCommand map_ensure_simulator(const EnsureSimulatorParams& p) {
    DeviceCommand c{"ensure-simulator", {}};
    c.flags["device"] = p.device;
    // The boot flag is set on every call.
    c.flags["boot"] = true;
    if (p.runtime) c.flags["runtime"] = *p.runtime;
    return c;
}
DeviceCommand map_open_app(const OpenAppParams& p) {
    // The app becomes the sole positional. relaunch is added as a flag only when true.
    DeviceCommand c{"open", {p.app}};
    c.flags["platform"] = p.platform;
    if (p.relaunch) c.flags["relaunch"] = true;
    return c;
}
DeviceCommand map_close_app(const CloseAppParams& p) {
    DeviceCommand c{"close", {}};
    // Without app, "close" goes out with no positionals.
    if (p.app) c.positionals.push_back(*p.app);
    return c;
}
// install_app and reinstall_app share InstallAppParams and differ only in the command word.
DeviceCommand map_install_app(const InstallAppParams& p) { return {"install", {p.app, p.path}}; }
DeviceCommand map_reinstall_app(const InstallAppParams& p) { return {"reinstall", {p.app, p.path}}; }
DeviceCommand map_press(const PressParams& p) { return {"press", {p.target}}; }
DeviceCommand map_long_press(const LongPressParams& p) { return {"long-press", {p.target}}; }
DeviceCommand map_focus(const FocusParams& p) { return {"focus", {p.target}}; }
DeviceCommand map_fill(const FillParams& p) { return {"fill", {p.target, p.text}}; }
DeviceCommand map_type_text(const TypeTextParams& p) { return {"type", {p.text}}; }
DeviceCommand map_swipe(const SwipeParams& p) { return {"swipe", {p.direction}}; }
DeviceCommand map_scroll(const ScrollParams& p) { return {"scroll", {p.direction}}; }
DeviceCommand map_scroll_into_view(const ScrollIntoViewParams& p) { return {"scrollintoview", {p.target}}; }
DeviceCommand map_pinch(const PinchParams& p) { return {"pinch", {p.direction}}; }
DeviceCommand map_find(const FindParams& p) { return {"find", {p.query}}; }
DeviceCommand map_get(const GetParams& p) { return {"get", {p.property, p.target}}; }
DeviceCommand map_is_element(const IsParams& p) { return {"is", {p.condition, p.target}}; }
DeviceCommand map_wait(const WaitParams& p) {
    DeviceCommand c{"wait", {p.target}};
    // The timeout is sent on every call as a JSON number, whatever value was decoded, 0 included.
    c.flags["timeout"] = p.timeout;
    return c;
}
DeviceCommand map_alert(const AlertParams& p) { return {"alert", {p.action}}; }
// "write" is a fixed sub-word ahead of the text, the same command word that clipboard_read pairs
// with "read".
DeviceCommand map_clipboard_write(const ClipboardWriteParams& p) { return {"clipboard", {"write", p.text}}; }
DeviceCommand map_settings(const SettingsParams& p) {
    DeviceCommand c{"settings", {p.setting, p.value}};
    // The permission, when present, becomes a third positional. For example, setting "permission",
    // value "grant", permission "camera" gives "settings permission grant camera".
    if (p.permission) c.positionals.push_back(*p.permission);
    return c;
}
// The limit is rendered as decimal text, and detail is passed even when empty. For example, limit
// 50 and detail "headers" give "network dump 50 headers".
DeviceCommand map_network_dump(const NetworkDumpParams& p) { return {"network", {"dump", std::to_string(p.limit), p.detail}}; }
DeviceCommand map_push_file(const PushParams& p) { return {"push", {p.source, p.destination}}; }
DeviceCommand map_trigger_app_event(const TriggerAppEventParams& p) {
    DeviceCommand c{"trigger-app-event", {p.event}};
    if (p.payload) c.positionals.push_back(*p.payload);
    return c;
}
DeviceCommand map_batch(const BatchParams& p) {
    DeviceCommand c{"batch", {}};
    // The steps text goes out as the steps-file flag, not as a positional.
    c.flags["steps-file"] = p.steps;
    return c;
}
DeviceCommand map_replay(const ReplayParams& p) {
    DeviceCommand c{"replay", {p.path}};
    // update=true adds the flag "u". When false, the flag is left out.
    if (p.update) c.flags["u"] = true;
    return c;
}

// Keys are string_views over string literals, which have static storage, so they stay valid after
// this function returns. Every catalogue row must find its name here.
std::map<std::string_view, mcp::ToolHandler> handlers(const Server& s) {
    std::map<std::string_view, mcp::ToolHandler> h;
    h["lease_allocate"] = with_params<LeaseAllocateParams>(s, lease_allocate_tool);
    h["lease_release"] = without_params(s, lease_release_tool);
    h["lease_list"] = without_params(s, lease_list_tool);
    h["devices"] = without_params(s, list_devices);
    h["screenshot"] = without_params(s, take_screenshot);
    h["upload_and_install"] = with_params<UploadAndInstallParams>(s, upload_app_bundle);

    h["boot"] = command_tool(s, map_boot);
    h["ensure_simulator"] = command_tool(s, map_ensure_simulator);
    h["apps"] = fixed_command(s, "apps");
    h["appstate"] = fixed_command(s, "appstate");
    h["session_list"] = fixed_command(s, "session", {"list"});
    h["open_app"] = command_tool(s, map_open_app);
    h["close_app"] = command_tool(s, map_close_app);
    h["install_app"] = command_tool(s, map_install_app);
    h["reinstall_app"] = command_tool(s, map_reinstall_app);
    h["home"] = fixed_command(s, "home");
    h["back"] = fixed_command(s, "back");
    h["app_switcher"] = fixed_command(s, "app-switcher");
    h["press"] = command_tool(s, map_press);
    h["long_press"] = command_tool(s, map_long_press);
    h["focus"] = command_tool(s, map_focus);
    h["fill"] = command_tool(s, map_fill);
    h["type_text"] = command_tool(s, map_type_text);
    h["swipe"] = command_tool(s, map_swipe);
    h["scroll"] = command_tool(s, map_scroll);
    h["scroll_into_view"] = command_tool(s, map_scroll_into_view);
    h["pinch"] = command_tool(s, map_pinch);
    // snapshot is the only fixed command with a flag: "i" set to true.
    h["snapshot"] = fixed_command(s, "snapshot", {}, Json{{"i", true}});
    h["diff_snapshot"] = fixed_command(s, "diff", {"snapshot"});
    h["find"] = command_tool(s, map_find);
    h["get"] = command_tool(s, map_get);
    h["is_element"] = command_tool(s, map_is_element);
    h["wait"] = command_tool(s, map_wait);
    h["alert"] = command_tool(s, map_alert);
    h["clipboard_read"] = fixed_command(s, "clipboard", {"read"});
    h["clipboard_write"] = command_tool(s, map_clipboard_write);
    h["settings"] = command_tool(s, map_settings);
    h["logs_path"] = fixed_command(s, "logs", {"path"});
    h["logs_start"] = fixed_command(s, "logs", {"start"});
    h["logs_stop"] = fixed_command(s, "logs", {"stop"});
    h["logs_clear"] = fixed_command(s, "logs", {"clear"});
    h["logs_mark"] = fixed_command(s, "logs", {"mark"});
    h["logs_doctor"] = fixed_command(s, "logs", {"doctor"});
    h["network_dump"] = command_tool(s, map_network_dump);
    h["network_log"] = fixed_command(s, "network", {"log"});
    h["perf"] = fixed_command(s, "perf");
    h["trace_start"] = fixed_command(s, "trace", {"start"});
    h["trace_stop"] = fixed_command(s, "trace", {"stop"});
    h["push_file"] = command_tool(s, map_push_file);
    h["trigger_app_event"] = command_tool(s, map_trigger_app_event);
    h["batch"] = command_tool(s, map_batch);
    h["replay"] = command_tool(s, map_replay);
    return h;
}

// One row of the tool catalogue. record names the parameter record whose schema the tool
// advertises.
struct CatalogueRow {
    std::string_view name;
    std::string_view record;  // empty: no parameter record
    std::string_view description;
};

// Registration order, names, records and descriptions.
const CatalogueRow catalogue[] = {
    {"lease_allocate", "LeaseAllocateParams", R"~(Allocate a device lease. Returns lease_id for subsequent commands. Call this first before interacting with any device. Works with iOS simulators, Android emulators, physical devices, tvOS, and AndroidTV.)~"},
    {"lease_release", "", R"~(Release the current device lease. Call when done to free the device.)~"},
    {"lease_list", "", R"~(List your active device leases on the proxy.)~"},
    {"devices", "", R"~(List available devices and their state (booted, shutdown). Works with iOS simulators, Android emulators, physical devices, tvOS, and AndroidTV.)~"},
    {"boot", "BootParams", R"~(Boot a device and make it ready for use. Specify platform and optionally a device name. Works with iOS simulators, Android emulators, physical devices, tvOS, and AndroidTV.)~"},
    {"ensure_simulator", "EnsureSimulatorParams", R"~(Ensure a specific device exists and is booted. Creates it if needed (iOS simulators only). Use exact device name from 'devices' tool (e.g. 'iPad Air 11-inch (M3)').)~"},
    {"apps", "", R"~(List installed apps on the current device.)~"},
    {"appstate", "", R"~(Get the current app state (foreground app, bundle ID, etc.).)~"},
    {"session_list", "", R"~(List active sessions on the daemon.)~"},
    {"open_app", "OpenAppParams", R"~(Open/launch an app on the device by bundle ID or name. Use relaunch=true to force-restart.)~"},
    {"close_app", "CloseAppParams", R"~(Close an app on the device. Omit app to close the foreground app.)~"},
    {"install_app", "InstallAppParams", R"~(Install an app binary (.ipa/.apk/.app) on the device.)~"},
    {"upload_and_install", "UploadAndInstallParams", R"~(Upload a local app binary (.app/.ipa/.apk) to the remote Mac and install it on the device. Use this when you have a built app on your local machine that needs to be transferred and installed on the remote device.)~"},
    {"reinstall_app", "InstallAppParams", R"~(Uninstall then reinstall an app (fresh state).)~"},
    {"home", "", R"~(Press the Home button (go to home screen).)~"},
    {"back", "", R"~(Press the Back button (Android, or swipe-back on iOS).)~"},
    {"app_switcher", "", R"~(Open the app switcher / recent apps.)~"},
    {"press", "PressParams", R"~(Press/tap a UI element. Use accessibility IDs like "@e5" from a snapshot, or coordinates like "300 500".)~"},
    {"long_press", "LongPressParams", R"~(Long-press a UI element (tap and hold).)~"},
    {"focus", "FocusParams", R"~(Focus a UI element (move accessibility focus to it).)~"},
    {"fill", "FillParams", R"~(Fill/type text into a specific UI element. Clears existing text first.)~"},
    {"type_text", "TypeTextParams", R"~(Type text using the keyboard (not targeting a specific element).)~"},
    {"swipe", "SwipeParams", R"~(Swipe on the screen. Direction: up, down, left, right.)~"},
    {"scroll", "ScrollParams", R"~(Scroll in a direction. Direction: up, down, left, right.)~"},
    {"scroll_into_view", "ScrollIntoViewParams", R"~(Scroll until a target element is visible on screen.)~"},
    {"pinch", "PinchParams", R"~(Pinch gesture. Direction: "in" to zoom out, "out" to zoom in.)~"},
    {"snapshot", "", R"~(Take an accessibility snapshot of the current screen. Returns the UI element tree with IDs you can use with press/fill. Always call this before interacting with UI elements.)~"},
    {"diff_snapshot", "", R"~(Compare current screen to the previous snapshot baseline. Shows what changed (added/removed/modified elements). Useful after performing an action to verify the result.)~"},
    {"find", "FindParams", R"~(Find elements matching a text query in the UI tree.)~"},
    {"get", "GetParams", R"~(Get a property from a UI element (e.g. "text", "value", "label").)~"},
    {"is_element", "IsParams", R"~(Check if a UI element matches a condition ("visible", "enabled", "selected", etc.). Returns true/false.)~"},
    {"screenshot", "", R"~(Take a screenshot of the device. Returns the image so you can see what's on screen.)~"},
    {"wait", "WaitParams", R"~(Wait for an element to appear or a condition to be met. Times out after the specified seconds.)~"},
    {"alert", "AlertParams", R"~(Handle a system alert/dialog. Action: "accept", "dismiss", or the text of a button to tap.)~"},
    {"clipboard_read", "", R"~(Read the device clipboard contents.)~"},
    {"clipboard_write", "ClipboardWriteParams", R"~(Write text to the device clipboard.)~"},
    {"settings", "SettingsParams", R"~(Change device settings. Examples: wifi on/off, appearance light/dark, faceid match/nonmatch, permission grant/deny camera.)~"},
    {"logs_path", "", R"~(Get the path to the app log file for the current session.)~"},
    {"logs_start", "", R"~(Start streaming app logs.)~"},
    {"logs_stop", "", R"~(Stop streaming app logs.)~"},
    {"logs_clear", "", R"~(Clear app logs. Use --restart to also restart log streaming.)~"},
    {"logs_mark", "", R"~(Write a marker to the app log (useful for finding specific points in logs).)~"},
    {"logs_doctor", "", R"~(Check tool/runtime readiness for the current session and device. Useful for diagnosing log setup issues.)~"},
    {"network_dump", "NetworkDumpParams", R"~(Dump captured HTTP network requests from the app. Returns summary/headers/body depending on detail level.)~"},
    {"network_log", "", R"~(Start streaming network log output from the app.)~"},
    {"perf", "", R"~(Get performance metrics (startup timing, memory, etc.) for the current session.)~"},
    {"trace_start", "", R"~(Start a performance trace.)~"},
    {"trace_stop", "", R"~(Stop a performance trace and return results.)~"},
    {"push_file", "PushParams", R"~(Push a file to the device.)~"},
    {"trigger_app_event", "TriggerAppEventParams", R"~(Trigger a custom app event (e.g. deep link, push notification simulation).)~"},
    {"batch", "BatchParams", R"~(Run a batch of commands from a steps file or inline JSON array.)~"},
    {"replay", "ReplayParams", R"~(Replay a previously recorded session (.tw file). Use update=true to update selectors in-place.)~"},};

// The record is looked up by name in all_records with a linear search, and that record's shared
// schema is returned.
std::shared_ptr<const Json> schema_of(std::string_view record) {
    if (record.empty()) return empty_input_schema();  // a fresh object for each such tool
    for (const auto& entry : all_records()) {
        if (entry.name == record) return entry.schema();
    }
    // A catalogue record name absent from all_records stops the build with this exception rather
    // than registering a tool without a schema.
    throw std::logic_error("unknown parameter record");
}

}  // namespace

// lease "auto" turns on automatic allocation and leaves the slot empty. Any other value becomes
// the initial lease id. Without one, lease-bound tools fail with no_lease_message until
// lease_allocate runs.
RemoteApp build_remote_server(std::string url, std::string token, std::optional<std::string> lease,
                              tw::client::HttpSettings http) {
    auto server = std::make_shared<RemoteServer>();
    server->auto_lease = lease && *lease == "auto";
    // This shared client carries no lease id; it serves the lease and device listing calls. url
    // and token are passed as lvalues before the moves below, so this step must stay ahead of
    // them.
    server->client = std::make_shared<const tw::client::ProxyClient>(url, token, std::string(agent_id), std::nullopt, http);
    server->base_url = std::move(url);
    server->token = std::move(token);
    // lease is moved only in the non-auto case, where it holds the starting id. In auto mode the
    // slot starts empty.
    server->lease_slot = std::make_shared<LeaseSlot>(server->auto_lease ? std::nullopt : std::move(lease));
    // The stored settings are copied by lease_bound_client, which turns on fresh connections for
    // each device call.
    server->http = http;

    RemoteApp app;
    app.server = server;
    // The handler table is built once. Its entries are moved out below and the table is then
    // discarded.
    auto table = handlers(server);
    // Tools are registered in catalogue order, so the order clients see follows the catalogue
    // array, not the handler map.
    for (const auto& row : catalogue) {
        auto handler = table.find(row.name);
        // A catalogue name with no handler is a construction error and throws. A handler with no
        // catalogue row is never registered.
        if (handler == table.end()) throw std::logic_error("tool without a body");
        app.tools.push_back(mcp::Tool{std::string(row.name), std::string(row.description), schema_of(row.record),
                                      std::move(handler->second)});
    }
    return app;
}

}  // namespace tw::remote
