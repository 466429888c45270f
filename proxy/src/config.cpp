/*
 * Builds the proxy's ProxyConfig from the command line, the environment and defaults, driven by
 * one table of option specs. CLI11 parses the arguments into CommandLineValues; the texts it
 * collects are then resolved per option in table order (command line, then variable, then default)
 * and handed to that option's assign function, which parses the text into its field or gives the
 * reason for refusing it. Any refusal becomes a ConfigExit with status 2 and a message on standard
 * error; -h and --help become a ConfigExit with status 0 and text from HelpFormatter.
 * parse_proxy_config_from has no side effects; parse_proxy_config feeds it the real environment
 * and ends the process on any ConfigExit.
 */
#include "config.hpp"

#include <array>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <sstream>

#include <CLI/CLI.hpp>

#include "tunnel/cloudflared.hpp"
#include "tw/text.hpp"

namespace tw::proxy {
namespace {

constexpr int refused_status = 2;

// Why a value was refused; empty when it was taken.
using Refusal = std::optional<std::string>;

// The kind chooses between a flag and a value option in CLI11 and decides which notes the help
// prints.
enum class ValueKind { port, size, text, flag, tunnel_mode };

// One option: its long name, value name, variable, default, help text and where its value goes.
struct OptionSpec {
    std::string_view long_name;
    std::string_view value_name;
    // The variable read when the command line gives nothing for this option.
    std::string_view env;
    // With nullopt and nothing given, assign is never called and the field keeps its ProxyConfig
    // default.
    std::optional<std::string_view> default_text;
    ValueKind kind;
    std::string_view help;
    bool secret = false;   // the help never shows the variable's value
    // Parses the text into its own field of the configuration; returns the reason when the text is
    // refused.
    Refusal (*assign)(ProxyConfig&, std::string_view) = nullptr;
};

constexpr std::string_view empty_number = "cannot parse integer from empty string";
constexpr std::string_view bad_digit = "invalid digit found in string";

// Decimal digits with an optional leading "+", up to the largest unsigned 64-bit value.
Refusal parse_unsigned(std::string_view text, std::uint64_t& out) {
    if (text.empty()) return std::string(empty_number);
    if (text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::string(bad_digit);
    for (char c : text)
        if (c < '0' || c > '9') return std::string(bad_digit);
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), out);
    if (error == std::errc::result_out_of_range) return "number too large to fit in target type";
    if (error != std::errc() || end != text.data() + text.size()) return std::string(bad_digit);
    return std::nullopt;
}

// A decimal number read as a signed 64-bit value, then held to 0..=65535.
Refusal parse_port(std::string_view text, std::uint16_t& out) {
    // Reading as signed lets "-1" fail with the range message "-1 is not in 0..=65535" instead of
    // a digit error; "70000" fails the same way, "8080" gives 8080.
    if (text.empty()) return std::string(empty_number);
    std::string_view number = text;
    if (number.front() == '+') {
        number.remove_prefix(1);
        // from_chars accepts a leading "-", so "+-5" has to be refused here or it would read as
        // -5.
        if (number.empty() || number.front() == '-') return std::string(bad_digit);
    }
    std::int64_t value = 0;
    auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), value);
    if (error == std::errc::result_out_of_range)
        return number.front() == '-' ? "number too small to fit in target type" : "number too large to fit in target type";
    if (error != std::errc() || end != number.data() + number.size()) return std::string(bad_digit);
    if (value < 0 || value > 65535) return std::string(text) + " is not in 0..=65535";
    out = static_cast<std::uint16_t>(value);
    return std::nullopt;
}

// Only the exact lower-case words are taken; "1", "yes" or "True" are refused.
Refusal parse_flag(std::string_view text, bool& out) {
    if (text == "true") out = true;
    else if (text == "false") out = false;
    else return "[possible values: true, false]";
    return std::nullopt;
}

Refusal parse_tunnel_mode(std::string_view text, TunnelMode& out) {
    if (text == "quick") out = TunnelMode::quick;
    else if (text == "named") out = TunnelMode::named;
    else return "[possible values: quick, named]";
    return std::nullopt;
}

