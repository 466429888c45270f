// The one runner of the device tool: every `npx tapwell ...` of the proxy starts here.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "error.hpp"
#include "tw/process.hpp"
#include "tw/result.hpp"

namespace tw::proxy::daemon {

// `npx tapwell <args...>`, started directly, standard input from /dev/null, both outputs captured,
// and npx told never to download anything (npm_config_yes=false).
process::Command tool_command(std::vector<std::string> args);

// `npx tapwell --version`, both outputs captured, no time limit.
boost::asio::awaitable<Result<process::Output, process::Error>> run_tool_version();

// Whether the version query exits with code 0 (the health route's test). Both outputs are read to
// their end and dropped as they arrive.
boost::asio::awaitable<bool> probe_tool_version();

// The argument list that follows `tapwell` for one run: the command word, the positionals,
// the flags (members of a JSON object in key byte order; "-k" for a one-byte key, "--key"
// otherwise; strings as they are, numbers and nested values as compact JSON, true as the name
// alone, false left out, null as "null"), then "--json", then "--state-dir <dir>" and
// "--session <name>" when given. Internal("invalid state-dir path") for a directory whose path
// is not UTF-8 text.
Result<std::vector<std::string>, ApiError> build_tool_args(std::string_view command, std::vector<std::string> args,
                                                           const nlohmann::json& flags,
                                                           const std::optional<std::filesystem::path>& state_dir,
                                                           const std::optional<std::string>& session);

// Whether text is one JSON document (white space around it allowed, nesting below 128 levels);
// the value when it is.
std::optional<nlohmann::json> parse_json_document(std::string_view text);

// How one run's output (already decoded as UTF-8) becomes the reply: the JSON answer unless it is
// an object with "success" false; without JSON, the exit code and the first standard-error line
// that begins with "Error" decide.
Result<nlohmann::json, ApiError> judge_tool_output(std::string_view out, std::string_view err, int exit_code);

// The DEBUG event "tapwell completed"; every place that runs the tool reports through it.
void emit_tool_cli_completed(int exit_code, std::size_t stdout_len, std::size_t stderr_len);

// Bounds of one run. The default has none: no time limit, and when the caller stops waiting the
// child runs on by itself and is reaped when it ends. A bounded run (the live capture) puts the
// tool in its own process group, which is killed past the limit or when the caller cancels.
struct ToolRunLimits {
    std::optional<std::chrono::milliseconds> time_limit;
    bool kill_on_cancel = false;
};

// Runs `npx tapwell <build_tool_args...>` and judges its output.
boost::asio::awaitable<Result<nlohmann::json, ApiError>> run_tool_cli(
    std::string command, std::vector<std::string> args, nlohmann::json flags,
    std::optional<std::filesystem::path> state_dir, std::optional<std::string> session,
    ToolRunLimits limits = {});

}  // namespace tw::proxy::daemon
