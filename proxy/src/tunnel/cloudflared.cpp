/*
 * Starts cloudflared as a child process in quick, token or credentials mode and turns it into a
 * TunnelHandle. start_tunnel chooses the mode, and start_cloudflared spawns the program with its
 * stderr captured. When the public address has to be learned, wait_for_tunnel_url reads stderr
 * line by line through LineReader and scan_tunnel_line, racing a 30 s timer. Otherwise the output
 * is drained from the start and a fixed 3 s pause stands in for readiness. After any scan, the
 * pipe goes to a detached drain so that the child never blocks on it.
 */
#include "tunnel/cloudflared.hpp"
#include "tw/use_awaitable.hpp"

#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <memory>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "tw/log.hpp"
#include "tw/process.hpp"
#include "tw/text.hpp"

namespace tw::proxy::tunnel {
namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr std::string_view target = "tw_proxy::tunnel::cloudflared";
// wait_for_tunnel_url waits this long for an address line, then returns the handle without a URL.
constexpr auto address_time_limit = std::chrono::seconds(30);
// A fixed pause for the named modes that do not scan, taken before their handle is returned.
constexpr auto named_start_wait = std::chrono::seconds(3);
constexpr std::size_t read_buffer_size = 8192;

// A started cloudflared whose error output has not been handed on yet.
struct Child {
    int pid = -1;
    // Stays -1 when pidfd_open fails; terminate then sends no signal.
    int pidfd = -1;
    int err_fd = -1;
};

// Reads cloudflared's error output: line by line for the address scan, then as raw bytes.
class LineReader {
public:
    explicit LineReader(asio::posix::stream_descriptor stream) : stream_(std::move(stream)) {}

    // The next line without its line feed (the last one may have none); nullopt when the output
    // ended or a read failed.
    asio::awaitable<std::optional<std::string>> next_line() {
        while (true) {
            // The search starts at scanned_, so bytes already checked are not searched again: with
            // pending_ "abc" (scanned_ 3) and a read of "d\nx", the feed is found at 4, the line
            // is "abcd" and "x" stays pending.
            auto feed = pending_.find('\n', scanned_);
            if (feed != std::string::npos) {
                std::string line = pending_.substr(0, feed);
                pending_.erase(0, feed + 1);
                scanned_ = 0;
                co_return line;
            }
            // All of pending_ is now known to hold no line feed, so the next search after a read
            // starts where the new bytes begin.
            scanned_ = pending_.size();
            if (ended_) {
                if (pending_.empty()) co_return std::nullopt;
                // pending_ becomes empty, so the scan position goes back to zero; the tail is
                // handed out once, and the next call gives nullopt.
                scanned_ = 0;
                co_return std::exchange(pending_, {});
            }
            if (!co_await read_more()) co_return std::nullopt;  // cancelled: what was read stays
        }
    }

    // Reads and drops everything until the output ends, whatever its bytes.
    asio::awaitable<void> drain() {
        pending_.clear();
        std::array<char, read_buffer_size> buffer;
        while (!ended_) {
            auto [error, count] = co_await stream_.async_read_some(asio::buffer(buffer), tw::use_tuple);
            // Any error ends the drain, including end of file and a cancelled read; the bytes read
            // are ignored.
            if (error) ended_ = true;
        }
    }

private:
    // Appends one read to the pending bytes. False when the read was cancelled.
    asio::awaitable<bool> read_more() {
        std::array<char, read_buffer_size> buffer;
        auto [error, count] = co_await stream_.async_read_some(asio::buffer(buffer), tw::use_tuple);
        // The bytes are appended before the error is checked, so a count that comes with an error
        // is still kept.
        pending_.append(buffer.data(), count);
        // Cancellation comes from the timer winning the race in wait_for_tunnel_url; ended_ stays
        // false, so the later drain keeps reading the same stream.
        if (error == asio::error::operation_aborted) co_return false;
        // End of file or any other error marks the output ended, and next_line then returns the
        // unterminated tail.
        if (error) ended_ = true;
        co_return true;
    }

