/*
 * Runs the external tool through npx and turns its output into a JSON result or an ApiError.
 * build_tool_args turns a command word, positional arguments and a JSON flags object into the
 * argument list (ending with --json and optional state-dir and session), tool_command wraps it in
 * the npx invocation, and run_tool_cli runs it as a child process under the given limits.
 * judge_tool_output then decides from standard output, standard error and the exit code whether
 * the run succeeded. The version helpers run the same wrapper with only --version, one keeping the
 * output and one only the exit status.
 */
#include "daemon/client.hpp"

#include "tw/json.hpp"
#include "tw/log.hpp"
#include "tw/text.hpp"

namespace tw::proxy::daemon {
namespace {

constexpr std::string_view log_target = "tw_proxy::daemon::client";

// The flag's name on the command line.
std::string flag_name(const std::string& key) {
    // A one-character key becomes "-v", a longer one "--verbose".
    return key.size() == 1 ? "-" + key : "--" + key;
}

void append_flags(const nlohmann::json& flags, std::vector<std::string>& list) {
    // Anything but an object contributes no flags.
    if (!flags.is_object()) return;
    for (const auto& [key, value] : flags.items()) {  // nlohmann keeps object keys in byte order
        // {"a": true, "q": false, "name": "x", "count": 3} gives "-a", "--count", "3", "--name",
        // "x": a false boolean is left out entirely.
        if (value.is_boolean()) {
            if (value.get<bool>()) list.push_back(flag_name(key));
        } else if (value.is_string()) {
            list.push_back(flag_name(key));
            list.push_back(value.get<std::string>());
        } else {  // null, numbers, arrays and objects: their compact JSON text
            list.push_back(flag_name(key));
            // null becomes "null", [1,2] becomes "[1,2]".
            list.push_back(json_text(value));
        }
    }
}

// `["a", "b \"c\""]`: the argument list as the DEBUG event shows it, each element quoted and escaped
// as a string value is, so the list reads back exactly.
std::string list_notation(const std::vector<std::string>& list) {
    std::string text = "[";
    for (std::size_t i = 0; i < list.size(); ++i) {
        if (i) text += ", ";
        text += debug_quoted(list[i]);
    }
    return text + "]";
}

// Rejects documents nested too deeply before the tree is built.

std::string_view without_line_end(std::string_view line) {
    // Drops one trailing carriage return so CRLF output compares like LF.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return line;
}

// The first standard-error line that begins with "Error", whole.
std::optional<std::string> first_error_line(std::string_view err) {
    // For "warn\nError: no device\r\n" this returns "Error: no device"; with no such line,
    // nullopt.
    while (!err.empty()) {
        auto newline = err.find('\n');
        std::string_view line = newline == std::string_view::npos ? err : without_line_end(err.substr(0, newline));
        if (line.starts_with("Error")) return std::string(line);
        if (newline == std::string_view::npos) break;
        err.remove_prefix(newline + 1);
    }
    return std::nullopt;
}

// Prefers a string error.message, then a string error, then the fixed text.
std::string failure_message(const nlohmann::json& answer) {
    auto error = answer.find("error");
    if (error != answer.end()) {
        if (error->is_object()) {
            auto message = error->find("message");
            if (message != error->end() && message->is_string()) return message->get<std::string>();
        }
        if (error->is_string()) return error->get<std::string>();
    }
    return "command failed";
}

// `npx tapwell --version`.
process::Command version_command() {
    return tool_command({"--version"});
}

}  // namespace

// The first argument is the package run by npx, followed by the caller's arguments unchanged.
process::Command tool_command(std::vector<std::string> args) {
    process::Command command;
    command.program = "npx";
    command.args.reserve(args.size() + 1);
    command.args.push_back("tapwell");
    for (auto& arg : args) command.args.push_back(std::move(arg));
    // Sets npm's yes setting to false in the child's environment.
    command.env.emplace_back("npm_config_yes", "false");
    return command;
}

boost::asio::awaitable<Result<process::Output, process::Error>> run_tool_version() {
    auto command = version_command();  // built outside the co_await (g++ 12 rejects it inside)
    co_return co_await process::run(std::move(command));
}

boost::asio::awaitable<bool> probe_tool_version() {
    auto command = version_command();
    command.out = process::Stream::drain;  // only the exit code counts: however much it prints costs nothing
    command.err = process::Stream::drain;
    auto output = co_await process::run(std::move(command));
    // False both when the process cannot be started and when it does not report success.
    co_return output && output->success();
}

Result<std::vector<std::string>, ApiError> build_tool_args(std::string_view command, std::vector<std::string> args,
                                                           const nlohmann::json& flags,
                                                           const std::optional<std::filesystem::path>& state_dir,
                                                           const std::optional<std::string>& session) {
    std::vector<std::string> list;
    // Room for the command, the arguments, two per flag, --json, and two each for state dir and
    // session.
    list.reserve(args.size() + 2 * flags.size() + 6);
    list.emplace_back(command);
    for (auto& arg : args) list.push_back(std::move(arg));
    append_flags(flags, list);
    list.emplace_back("--json");
    if (state_dir) {
        const std::string& path_text = state_dir->native();
        // A state-dir path that is not valid UTF-8 is refused rather than passed to the tool.
        if (!is_valid_utf8(path_text)) return err(ApiError::internal("invalid state-dir path"));
        list.emplace_back("--state-dir");
        list.push_back(path_text);
    }
    if (session) {
        list.emplace_back("--session");
        list.push_back(*session);
    }
    return list;
}

std::optional<nlohmann::json> parse_json_document(std::string_view text) {
    auto value = tw::json::parse(text);  // nesting deeper than tw::json::max_depth is refused
    if (!value) return std::nullopt;
    return std::move(*value);
}

Result<nlohmann::json, ApiError> judge_tool_output(std::string_view out, std::string_view err, int exit_code) {
    // Parseable output wins whatever the exit code: an object with success false becomes an error
    // carrying its message, and any other document, including one without success, is the result.
    if (auto answer = parse_json_document(out)) {
        if (answer->is_object()) {
            auto success = answer->find("success");
            if (success != answer->end() && success->is_boolean() && !success->get<bool>())
                return tw::err(ApiError::daemon_error(failure_message(*answer)));
        }
        return std::move(*answer);
    }
    // Unparseable output with exit 0 is an error of its own; with any other code, stderr's first
    // Error line explains it, e.g. exit 1 with "Error: no device" gives that line.
    if (exit_code == 0) return tw::err(ApiError::daemon_error("invalid JSON output from tapwell"));
    return tw::err(ApiError::daemon_error(first_error_line(err).value_or("command failed")));
}

void emit_tool_cli_completed(int exit_code, std::size_t stdout_len, std::size_t stderr_len) {
    log::debug(log_target, "tapwell completed",
               {{"exit_code", std::to_string(exit_code)},
                {"stdout_len", std::to_string(stdout_len)},
                {"stderr_len", std::to_string(stderr_len)}});
}

boost::asio::awaitable<Result<nlohmann::json, ApiError>> run_tool_cli(
    std::string command, std::vector<std::string> args, nlohmann::json flags,
    std::optional<std::filesystem::path> state_dir, std::optional<std::string> session, ToolRunLimits limits) {
    // The flags go bottom-up whichever way this ends: their own teardown takes memory, and ends the
    // process when an exception for want of memory unwinds this frame.
    tw::json::DismantleOnExit flags_freed(flags);
    auto list = build_tool_args(command, std::move(args), flags, state_dir, session);
    // A bad argument list is returned before any process starts.
    if (!list) co_return tw::err(std::move(list).error());
    // The quoted list is built only when the debug event would be written.
    if (log::enabled(log::Level::debug, log_target))
        log::debug(log_target, "invoking tapwell CLI", {{"command", command}, {"args", list_notation(*list)}});

    auto child = tool_command(std::move(*list));
    const bool bounded = limits.time_limit || limits.kill_on_cancel;
    // Only a run with a time limit or kill-on-cancel gets its own process group.
    child.own_process_group = bounded;
    auto output = co_await process::run(std::move(child), process::RunOptions{limits.time_limit, limits.kill_on_cancel});
    if (!output) co_return tw::err(ApiError::daemon_error("failed to run tapwell: " + output.error().message));

    // Both streams are made UTF-8 before judging; the logged lengths are those of the converted
    // texts.
    std::string out = lossy_utf8(output->out);
    std::string err_text = lossy_utf8(output->err);
    emit_tool_cli_completed(output->exit_code, out.size(), err_text.size());
    co_return judge_tool_output(out, err_text, output->exit_code);
}

}  // namespace tw::proxy::daemon
