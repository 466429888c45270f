// tw_remote_mcp: the MCP server that drives remote devices through tw_proxy.
#include <malloc.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include "mcp/server.hpp"
#include "tw/client/off_loop.hpp"
#include "tools/remote_server.hpp"
#include "tw/log.hpp"
#include "tw/runtime.hpp"
#include "tw/text.hpp"

namespace {

// A variable whose value is not valid UTF-8 counts as unset.
std::optional<std::string> read_env(const char* name) {
    const char* value = std::getenv(name);
    if (!value || !tw::is_valid_utf8(value)) return std::nullopt;
    return std::string(value);
}

// The start-up error, written like the log lines: a host that leaves standard error unread never
// holds the exit.
int fail(const std::string& quoted_message) {
    tw::log::write_text("Error: \"" + quoted_message + "\"\n");
    tw::log::flush_without_waiting();
    return 1;
}

}  // namespace

int main() {
    // Before any thread or child starts: SIGCHLD at its default, SIGPIPE ignored (a write to a closed
    // standard output or socket fails with EPIPE).
    tw::set_signal_dispositions();
    // Large replies are built and freed on several threads, each with a malloc arena of its own. glibc
    // lets an arena other than the main one keep a free top of up to twice the largest block freed so
    // far (64 MiB at most), and the trim after large work does not reach those tops: a fixed threshold
    // keeps each small, so what a burst of large replies took goes back.
    ::mallopt(M_TRIM_THRESHOLD, 1 << 20);
    // The host may leave standard error unread: no thread of the loop ever waits for it.
    tw::log::init(tw::log::QueuedDelivery{std::string(tw::remote::log_target)});

    auto url = read_env("TW_REMOTE_URL");
    if (!url) return fail("TW_REMOTE_URL environment variable required");
    auto token = read_env("TW_REMOTE_TOKEN");
    if (!token) return fail("TW_REMOTE_TOKEN environment variable required");
    auto lease = read_env("TW_REMOTE_LEASE");

    const bool auto_lease = lease && *lease == "auto";
    tw::log::info(tw::remote::log_target, "starting tw-remote-mcp",
                  {{"url", tw::client::redact_url(*url)}, {"auto_lease", auto_lease ? "true" : "false"}});

    auto app = tw::remote::build_remote_server(std::move(*url), std::move(*token), std::move(lease));
    mcp::Server server(tw::remote::server_info(), std::move(app.tools));

    mcp::ServeOptions options;
    options.call_executor = tw::client::transfer_executor;  // a call and its requests on one strand
    options.off_loop = tw::client::off_loop;                // and its heavy work off that strand
    options.off_loop_bytes = tw::client::off_loop_bytes;
    options.after_long_answer = tw::client::give_back_memory_soon;  // what the answer took goes back too
    mcp::ServeOutcome outcome = mcp::serve_stdio(server, options);
    std::fflush(stdout);
    // Serving ended with calls still running, or answers still being written: their threads are left
    // as they are, so nothing is destroyed and no exit handler runs (nor a leak check of a sanitizer,
    // which would take what those threads still hold for leaks). What was logged is written first, as
    // far as standard error takes it without waiting.
    const int status = outcome.ok ? 0 : 1;
    if (!outcome.ok) tw::log::write_text("Error: " + outcome.error + "\n");
    tw::log::flush_without_waiting();
    if (!outcome.ok || !outcome.drained) std::_Exit(status);
    return 0;
}