    asio::posix::stream_descriptor stream_;
    std::string pending_;
    std::size_t scanned_ = 0;   // bytes of pending_ known to hold no line feed
    // Once set, no more reads are made by next_line or drain.
    bool ended_ = false;
};

asio::awaitable<std::optional<std::string>> extract_tunnel_url(LineReader& reader, std::string_view expected_domain) {
    // Stops at the first found line, at a stop (a line that is not valid UTF-8), or when next_line
    // gives nothing (end of output or cancellation); only found yields a URL.
    while (auto line = co_await reader.next_line()) {
        ScanStep step = scan_tunnel_line(*line, expected_domain);
        if (step.kind == ScanStep::Kind::found) co_return std::move(step.url);
        if (step.kind == ScanStep::Kind::stop) break;
    }
    co_return std::nullopt;
}

// Decodes the code point at `at` of valid UTF-8 text and gives its length in bytes.
std::pair<char32_t, std::size_t> decode_at(std::string_view text, std::size_t at) {
    auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[at + i]); };
    unsigned char lead = byte(0);
    if (lead < 0x80) return {lead, 1};
    if (lead < 0xE0) return {char32_t(lead & 0x1F) << 6 | (byte(1) & 0x3F), 2};
    // The caller has already checked validity, so the continuation bytes are present. Example: E2
    // 80 83 takes this branch and gives (0x2 << 12) | (0x00 << 6) | 0x03 = U+2003 with length 3.
    if (lead < 0xF0) return {char32_t(lead & 0x0F) << 12 | char32_t(byte(1) & 0x3F) << 6 | (byte(2) & 0x3F), 3};
    return {char32_t(lead & 0x07) << 18 | char32_t(byte(1) & 0x3F) << 12 | char32_t(byte(2) & 0x3F) << 6 |
                (byte(3) & 0x3F),
            4};
}

// Debug form of a present optional text: Some("...") with quotes, backslashes and controls escaped.
std::string some_debug(std::string_view text) { return "Some(" + debug_quoted(text) + ")"; }

// Gives -1 when the syscall fails, and the handle then carries no pidfd.
int open_pidfd(int pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

// Starts cloudflared: output discarded, error output captured, input from /dev/null, killed
// when the proxy ends. A failure to start is logged and gives nothing.
std::optional<Child> start_cloudflared(const asio::any_io_executor& executor, std::vector<std::string> args,
                                       std::vector<std::pair<std::string, std::string>> env = {}) {
    process::Command command;
    command.program = "cloudflared";
    command.args = std::move(args);
    command.env = std::move(env);
    command.out = process::Stream::discard;
    command.err = process::Stream::capture;
    command.stdin_null = true;
    command.die_with_parent = true;
    // not_found tells a missing program apart from other start failures, so that the warning says
    // which case happened.
    auto started = process::spawn_detached(executor, command);
    if (!started) {
        if (started.error().not_found()) log::warn(target, "cloudflared not found in PATH; tunnel disabled");
        else log::warn(target, "failed to start cloudflared; tunnel disabled", {{"e", started.error().display()}});
        return std::nullopt;
    }
    return Child{started->pid, open_pidfd(started->pid), started->err_fd};
}

// The coroutine frame owns the reader, so the reader and its descriptor live until the drain ends.
asio::awaitable<void> drain_stderr(std::unique_ptr<LineReader> reader) { co_await reader->drain(); }

void spawn_drain(const asio::any_io_executor& executor, std::unique_ptr<LineReader> reader) {
    asio::co_spawn(executor, drain_stderr(std::move(reader)), asio::detached);
}

std::unique_ptr<LineReader> reader_for(const asio::any_io_executor& executor, int fd) {
    return std::make_unique<LineReader>(asio::posix::stream_descriptor(executor, fd));
}

// Named modes that do not scan: the error output is drained from the start so that cloudflared
// never blocks on a full pipe.
void drain_from_start(const asio::any_io_executor& executor, const Child& child) {
    if (child.err_fd >= 0) spawn_drain(executor, reader_for(executor, child.err_fd));
}

asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration duration) {
    asio::steady_timer timer(co_await asio::this_coro::executor, duration);
    // use_tuple turns a timer error into a value instead of an exception, so a cancelled wait just
    // returns.
    co_await timer.async_wait(tw::use_tuple);
}

