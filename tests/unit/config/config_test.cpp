// The proxy's options: defaults, environment fallbacks, precedence, refusals and help.
#include <map>
#include <string>
#include <variant>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "config.hpp"

namespace tw::proxy {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using Env = std::map<std::string, std::string>;

// Puts a program path in front as the first argument, the place argv[0] takes, and answers each
// variable lookup from the map. A missing name gives nullopt, while a name mapped to "" is a
// present, empty value. The cases below depend on telling these two apart.
ConfigOutcome parse(std::vector<std::string> options, const Env& env = {}) {
    options.insert(options.begin(), "/opt/tw/bin/tw_proxy");
    return parse_proxy_config_from(options, [&](std::string_view name) -> std::optional<std::string> {
        auto found = env.find(std::string(name));
        if (found == env.end()) return std::nullopt;
        return found->second;
    });
}

// Gives back the parsed config. If the options are refused, it records a non-fatal failure
// carrying the error text and returns a default ProxyConfig. The caller's checks then still run,
// and std::get never meets the wrong alternative.
ProxyConfig parsed(std::vector<std::string> options, const Env& env = {}) {
    auto outcome = parse(std::move(options), env);
    if (auto* exit = std::get_if<ConfigExit>(&outcome)) {
        ADD_FAILURE() << "refused: " << exit->err;
        return {};
    }
    return std::get<ProxyConfig>(outcome);
}

// The mirror of parsed: an accepted config is reported as a failure and yields an empty
// ConfigExit. That exit has a zero status and empty texts, so the caller's expectations on the
// exit then fail visibly.
ConfigExit exited(std::vector<std::string> options, const Env& env = {}) {
    auto outcome = parse(std::move(options), env);
    if (std::holds_alternative<ProxyConfig>(outcome)) {
        ADD_FAILURE() << "accepted";
        return {};
    }
    return std::get<ConfigExit>(outcome);
}

// With no options and no variables, each optional text stays absent, not empty. The upload limit
// of 524288000 is 500 × 1048576, which is 500 MiB.
TEST(ProxyOptions, NothingGivenGivesTheDefaults) {
    ProxyConfig config = parsed({});
    EXPECT_EQ(config.port, 9124);
    EXPECT_EQ(config.bind, "127.0.0.1");
    EXPECT_FALSE(config.no_tunnel);
    EXPECT_EQ(config.tunnel_mode, TunnelMode::quick);
    EXPECT_EQ(config.max_leases, 4u);
    EXPECT_EQ(config.max_leases_per_agent, 2u);
    EXPECT_EQ(config.max_lease_lifetime_secs, 7200u);
    EXPECT_EQ(config.lease_duration_secs, 1800u);
    EXPECT_EQ(config.heartbeat_grace_secs, 90u);
    EXPECT_EQ(config.max_upload_bytes, 524288000u);
    EXPECT_FALSE(config.token);
    EXPECT_FALSE(config.tunnel_name);
    EXPECT_FALSE(config.tunnel_token);
    EXPECT_FALSE(config.tunnel_credentials);
    EXPECT_FALSE(config.tunnel_hostname);
}

// The options exclude the program path, which parse adds. The check receives the config that
// parsed returned. For a refused case, that is the default config, after a failure has already
// been recorded.
struct AcceptedCase {
    std::string name;
    std::vector<std::string> options;
    Env env;
    std::function<void(const ProxyConfig&)> check;
};

// Precedence runs command line, then variable, then default. A text value, even an empty one or
// one shaped like an option such as "--help", is taken as given. The seconds options read
// variables named without "_SECS": the suffixed names are ignored and the defaults stay. The
// largest size, 18446744073709551615, is 2^64 − 1 and fits.
TEST(ProxyOptions, AcceptedValues) {
    const std::vector<AcceptedCase> cases = {
        {"command line beats the variable", {"--port", "9000"}, {{"TW_PROXY_PORT", "8080"}},
         [](auto& c) { EXPECT_EQ(c.port, 9000); }},
        {"variable beats the default", {}, {{"TW_PROXY_PORT", "8080"}}, [](auto& c) { EXPECT_EQ(c.port, 8080); }},
        {"joined with =", {"--port=8081"}, {}, [](auto& c) { EXPECT_EQ(c.port, 8081); }},
        {"port 0", {"--port", "0"}, {}, [](auto& c) { EXPECT_EQ(c.port, 0); }},
        {"port 65535 with a plus", {"--port", "+65535"}, {}, [](auto& c) { EXPECT_EQ(c.port, 65535); }},
        {"no-tunnel from the variable", {}, {{"TW_PROXY_NO_TUNNEL", "true"}},
         [](auto& c) { EXPECT_TRUE(c.no_tunnel); }},
        {"no-tunnel false in the variable", {}, {{"TW_PROXY_NO_TUNNEL", "false"}},
         [](auto& c) { EXPECT_FALSE(c.no_tunnel); }},
        {"the flag beats a false variable", {"--no-tunnel"}, {{"TW_PROXY_NO_TUNNEL", "false"}},
         [](auto& c) { EXPECT_TRUE(c.no_tunnel); }},
        {"named mode", {"--tunnel-mode", "named"}, {}, [](auto& c) { EXPECT_EQ(c.tunnel_mode, TunnelMode::named); }},
        {"named mode from the variable", {}, {{"TW_PROXY_TUNNEL_MODE", "named"}},
         [](auto& c) { EXPECT_EQ(c.tunnel_mode, TunnelMode::named); }},
        {"empty token variable is a present empty token", {}, {{"TW_PROXY_TOKEN", ""}},
         [](auto& c) { EXPECT_EQ(c.token, std::optional<std::string>("")); }},
        {"empty joined token", {"--token="}, {}, [](auto& c) { EXPECT_EQ(c.token, std::optional<std::string>("")); }},
        {"empty bind variable is a value", {}, {{"TW_PROXY_BIND", ""}}, [](auto& c) { EXPECT_EQ(c.bind, ""); }},
        {"texts are kept as they are", {"--bind", " 0.0.0.0 ", "--token", "t=1 ok"}, {},
         [](auto& c) {
             EXPECT_EQ(c.bind, " 0.0.0.0 ");
             EXPECT_EQ(c.token, std::optional<std::string>("t=1 ok"));
         }},
        {"a value that looks like an option", {"--token", "--help"}, {},
         [](auto& c) { EXPECT_EQ(c.token, std::optional<std::string>("--help")); }},
        {"tunnel texts from options and variables",
         {"--tunnel-name", "lab", "--tunnel-credentials", "/etc/cf.json"},
         {{"TW_PROXY_TUNNEL_TOKEN", "connector"}, {"TW_PROXY_TUNNEL_HOSTNAME", "lab.example.com"}},
         [](auto& c) {
             EXPECT_EQ(c.tunnel_name, std::optional<std::string>("lab"));
             EXPECT_EQ(c.tunnel_credentials, std::optional<std::string>("/etc/cf.json"));
             EXPECT_EQ(c.tunnel_token, std::optional<std::string>("connector"));
             EXPECT_EQ(c.tunnel_hostname, std::optional<std::string>("lab.example.com"));
         }},
        {"the seconds variables drop their suffix",
         {},
         {{"TW_PROXY_MAX_LEASE_LIFETIME_SECS", "1"}, {"TW_PROXY_LEASE_DURATION_SECS", "2"},
          {"TW_PROXY_HEARTBEAT_GRACE_SECS", "3"}},
         [](auto& c) {
             EXPECT_EQ(c.max_lease_lifetime_secs, 7200u);
             EXPECT_EQ(c.lease_duration_secs, 1800u);
             EXPECT_EQ(c.heartbeat_grace_secs, 90u);
         }},
        {"the seconds variables",
         {},
         {{"TW_PROXY_MAX_LEASE_LIFETIME", "10"}, {"TW_PROXY_LEASE_DURATION", "20"},
          {"TW_PROXY_HEARTBEAT_GRACE", "30"}},
         [](auto& c) {
             EXPECT_EQ(c.max_lease_lifetime_secs, 10u);
             EXPECT_EQ(c.lease_duration_secs, 20u);
             EXPECT_EQ(c.heartbeat_grace_secs, 30u);
         }},
        {"sizes with a plus and zero", {"--max-leases", "+3", "--lease-duration-secs", "0", "--max-leases-per-agent=0"},
         {},
         [](auto& c) {
             EXPECT_EQ(c.max_leases, 3u);
             EXPECT_EQ(c.lease_duration_secs, 0u);
             EXPECT_EQ(c.max_leases_per_agent, 0u);
         }},
        {"largest size", {"--max-upload-bytes", "18446744073709551615"}, {},
         [](auto& c) { EXPECT_EQ(c.max_upload_bytes, 18446744073709551615u); }},
        {"upload limit from the variable", {}, {{"TW_PROXY_MAX_UPLOAD_BYTES", "1024"}},
         [](auto& c) { EXPECT_EQ(c.max_upload_bytes, 1024u); }},
    };
    // SCOPED_TRACE labels every failure inside the loop body with the case name, so a failing
    // check shows which case it came from.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.check(parsed(c.options, c.env));
    }
}

