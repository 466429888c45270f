// Fuzzes the rule that turns one run of the device tool (standard output, standard error, exit
// code) into the proxy's reply, after both streams are decoded as lossy UTF-8 as the runner does.
//
// Checked: a success is the one JSON document of standard output and never an object with
// "success" false; such an object gives its error text (or "command failed"); without JSON, exit
// code 0 gives "invalid JSON output from tapwell" and any other code the first standard-error line
// that begins with "Error" (its line end removed) or "command failed". A JSON answer also goes
// through the argument builder as flags, which must end the list with "--json".
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "daemon/client.hpp"
#include "fuzz_require.hpp"
#include "tw/text.hpp"

namespace {

using Json = nlohmann::json;
using tw::fuzz::require;
using tw::proxy::ApiError;

// The first line of `err` that begins with "Error", without its line feed and a carriage return
// right before that line feed.
std::optional<std::string> expected_error_line(std::string_view err) {
    std::size_t start = 0;
    if (!err.starts_with("Error")) {
        start = err.find("\nError");
        if (start == std::string_view::npos) return std::nullopt;
        ++start;
    }
    std::size_t end = err.find('\n', start);
    std::string_view line = err.substr(start, end == std::string_view::npos ? err.size() - start : end - start);
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    return std::string(line);
}

std::string expected_failure_text(const Json& answer) {
    auto error = answer.find("error");
    if (error == answer.end()) return "command failed";
    if (error->is_object() && error->contains("message") && (*error)["message"].is_string())
        return (*error)["message"];
    if (error->is_string()) return *error;
    return "command failed";
}

void check_flags(const Json& flags) {
    auto args = tw::proxy::daemon::build_tool_args("snapshot", {}, flags, std::nullopt, std::nullopt);
    require(args && args->front() == "snapshot" && args->back() == "--json");
}

}  // namespace

// Input: one byte for the exit code (signed), two for the length of standard output, then standard
// output followed by standard error.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 3) return 0;
    int exit_code = static_cast<std::int8_t>(data[0]);
    std::string_view rest(reinterpret_cast<const char*>(data + 3), size - 3);
    std::size_t out_size = (data[1] << 8 | data[2]) % (rest.size() + 1);
    std::string out = tw::lossy_utf8(rest.substr(0, out_size));
    std::string err = tw::lossy_utf8(rest.substr(out_size));

    auto result = tw::proxy::daemon::judge_tool_output(out, err, exit_code);
    auto document = tw::proxy::daemon::parse_json_document(out);
    if (document) {
        bool refused = document->is_object() && document->contains("success") && (*document)["success"] == false;
        if (refused) {
            require(!result && result.error().kind() == ApiError::Kind::DaemonError);
            require(result.error().detail() == expected_failure_text(*document));
        } else {
            require(result && *result == *document);
        }
        check_flags(*document);
        return 0;
    }
    require(!result && result.error().kind() == ApiError::Kind::DaemonError);
    const std::string& message = result.error().detail();
    require(tw::is_valid_utf8(message));
    if (exit_code == 0) {
        require(message == "invalid JSON output from tapwell");
    } else {
        require(message == expected_error_line(err).value_or("command failed"));
    }
    return 0;
}