// Text options never refuse; the empty text is stored as it is.
Refusal set_text(std::string& field, std::string_view text) {
    field.assign(text);
    return std::nullopt;
}

Refusal set_optional_text(std::optional<std::string>& field, std::string_view text) {
    field.emplace(text);
    return std::nullopt;
}

// Built from the tunnel module's domain constant so the help names the same domain the tunnel
// uses.
const std::string tunnel_mode_quick_help =
    "Anonymous quick tunnel -- no account needed, random *." + std::string(tunnel::quick_tunnel_domain) + " URL";
constexpr std::string_view tunnel_mode_named_help = "Named tunnel -- requires a Cloudflare account, stable hostname";

// The fifteen options, in declaration order.
const std::array<OptionSpec, 15> option_specs{{
    {"port", "PORT", "TW_PROXY_PORT", "9124", ValueKind::port, "Port the proxy listens on", false,
     [](ProxyConfig& c, std::string_view t) { return parse_port(t, c.port); }},
    {"token", "TOKEN", "TW_PROXY_TOKEN", std::nullopt, ValueKind::text,
     "Bearer token for authenticating requests. Auto-generated if omitted", true,
     [](ProxyConfig& c, std::string_view t) { return set_optional_text(c.token, t); }},
    {"bind", "BIND", "TW_PROXY_BIND", "127.0.0.1", ValueKind::text,
     "Bind address. Defaults to 127.0.0.1 (localhost only). Use 0.0.0.0 to listen on all interfaces", false,
     [](ProxyConfig& c, std::string_view t) { return set_text(c.bind, t); }},
    {"no-tunnel", "", "TW_PROXY_NO_TUNNEL", "false", ValueKind::flag, "Disable the Cloudflare tunnel entirely", false,
     [](ProxyConfig& c, std::string_view t) { return parse_flag(t, c.no_tunnel); }},
    {"tunnel-mode", "TUNNEL_MODE", "TW_PROXY_TUNNEL_MODE", "quick", ValueKind::tunnel_mode,
     "Tunnel mode: quick (anonymous, random URL) or named (requires account)", false,
     [](ProxyConfig& c, std::string_view t) { return parse_tunnel_mode(t, c.tunnel_mode); }},
    {"tunnel-name", "TUNNEL_NAME", "TW_PROXY_TUNNEL_NAME", std::nullopt, ValueKind::text,
     "Cloudflare tunnel name (required for --tunnel-mode=named). Create with: cloudflared tunnel create <name>", false,
     [](ProxyConfig& c, std::string_view t) { return set_optional_text(c.tunnel_name, t); }},
    {"tunnel-token", "TUNNEL_TOKEN", "TW_PROXY_TUNNEL_TOKEN", std::nullopt, ValueKind::text,
     "Cloudflare tunnel token for headless/unattended operation. Get from: Cloudflare Zero Trust dashboard > "
     "Tunnels > Configure > Install connector",
     true, [](ProxyConfig& c, std::string_view t) { return set_optional_text(c.tunnel_token, t); }},
    {"tunnel-credentials", "TUNNEL_CREDENTIALS", "TW_PROXY_TUNNEL_CREDENTIALS", std::nullopt, ValueKind::text,
     "Path to cloudflared credentials file (default: ~/.cloudflared/<tunnel-id>.json). Only used with "
     "--tunnel-mode=named when not using --tunnel-token",
     false, [](ProxyConfig& c, std::string_view t) { return set_optional_text(c.tunnel_credentials, t); }},
    {"tunnel-hostname", "TUNNEL_HOSTNAME", "TW_PROXY_TUNNEL_HOSTNAME", std::nullopt, ValueKind::text,
     "Custom hostname for the tunnel (e.g. devices.example.com). Only used with --tunnel-mode=named. Requires DNS "
     "record pointing to the tunnel",
     false, [](ProxyConfig& c, std::string_view t) { return set_optional_text(c.tunnel_hostname, t); }},
    {"max-leases", "MAX_LEASES", "TW_PROXY_MAX_LEASES", "4", ValueKind::size, "Maximum number of concurrent leases",
     false, [](ProxyConfig& c, std::string_view t) { return parse_unsigned(t, c.max_leases); }},
    {"max-leases-per-agent", "MAX_LEASES_PER_AGENT", "TW_PROXY_MAX_LEASES_PER_AGENT", "2", ValueKind::size,
     "Maximum leases per agent_id", false,
     [](ProxyConfig& c, std::string_view t) { return parse_unsigned(t, c.max_leases_per_agent); }},
    {"max-lease-lifetime-secs", "MAX_LEASE_LIFETIME_SECS", "TW_PROXY_MAX_LEASE_LIFETIME", "7200", ValueKind::size,
     "Absolute maximum lease lifetime in seconds (cannot be extended beyond this)", false,
     [](ProxyConfig& c, std::string_view t) { return parse_unsigned(t, c.max_lease_lifetime_secs); }},
    {"lease-duration-secs", "LEASE_DURATION_SECS", "TW_PROXY_LEASE_DURATION", "1800", ValueKind::size,
     "Lease duration in seconds", false,
     [](ProxyConfig& c, std::string_view t) { return parse_unsigned(t, c.lease_duration_secs); }},
    {"heartbeat-grace-secs", "HEARTBEAT_GRACE_SECS", "TW_PROXY_HEARTBEAT_GRACE", "90", ValueKind::size,
     "Grace period (seconds) after last heartbeat before a lease is reaped", false,
     [](ProxyConfig& c, std::string_view t) { return parse_unsigned(t, c.heartbeat_grace_secs); }},
    {"max-upload-bytes", "MAX_UPLOAD_BYTES", "TW_PROXY_MAX_UPLOAD_BYTES", "524288000", ValueKind::size,
     "Maximum upload file size in bytes (default 500MB)", false,
     [](ProxyConfig& c, std::string_view t) { return parse_unsigned(t, c.max_upload_bytes); }},
}};

