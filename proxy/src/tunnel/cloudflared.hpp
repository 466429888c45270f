// The Cloudflare tunnel: cloudflared as a child process that forwards a public HTTPS address
// to the proxy's own port, and the scan that reads that address from its error output.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "config.hpp"
#include "error.hpp"
#include "tw/result.hpp"

namespace tw::proxy::tunnel {

// Where the tunnel service hands out anonymous quick-tunnel addresses.
inline constexpr std::string_view quick_tunnel_domain = "trycloudflare.com";

// A started tunnel program. It dies with the proxy (parent-death signal); dropping the handle
// leaves it running.
class TunnelHandle {
public:
    TunnelHandle(int pid, int pidfd, std::optional<std::string> url);
    TunnelHandle(TunnelHandle&& other) noexcept;
    TunnelHandle& operator=(TunnelHandle&& other) noexcept;
    TunnelHandle(const TunnelHandle&) = delete;
    TunnelHandle& operator=(const TunnelHandle&) = delete;
    ~TunnelHandle();

    int pid() const { return pid_; }
    const std::optional<std::string>& url() const { return url_; }

    // Ends the tunnel program at once (SIGKILL), for a start-up that fails after the tunnel started.
    void terminate() const;

private:
    int pid_ = -1;
    int pidfd_ = -1;   // signals go through it, so a reused process id is never hit
    std::optional<std::string> url_;
};

// Starts the tunnel in the configured mode and waits for it: up to 30 s for the public address in
// quick mode and in named mode without a host name, 3 s in the other named cases.
// Gives nothing when cloudflared could not be started (a warning is logged), and BadRequest for
// named mode without a tunnel name or connector token.
boost::asio::awaitable<Result<std::optional<TunnelHandle>, ApiError>> start_tunnel(
    std::uint16_t port, TunnelMode mode, std::optional<std::string> name, std::optional<std::string> token,
    std::optional<std::string> credentials, std::optional<std::string> hostname);

// What one line of cloudflared's error output (its line feed removed) means to the address scan.
struct ScanStep {
    enum class Kind { next_line, found, stop };
    Kind kind = Kind::next_line;
    std::string url;   // when found
};

// The scan's rule for one line: a carriage return before the line feed is dropped; a line that is
// not valid UTF-8 stops the scan; the first "https://" up to the next Unicode white space is the
// candidate, taken when it contains the expected domain (the empty domain accepts every candidate).
ScanStep scan_tunnel_line(std::string_view line, std::string_view expected_domain);

// Reads lines from a pipe's read end (which it takes over) and applies scan_tunnel_line until an
// address is found or the output ends. Without a time limit; for the scan's own tests.
boost::asio::awaitable<std::optional<std::string>> extract_tunnel_url_from_fd(int fd, std::string_view expected_domain);

}  // namespace tw::proxy::tunnel