// Because also defaults to "" and every string holds the empty string, cases that leave it out
// check only that the option is named.
struct RefusedCase {
    std::vector<std::string> options;
    Env env;
    std::string named;        // what the error must name
    std::string also = "";    // and further text it must hold
};

// Every refusal exits with status 2, writes nothing to out, and names the option in its
// command-line form, even when the bad value came from a variable. The cases cover several rules.
// A value of 2^64 fails by one. A second occurrence is refused whether written joined or split.
// --no-tunnel takes no "=value", and its variable accepts only true or false, not 1 or an empty
// string. "--max" is not completed to a longer option, and a missing value after --port is
// refused. Text that is not valid UTF-8 is refused.
TEST(ProxyOptions, RefusalsEndWithStatusTwoAndNameTheOption) {
    const std::vector<RefusedCase> cases = {
        {{"--port", "70000"}, {}, "--port", "70000"},
        {{}, {{"TW_PROXY_PORT", "70000"}}, "--port", "70000"},
        {{}, {{"TW_PROXY_PORT", ""}}, "--port"},
        {{"--port", "-1"}, {}, "--port"},
        {{"--port", "80x"}, {}, "--port"},
        {{"--port", "99999999999999999999"}, {}, "--port"},
        {{}, {{"TW_PROXY_NO_TUNNEL", "1"}}, "--no-tunnel", "true, false"},
        {{}, {{"TW_PROXY_NO_TUNNEL", ""}}, "--no-tunnel", "true, false"},
        {{"--no-tunnel=true"}, {}, "--no-tunnel"},
        {{"--tunnel-mode", "Named"}, {}, "--tunnel-mode", "quick, named"},
        {{}, {{"TW_PROXY_TUNNEL_MODE", "fast"}}, "--tunnel-mode", "quick, named"},
        {{}, {{"TW_PROXY_MAX_LEASES", "-1"}}, "--max-leases", "-1"},
        {{}, {{"TW_PROXY_MAX_LEASES", "4 "}}, "--max-leases"},
        {{"--max-leases", "+"}, {}, "--max-leases"},
        {{"--max-upload-bytes", "500MB"}, {}, "--max-upload-bytes"},
        {{"--max-upload-bytes", "18446744073709551616"}, {}, "--max-upload-bytes"},
        {{}, {{"TW_PROXY_LEASE_DURATION", "1_000"}}, "--lease-duration-secs"},
        {{"--port", "9000", "--port", "9001"}, {}, "--port"},
        {{"--port=9000", "--port", "9001"}, {}, "--port"},
        {{"--no-tunnel", "--no-tunnel"}, {}, "--no-tunnel"},
        {{"--max", "3"}, {}, "--max"},
        {{"--version"}, {}, "--version"},
        {{"-p", "80"}, {}, "-p"},
        {{"stray"}, {}, "stray"},
        {{"--port"}, {}, "--port"},
        {{"--bind", "\xff\xfe"}, {}, "--bind"},
        {{}, {{"TW_PROXY_TUNNEL_NAME", "lab\xc3"}}, "--tunnel-name"},
    };
    // The trace wraps each option and variable value in brackets, so an empty value or a trailing
    // blank such as "4 " shows up in the failure message.
    for (const auto& c : cases) {
        std::string trace = "options:";
        for (const auto& option : c.options) trace += " [" + option + "]";
        for (const auto& [name, value] : c.env) trace += " env " + name + "=[" + value + "]";
        SCOPED_TRACE(trace);
        ConfigExit exit = exited(c.options, c.env);
        EXPECT_EQ(exit.status, 2);
        EXPECT_EQ(exit.out, "");
        EXPECT_THAT(exit.err, HasSubstr(c.named));
        EXPECT_THAT(exit.err, HasSubstr(c.also));
        EXPECT_THAT(exit.err, HasSubstr("Usage: tw_proxy [OPTIONS]"));
        EXPECT_THAT(exit.err, HasSubstr("--help"));
        EXPECT_THAT(exit.err, Not(HasSubstr("TW_PROXY_")));  // refusals name the option, not the variable
    }
}