// Linear search by long name; nullptr for unknown names, which callers pass through for CLI11 to
// report.
const OptionSpec* find_spec(std::string_view long_name) {
    for (const auto& entry : option_specs)
        if (entry.long_name == long_name) return &entry;
    return nullptr;
}

// "--port <PORT>" for a value option, just "--no-tunnel" for the flag.
std::string option_label(const OptionSpec& entry) {
    std::string label = "--" + std::string(entry.long_name);
    if (entry.kind != ValueKind::flag) label += " <" + std::string(entry.value_name) + ">";
    return label;
}

// Keeps the text after the last '/'; an empty path or one ending in '/' falls back to "tw_proxy".
std::string program_file_name(const std::string& path) {
    auto slash = path.find_last_of('/');
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    return name.empty() ? "tw_proxy" : name;
}

std::string usage_line(const std::string& program) { return "Usage: " + program + " [OPTIONS]\n"; }

// Every refusal has this one form: what was wrong, the usage line and the hint.
ConfigExit refusal(const std::string& program, const std::string& message) {
    // For "--port=x" the standard error reads "error: invalid value 'x' for '--port <PORT>':
    // invalid digit found in string", a blank line, the usage line and the hint; standard output
    // stays empty.
    return ConfigExit{refused_status, "",
                      "error: " + message + "\n\n" + usage_line(program) + "\nFor more information, try '--help'.\n"};
}

// The help, generated from the declared options; `-h` gives the short form, `--help` the long one.
class HelpFormatter : public CLI::Formatter {
public:
    // Holds a reference, so the lookup must outlive the app owning this formatter; in
    // parse_proxy_config_from both last only for the call.
    explicit HelpFormatter(const EnvLookup& getenv) : getenv_(getenv) {}

    std::string make_help(const CLI::App* app, std::string name, CLI::AppFormatMode mode) const override {
        // --help is registered as the help-all flag and yields All; -h yields Normal.
        bool long_form = mode == CLI::AppFormatMode::All;
        std::ostringstream out;
        out << app->get_description() << "\n\n" << usage_line(name) << "\nOptions:\n";
        for (const auto& entry : option_specs) out << describe(entry, long_form);
        out << "  -h, --help\n" << indent << (long_form ? "Print help (see a summary with '-h')" : "Print help")
            << "\n";
        return out.str();
    }

private:
    static constexpr std::string_view indent = "          ";

