// POST /api/command: one allowed device command, run with the lease's state directory and session.
#pragma once

#include <array>
#include <string_view>

#include <nlohmann/json.hpp>

#include "server/extract.hpp"
#include "server/router.hpp"
#include "state.hpp"

namespace tw::proxy::routes {

// The command words a client may run, in table order.
inline constexpr std::array<std::string_view, 46> allowed_commands = {
    "boot",      "open",   "close",          "install",   "reinstall",    "launch",  "terminate",
    "home",      "back",   "app-switcher",   "press",     "click",        "tap",     "long-press",
    "focus",     "type",   "fill",           "swipe",     "scroll",       "scrollintoview",
    "pinch",     "snapshot", "diff",         "find",      "get",          "is",      "screenshot",
    "wait",      "alert",  "batch",          "devices",   "appstate",     "apps",    "session",
    "ensure-simulator",    "clipboard",      "settings",  "logs",         "network", "replay",
    "perf",      "metrics", "trace",         "push",      "trigger-app-event",       "keyboard",
};

bool is_allowed_command(std::string_view command);

// Refuses client arguments that would add or override the runner's own options: a flag key that
// is empty, starts with "-", holds "=" or a byte outside letters, digits, "-" and "_", or is
// json, state-dir or session; a positional, a string flag value or a string element of an array
// flag value that is "--" or starts with "--state-dir" or "--session". Any of those texts holding
// a NUL byte is refused too: the tool would get it cut short.
Result<Unit, ApiError> check_client_arguments(const CommandRequest& request);

// The tool's JSON answer, or: ForbiddenCommand, LeaseRequired, LeaseNotFound, LeaseExpired,
// BadRequest (arguments), DaemonError or Internal (from the runner).
boost::asio::awaitable<Result<nlohmann::json, ApiError>> run_command(AppState state, const http::Request& request,
                                                                     CommandRequest command);

boost::asio::awaitable<http::HandlerResult> command_handler(AppState state, http::Request& request);

}  // namespace tw::proxy::routes