// Once the command line supplies --port, the variable's "bad" value is never parsed, so it cannot
// cause a refusal.
TEST(ProxyOptions, ACommandLineValueMakesABadVariableIrrelevant) {
    EXPECT_EQ(parsed({"--port", "1"}, {{"TW_PROXY_PORT", "bad"}}).port, 1);
}

// Help exits with status 0 and writes only to out. Where a variable is set, it shows that
// variable's current value, so TW_PROXY_PORT reads 8080 next to its default of 9124. For the bare
// flag --no-tunnel, a newline follows directly after the flag and after its env note, and help
// never prints "[default: false]". The seconds options list their variables without "_SECS",
// matching the names parsing reads.
TEST(ProxyOptions, HelpListsEveryOptionWithItsVariableAndDefault) {
    Env env{{"TW_PROXY_PORT", "8080"}, {"TW_PROXY_BIND", "0.0.0.0"}};
    for (const std::string flag : {"-h", "--help"}) {
        SCOPED_TRACE(flag);
        ConfigExit exit = exited({flag}, env);
        EXPECT_EQ(exit.status, 0);
        EXPECT_EQ(exit.err, "");
        const std::string& help = exit.out;
        EXPECT_THAT(help, HasSubstr("Remote proxy for tapwell"));
        EXPECT_THAT(help, HasSubstr("Usage: tw_proxy [OPTIONS]"));
        for (const char* text : {
                 "--port <PORT>", "Port the proxy listens on", "[env: TW_PROXY_PORT=8080]", "[default: 9124]",
                 "--token <TOKEN>", "Bearer token for authenticating requests. Auto-generated if omitted",
                 "--bind <BIND>", "[env: TW_PROXY_BIND=0.0.0.0]", "[default: 127.0.0.1]",
                 "--no-tunnel\n", "Disable the Cloudflare tunnel entirely", "[env: TW_PROXY_NO_TUNNEL]\n",
                 "--tunnel-mode <TUNNEL_MODE>",
                 "Tunnel mode: quick (anonymous, random URL) or named (requires account)", "[default: quick]",
                 "--tunnel-name <TUNNEL_NAME>",
                 "Cloudflare tunnel name (required for --tunnel-mode=named). Create with: cloudflared tunnel create <name>",
                 "--tunnel-token <TUNNEL_TOKEN>",
                 "Cloudflare tunnel token for headless/unattended operation. Get from: Cloudflare Zero Trust "
                 "dashboard > Tunnels > Configure > Install connector",
                 "--tunnel-credentials <TUNNEL_CREDENTIALS>",
                 "Path to cloudflared credentials file (default: ~/.cloudflared/<tunnel-id>.json). Only used with "
                 "--tunnel-mode=named when not using --tunnel-token",
                 "--tunnel-hostname <TUNNEL_HOSTNAME>", "Custom hostname for the tunnel (e.g. ",
                 "). Only used with --tunnel-mode=named. Requires DNS record pointing to the tunnel",
                 "--max-leases <MAX_LEASES>", "Maximum number of concurrent leases", "[default: 4]",
                 "--max-leases-per-agent <MAX_LEASES_PER_AGENT>", "Maximum leases per agent_id",
                 "--max-lease-lifetime-secs <MAX_LEASE_LIFETIME_SECS>",
                 "Absolute maximum lease lifetime in seconds (cannot be extended beyond this)",
                 "[env: TW_PROXY_MAX_LEASE_LIFETIME]", "[default: 7200]",
                 "--lease-duration-secs <LEASE_DURATION_SECS>", "Lease duration in seconds",
                 "[env: TW_PROXY_LEASE_DURATION]", "[default: 1800]",
                 "--heartbeat-grace-secs <HEARTBEAT_GRACE_SECS>",
                 "Grace period (seconds) after last heartbeat before a lease is reaped",
                 "[env: TW_PROXY_HEARTBEAT_GRACE]", "[default: 90]",
                 "--max-upload-bytes <MAX_UPLOAD_BYTES>", "Maximum upload file size in bytes (default 500MB)",
                 "[default: 524288000]", "-h, --help"}) {
            EXPECT_THAT(help, HasSubstr(text));
        }
        EXPECT_THAT(help, Not(HasSubstr("[default: false]")));
    }
    // The short help (-h) lists the tunnel modes as possible values. The long help (--help)
    // instead gives each mode a line of description.
    EXPECT_THAT(exited({"-h"}).out, HasSubstr("[possible values: quick, named]"));
    std::string long_help = exited({"--help"}).out;
    EXPECT_THAT(long_help, HasSubstr("quick: Anonymous quick tunnel -- no account needed, random *.trycloudflare.com URL"));
    EXPECT_THAT(long_help, HasSubstr("named: Named tunnel -- requires a Cloudflare account, stable hostname"));
}