    // Secret options show only the variable's name, never its value; other values go through
    // lossy_utf8 so bytes that are not UTF-8 cannot break the help text.
    std::string environment_note(const OptionSpec& entry) const {
        std::string note = "[env: " + std::string(entry.env);
        if (!entry.secret) {
            if (auto value = getenv_(entry.env)) note += "=" + lossy_utf8(*value);
        }
        return note + "]";
    }

    // Label on a six-blank indent, help and notes on ten; the flag gets no default note, and the
    // tunnel mode lists its values inline in the short form and as a described block in the long
    // form.
    std::string describe(const OptionSpec& entry, bool long_form) const {
        std::string text = "      " + option_label(entry) + "\n";
        text += std::string(indent) + std::string(entry.help) + "\n";
        std::string notes = environment_note(entry);
        if (entry.default_text && entry.kind != ValueKind::flag)
            notes += " [default: " + std::string(*entry.default_text) + "]";
        if (entry.kind == ValueKind::tunnel_mode && !long_form) notes += " [possible values: quick, named]";
        text += std::string(indent) + notes + "\n";
        if (entry.kind == ValueKind::tunnel_mode && long_form) {
            text += std::string(indent) + "Possible values:\n";
            text += std::string(indent) + "- quick: " + tunnel_mode_quick_help + "\n";
            text += std::string(indent) + "- named: " + std::string(tunnel_mode_named_help) + "\n";
        }
        return text;
    }

    const EnvLookup& getenv_;
};

// `--name=value` is split into two arguments, so that an empty joined value (`--token=`) is a
// value like any other. A value after `=` is refused for the flag.
Result<std::vector<std::string>, std::string> split_joined_values(const std::vector<std::string>& args) {
    // Starts at 1 to skip the program path. "--port=8080" becomes "--port", "8080"; "--token="
    // becomes "--token", ""; "--no-tunnel=true" is refused; an unknown "--foo=1" passes unchanged
    // for CLI11 to refuse.
    std::vector<std::string> out;
    bool next_is_value = false;
    for (std::size_t i = 1; i < args.size(); ++i) {
        const std::string& arg = args[i];
        // After a bare value option the next argument is taken verbatim, so in "--token --x" the
        // text "--x" stays the token's value.
        if (next_is_value || arg == "--" || arg.rfind("--", 0) != 0) {
            next_is_value = false;
            out.push_back(arg);
            continue;
        }
        auto equals = arg.find('=');
        // The name is the text between "--" and the first '=', or the whole rest when there is no
        // '='.
        const OptionSpec* entry = find_spec(std::string_view(arg).substr(2, equals == std::string::npos ? arg.npos : equals - 2));
        if (!entry || equals == std::string::npos) {
            // Only a known value option written without '=' marks the next argument as its value;
            // a bare flag or an unknown name does not.
            next_is_value = entry && entry->kind != ValueKind::flag;
            out.push_back(arg);
        } else if (entry->kind == ValueKind::flag) {
            return err("unexpected value '" + arg.substr(equals + 1) + "' for '" + option_label(*entry) +
                       "' found; no more were expected");
        } else {
            out.push_back(arg.substr(0, equals));
            out.push_back(arg.substr(equals + 1));
        }
    }
    return out;
}

// What the command line gave for each option; nullopt where it gave nothing.
struct CommandLineValues {
    // CLI11 writes value options into texts and the flag into flags; options keeps each CLI11
    // option so its count can be read after parsing.
    std::array<std::string, option_specs.size()> texts;
    std::array<bool, option_specs.size()> flags{};
    std::array<CLI::Option*, option_specs.size()> options{};

    std::optional<std::string> given(std::size_t index) const {
        // A count of zero means the command line never named the option; a given flag yields
        // "true" so it passes through parse_flag like a variable's text.
        if (options[index]->count() == 0) return std::nullopt;
        return option_specs[index].kind == ValueKind::flag ? std::string("true") : texts[index];
    }
};

