/*
 * Checks and runs one client command: the word must be in allowed_commands, X-Lease-Id must name a
 * lease the lease manager validates, and every flag and positional must pass the argument rules.
 * Only then are the command, positionals and flags handed to the tool runner with the lease's
 * state directory and session, and its JSON answer becomes the reply.
 */
#include "routes/command.hpp"

#include <algorithm>

#include "daemon/client.hpp"
#include "lease/manager.hpp"
#include "routes/lease.hpp"

namespace tw::proxy::routes {
namespace {

// ASCII letters, digits, '-' and '_' only, so a key such as "out=x" or one holding a space fails.
bool is_flag_key_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

bool is_safe_flag_key(const std::string& key) {
    // A leading '-' is refused, so a key cannot bring dashes of its own; the three reserved names
    // are compared exactly.
    if (key.empty() || key.front() == '-') return false;
    if (!std::all_of(key.begin(), key.end(), is_flag_key_char)) return false;
    return key != "json" && key != "state-dir" && key != "session";
}

// A text that reaches the tool as an argument of its own, or as an element of an array flag: it
// must not end our options ("--"), name our own ("--state-dir...", "--session...") or hold a NUL
// byte, which would cut the argument short.
bool is_safe_argument_text(std::string_view arg) {
    return arg != "--" && !arg.starts_with("--state-dir") && !arg.starts_with("--session") &&
           arg.find('\0') == std::string_view::npos;
}

bool is_safe_flag_value(const nlohmann::json& value) {
    if (value.is_string()) return is_safe_argument_text(value.get_ref<const std::string&>());
    // Numbers, booleans, null and objects pass unchecked; in an array only its string elements are
    // checked.
    if (!value.is_array()) return true;
    return std::all_of(value.begin(), value.end(), [](const nlohmann::json& element) {
        return !element.is_string() || is_safe_argument_text(element.get_ref<const std::string&>());
    });
}

}  // namespace

// A linear, case-sensitive match over the table, so "Boot" is refused.
bool is_allowed_command(std::string_view command) {
    return std::find(allowed_commands.begin(), allowed_commands.end(), command) != allowed_commands.end();
}

Result<Unit, ApiError> check_client_arguments(const CommandRequest& request) {
    for (const auto& [key, value] : request.flags.items())
        if (!is_safe_flag_key(key) || !is_safe_flag_value(value)) return err(ApiError::bad_request("flag not allowed"));
    for (const auto& arg : request.positionals)
        if (!is_safe_argument_text(arg)) return err(ApiError::bad_request("positional argument not allowed"));
    return Unit{};
}

boost::asio::awaitable<Result<nlohmann::json, ApiError>> run_command(AppState state, const http::Request& request,
                                                                     CommandRequest command) {
    // The word is checked before any lease lookup, the arguments only after validation, so a bad
    // argument sent with an unknown lease reports the lease error.
    if (!is_allowed_command(command.command)) co_return err(ApiError::forbidden_command(command.command));
    auto lease_id = extract_lease_id(request);
    if (!lease_id) co_return err(std::move(lease_id).error());
    auto lease = co_await state.lease_manager->validate(std::move(*lease_id));
    if (!lease) co_return err(std::move(lease).error());
    if (auto checked = check_client_arguments(command); !checked) co_return err(std::move(checked).error());

    // A flags value that is not a JSON object is sent as an empty object.
    nlohmann::json flags = command.flags.is_object() ? std::move(command.flags) : nlohmann::json::object();
    auto answer = co_await daemon::run_tool_cli(std::move(command.command), std::move(command.positionals),
                                                std::move(flags), lease->state_dir, lease->session);
    co_return answer;
}

boost::asio::awaitable<http::HandlerResult> command_handler(AppState state, http::Request& request) {
    auto body = co_await request.read_json_body();
    // A body that fails to read returns its own error; a decode rejection is answered as plain
    // text with its own status and body.
    if (!body) co_return std::move(body).error();
    auto command = decode_command_request(*body);
    if (!command) {
        const Rejection& rejection = command.error();
        co_return http::Response::text(rejection.status, rejection.body);
    }
    auto answer = co_await run_command(std::move(state), request, std::move(*command));
    if (!answer) co_return err(std::move(answer).error());
    co_return json_reply(*answer);
}

}  // namespace tw::proxy::routes
