// Everything that can be configured in tw_proxy: long options with TW_PROXY_ environment fallbacks.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tw::proxy {

enum class TunnelMode { quick, named };

struct ProxyConfig {
    std::uint16_t port = 9124;
    std::optional<std::string> token;
    std::string bind = "127.0.0.1";
    bool no_tunnel = false;
    TunnelMode tunnel_mode = TunnelMode::quick;
    std::optional<std::string> tunnel_name;
    std::optional<std::string> tunnel_token;
    std::optional<std::string> tunnel_credentials;
    std::optional<std::string> tunnel_hostname;
    std::uint64_t max_leases = 4;
    std::uint64_t max_leases_per_agent = 2;
    std::uint64_t max_lease_lifetime_secs = 7200;
    std::uint64_t lease_duration_secs = 1800;
    std::uint64_t heartbeat_grace_secs = 90;
    std::uint64_t max_upload_bytes = 524288000;
};

// How parsing ended when it gave no configuration: the help request or a refusal.
struct ConfigExit {
    int status = 0;       // 0 after the help, 2 after a refused option or value
    std::string out;      // text for standard output (the help)
    std::string err;      // text for standard error (the refusal)
};

using ConfigOutcome = std::variant<ProxyConfig, ConfigExit>;

// Looks up one environment variable; nullopt when it is not set.
using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;

// The whole parse without side effects: args[0] is the program's path.
ConfigOutcome parse_proxy_config_from(std::vector<std::string> args, const EnvLookup& getenv);

// Reads the command line and the environment. Ends the process on --help (0) and on any
// refused option or value (2); otherwise gives the complete configuration.
ProxyConfig parse_proxy_config(int argc, char** argv);

}  // namespace tw::proxy