void declare_options(CLI::App& app, CommandLineValues& values) {
    // These throw CallForHelp and CallForAllHelp from parse, which parse_proxy_config_from turns
    // into the two help texts.
    app.set_help_flag("-h", "Print help");
    app.set_help_all_flag("--help", "Print help");
    for (std::size_t i = 0; i < option_specs.size(); ++i) {
        const auto& entry = option_specs[i];
        std::string name = "--" + std::string(entry.long_name);
        CLI::Option* option = entry.kind == ValueKind::flag
                                  ? app.add_flag(name, values.flags[i], std::string(entry.help))
                                  : app.add_option(name, values.texts[i], std::string(entry.help))
                                        ->expected(1)
                                        ->type_name(std::string(entry.value_name));
        // A repeated option is a parse error instead of one occurrence silently winning.
        option->multi_option_policy(CLI::MultiOptionPolicy::Throw);
        values.options[i] = option;
    }
}

// Command line first, then the variable (also when set to the empty text), then the default.
std::optional<ConfigExit> resolve(const CommandLineValues& values, const EnvLookup& getenv,
                                  const std::string& program, ProxyConfig& config) {
    // With TW_PROXY_PORT=8000 and no --port the port is 8000; with TW_PROXY_PORT set to "" the
    // empty text is used, not the default, and is refused with the empty-number message.
    for (std::size_t i = 0; i < option_specs.size(); ++i) {
        const auto& entry = option_specs[i];
        std::optional<std::string> text = values.given(i);
        if (!text) text = getenv(entry.env);
        if (!text && entry.default_text) text = std::string(*entry.default_text);
        if (!text) continue;
        // Checked before assign, for command-line and variable texts alike, so no field ever holds
        // invalid UTF-8.
        if (!is_valid_utf8(*text))
            return refusal(program, "invalid UTF-8 was detected in the value of '" + option_label(entry) + "'");
        if (auto why = entry.assign(config, *text))  // text values are never refused: a token is never shown
            return refusal(program, "invalid value '" + *text + "' for '" + option_label(entry) + "': " + *why);
    }
    // Every option was either assigned or left at its ProxyConfig default.
    return std::nullopt;
}

}  // namespace

ConfigOutcome parse_proxy_config_from(std::vector<std::string> args, const EnvLookup& getenv) {
    // args[0] names the program; an empty list gets the name pushed so split_joined_values, which
    // starts at index 1, still skips it.
    std::string program = program_file_name(args.empty() ? std::string() : args.front());
    if (args.empty()) args.emplace_back(program);

    CLI::App app("Remote proxy for tapwell", program);
    app.formatter(std::make_shared<HelpFormatter>(getenv));
    CommandLineValues values;
    declare_options(app, values);

    auto split = split_joined_values(args);
    // A value joined to the flag is refused before CLI11 ever runs.
    if (!split) return refusal(program, split.error());
    std::vector<std::string> reversed(split->rbegin(), split->rend());  // CLI11 takes them last first
    try {
        app.parse(reversed);
    } catch (const CLI::CallForHelp&) {
        // Help goes to standard output with status 0 and no configuration is resolved.
        return ConfigExit{0, app.help("", CLI::AppFormatMode::Normal), ""};
    } catch (const CLI::CallForAllHelp&) {
        return ConfigExit{0, app.help("", CLI::AppFormatMode::All), ""};
    } catch (const CLI::ParseError& error) {
        // Unknown options, missing values and repeated options all end here, CLI11's message
        // becoming the refusal's first line.
        return refusal(program, error.what());
    }

    ProxyConfig config;
    // Runs only after parse, since the values are filled in by parse.
    if (auto refused = resolve(values, getenv, program, config)) return *refused;
    return config;
}

ProxyConfig parse_proxy_config(int argc, char** argv) {
    std::vector<std::string> args(argv, argv + argc);
    // The real environment: an unset variable is nullopt, a set but empty one is the empty text.
    auto outcome = parse_proxy_config_from(std::move(args), [](std::string_view name) -> std::optional<std::string> {
        const char* value = std::getenv(std::string(name).c_str());
        if (!value) return std::nullopt;
        return std::string(value);
    });
    if (auto* config = std::get_if<ProxyConfig>(&outcome)) return std::move(*config);
    const auto& exit = std::get<ConfigExit>(outcome);
    // One of the two texts is always empty; both are printed and the process ends with the exit's
    // status.
    std::cout << exit.out << std::flush;
    std::cerr << exit.err << std::flush;
    std::exit(exit.status);
}

}  // namespace tw::proxy