// For both token options, help names the variable but never shows its value, even when that
// variable is set.
TEST(ProxyOptions, HelpNeverShowsTokenValues) {
    Env env{{"TW_PROXY_TOKEN", "s3cret-bearer-value"}, {"TW_PROXY_TUNNEL_TOKEN", "s3cret-connector-value"}};
    for (const std::string flag : {"-h", "--help"}) {
        ConfigExit exit = exited({flag}, env);
        EXPECT_EQ(exit.status, 0);
        EXPECT_THAT(exit.out, HasSubstr("[env: TW_PROXY_TOKEN]"));
        EXPECT_THAT(exit.out, HasSubstr("[env: TW_PROXY_TUNNEL_TOKEN]"));
        EXPECT_THAT(exit.out, Not(HasSubstr("s3cret")));
    }
}

// Help is decided before any value is checked. A port variable that cannot be parsed still gives
// status 0 and an empty err.
TEST(ProxyOptions, HelpComesBeforeAnyValueIsChecked) {
    ConfigExit exit = exited({"--help"}, {{"TW_PROXY_PORT", "not a port"}});
    EXPECT_EQ(exit.status, 0);
    EXPECT_EQ(exit.err, "");
}

// Usage names only the last component of the program path, here device-proxy, not the full
// directory path. The lookup here returns nothing for every variable, so only the unknown option
// causes the refusal.
TEST(ProxyOptions, UsageNamesTheProgramFileAsStarted) {
    auto outcome = parse_proxy_config_from({"/usr/local/bin/device-proxy", "--bogus"},
                                           [](std::string_view) { return std::optional<std::string>(); });
    EXPECT_THAT(std::get<ConfigExit>(outcome).err, HasSubstr("Usage: device-proxy [OPTIONS]"));
}

}  // namespace
}  // namespace tw::proxy