asio::awaitable<Result<std::optional<TunnelHandle>, ApiError>> wait_for_tunnel_url(Child child,
                                                                                    std::string_view expected_domain) {
    auto executor = co_await asio::this_coro::executor;
    // Without a pipe there is nothing to scan, so the child is killed through a temporary handle
    // and an internal error is returned.
    if (child.err_fd < 0) {
        TunnelHandle(child.pid, child.pidfd, std::nullopt).terminate();
        co_return err(ApiError::internal("failed to capture cloudflared stderr"));
    }
    auto reader = reader_for(executor, child.err_fd);
    asio::steady_timer limit(executor, address_time_limit);
    // The || operator returns as soon as one side ends and cancels the other. Index 0 means the
    // scan ended first, though its value may still be nullopt after end of output or a stop line.
    auto outcome = co_await (extract_tunnel_url(*reader, expected_domain) ||
                             limit.async_wait(tw::use_tuple));
    std::optional<std::string> url;
    if (outcome.index() == 0) url = std::move(std::get<0>(outcome));
    // The warning is logged both when the timer won and when the scan ended without an address.
    if (url) log::info(target, "cloudflare tunnel established", {{"url", *url}});
    else log::warn(target, "timed out waiting for cloudflared tunnel URL");
    // The reader goes to a detached drain whether or not an address was found; the child keeps
    // running.
    spawn_drain(executor, std::move(reader));
    co_return std::optional<TunnelHandle>(TunnelHandle(child.pid, child.pidfd, std::move(url)));
}

asio::awaitable<Result<std::optional<TunnelHandle>, ApiError>> start_quick_tunnel(std::string local_address) {
    auto executor = co_await asio::this_coro::executor;
    log::info(target, "starting quick tunnel (anonymous, random URL)");
    auto child = start_cloudflared(executor, {"tunnel", "--url", local_address});
    // A failed start is a success without a handle, not an error; start_cloudflared has already
    // logged the reason.
    if (!child) co_return std::optional<TunnelHandle>();
    auto handle = co_await wait_for_tunnel_url(*child, quick_tunnel_domain);
    co_return std::move(handle);
}

// The connector token reaches cloudflared through its environment, never its command line,
// where every user of the machine could read it.
asio::awaitable<Result<std::optional<TunnelHandle>, ApiError>> start_token_tunnel(
    std::string token, std::optional<std::string> hostname) {
    auto executor = co_await asio::this_coro::executor;
    log::info(target, "starting named tunnel with connector token");
    auto child = start_cloudflared(executor, {"tunnel", "run"}, {{"TUNNEL_TOKEN", std::move(token)}});
    if (!child) co_return std::optional<TunnelHandle>();
    drain_from_start(executor, *child);
    // The placeholder is used when no host name was given, and it is what gets logged and stored
    // as the URL.
    std::string url = "(configured in Cloudflare dashboard)";
    if (hostname) url = "https://" + *hostname;
    // Nothing here checks that cloudflared is serving; the pause is the only wait.
    co_await sleep_for(named_start_wait);
    log::info(target, "named tunnel started (token mode)", {{"url", some_debug(url)}});
    co_return std::optional<TunnelHandle>(TunnelHandle(child->pid, child->pidfd, std::move(url)));
}

asio::awaitable<Result<std::optional<TunnelHandle>, ApiError>> start_credentials_tunnel(
    std::string local_address, std::string name, std::optional<std::string> credentials,
    std::optional<std::string> hostname) {
    auto executor = co_await asio::this_coro::executor;
    log::info(target, "starting named tunnel with credentials", {{"name", name}});
    std::vector<std::string> args{"tunnel"};
    if (credentials) {
        args.push_back("--credentials-file");
        args.push_back(*credentials);
    }
    args.insert(args.end(), {"--name", name, "--url", local_address});
    auto child = start_cloudflared(executor, std::move(args));
    if (!child) co_return std::optional<TunnelHandle>();
    if (!hostname) {
        // With no host name, the address must come from the output, and the empty domain accepts
        // the first https candidate.
        auto handle = co_await wait_for_tunnel_url(*child, "");
        co_return std::move(handle);
    }
    drain_from_start(executor, *child);
    co_await sleep_for(named_start_wait);
    std::string url = "https://" + *hostname;
    log::info(target, "named tunnel started", {{"url", some_debug(url)}});
    co_return std::optional<TunnelHandle>(TunnelHandle(child->pid, child->pidfd, std::move(url)));
}

}  // namespace

TunnelHandle::TunnelHandle(int pid, int pidfd, std::optional<std::string> url)
    : pid_(pid), pidfd_(pidfd), url_(std::move(url)) {}

TunnelHandle::TunnelHandle(TunnelHandle&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), pidfd_(std::exchange(other.pidfd_, -1)), url_(std::move(other.url_)) {}

TunnelHandle& TunnelHandle::operator=(TunnelHandle&& other) noexcept {
    if (this != &other) {
        // The self-move check keeps this close from hitting the very descriptor that would be
        // taken over. Only the descriptor is released: the old child is not signalled.
        if (pidfd_ >= 0) ::close(pidfd_);
        pid_ = std::exchange(other.pid_, -1);
        pidfd_ = std::exchange(other.pidfd_, -1);
        url_ = std::move(other.url_);
    }
    return *this;
}

TunnelHandle::~TunnelHandle() {
    if (pidfd_ >= 0) ::close(pidfd_);
}

void TunnelHandle::terminate() const {
    // Without a pidfd the child had already ended (and was reaped) when it was started.
    if (pidfd_ >= 0) ::syscall(SYS_pidfd_send_signal, pidfd_, SIGKILL, nullptr, 0);
}

ScanStep scan_tunnel_line(std::string_view line, std::string_view expected_domain) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!is_valid_utf8(line)) return {ScanStep::Kind::stop, {}};
    auto start = line.find("https://");
    // The default ScanStep is next_line: this line holds no address, so the scan reads on.
    if (start == std::string_view::npos) return {};
    std::size_t end = start;
    while (end < line.size()) {
        auto [code_point, length] = decode_at(line, end);
        if (is_unicode_space(code_point)) break;
        end += length;
    }
    std::string_view candidate = line.substr(start, end - start);
    if (candidate.find(expected_domain) == std::string_view::npos) return {};
    return {ScanStep::Kind::found, std::string(candidate)};
}

asio::awaitable<std::optional<std::string>> extract_tunnel_url_from_fd(int fd, std::string_view expected_domain) {
    // The stream descriptor takes over fd, and the reader is freed when this coroutine returns.
    auto reader = reader_for(co_await asio::this_coro::executor, fd);
    auto url = co_await extract_tunnel_url(*reader, expected_domain);
    co_return url;
}

asio::awaitable<Result<std::optional<TunnelHandle>, ApiError>> start_tunnel(
    std::uint16_t port, TunnelMode mode, std::optional<std::string> name, std::optional<std::string> token,
    std::optional<std::string> credentials, std::optional<std::string> hostname) {
    std::string local_address = "http://localhost:" + std::to_string(port);
    if (mode == TunnelMode::quick) {
        auto handle = co_await start_quick_tunnel(std::move(local_address));
        co_return std::move(handle);
    }
    // The token is checked before the name, so it wins when both are set.
    if (token) {
        auto handle = co_await start_token_tunnel(std::move(*token), std::move(hostname));
        co_return std::move(handle);
    }
    if (name) {
        auto handle = co_await start_credentials_tunnel(std::move(local_address), std::move(*name),
                                                        std::move(credentials), std::move(hostname));
        co_return std::move(handle);
    }
    // Reached only in named mode with neither a token nor a name.
    co_return err(ApiError::bad_request("--tunnel-name is required for named tunnel mode (or use --tunnel-token)"));
}

}  // namespace tw::proxy::tunnel
