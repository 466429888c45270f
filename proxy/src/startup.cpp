#include "startup.hpp"
#include "tw/use_awaitable.hpp"

#include <netdb.h>
#include <sys/resource.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "daemon/manager.hpp"
#include "error.hpp"
#include "lease/manager.hpp"
#include "live/capturer.hpp"
#include "routes/router.hpp"
#include "server/loops.hpp"
#include "server/server.hpp"
#include "state.hpp"
#include "tw/log.hpp"
#include "tw/process.hpp"
#include "tw/random.hpp"
#include "tw/runtime.hpp"
#include "tw/text.hpp"
#include "tunnel/cloudflared.hpp"

namespace tw::proxy {
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

constexpr std::string_view target = "tw_proxy";

// A start-up failure, already in the form printed after "Error: ".
struct StartupError {
    std::string debug;
};

StartupError from_api_error(const ApiError& error) { return {error.debug_form()}; }

StartupError from_text(std::string_view text) { return {debug_quoted(text)}; }

std::string_view io_error_kind(int code) {
    switch (code) {
        case EADDRINUSE: return "AddrInUse";
        case EADDRNOTAVAIL: return "AddrNotAvailable";
        case EACCES:
        case EPERM: return "PermissionDenied";
        case EINVAL: return "InvalidInput";
        case ECONNREFUSED: return "ConnectionRefused";
        default: return "Uncategorized";
    }
}

StartupError from_os_error(const boost::system::error_code& error) {
    return {"Os { code: " + std::to_string(error.value()) + ", kind: " + std::string(io_error_kind(error.value())) +
            ", message: " + debug_quoted(process::error_text(error.value())) + " }"};
}

StartupError custom_io_error(std::string_view kind, std::string_view message) {
    return {"Custom { kind: " + std::string(kind) + ", error: " + debug_quoted(message) + " }"};
}

// The token from the options, or 24 random bytes as 48 lower-case hexadecimal digits.
Result<std::pair<std::string, bool>, StartupError> take_token(const ProxyConfig& config) {
    if (config.token && !config.token->empty()) return std::pair{*config.token, false};
    auto bytes = os_random_bytes(24);
    if (!bytes) return err(from_text("failed to generate token: " + bytes.error()));
    return std::pair{hex_encode(*bytes), true};
}

void print_banner(const ProxyConfig& config, const std::string& masked_token, const std::optional<std::string>& tunnel_url,
                  bool token_generated) {
    std::string port = std::to_string(config.port);
    std::string banner = "\n=== tw-proxy ===\n";
    banner += "  listen: " + config.bind + ":" + port + "\n";
    if (tunnel_url) banner += "  tunnel: " + *tunnel_url + "\n";
    banner += "  token:  " + masked_token + "\n";
    banner += "  live:   http://" + config.bind + ":" + port + "/dashboard\n";
    banner += "\n";
    if (token_generated) {
        banner += "  Full token written to stderr (visible with " + std::string(log::filter_variable) + "=info).\n";
    }
    std::fwrite(banner.data(), 1, banner.size(), stdout);
    std::fflush(stdout);
}

// What the system resolver answered for one host text.
struct Lookup {
    int status = 0;         // getaddrinfo's result: 0, or an EAI_ code
    int system_error = 0;   // errno, for EAI_SYSTEM
    std::vector<tcp::endpoint> endpoints;
};

// Asks the resolver about the host text exactly as given. An empty host is no name: it fails like
// any unknown one (it never stands for this machine's own addresses). Blocks.
Lookup lookup_host(const std::string& host, std::uint16_t port) {
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    Lookup lookup;
    lookup.status = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found);
    if (lookup.status == EAI_SYSTEM) lookup.system_error = errno;
    if (lookup.status != 0) return lookup;
    for (const addrinfo* entry = found; entry; entry = entry->ai_next) {
        if (entry->ai_family != AF_INET && entry->ai_family != AF_INET6) continue;
        tcp::endpoint endpoint;
        std::memcpy(endpoint.data(), entry->ai_addr, entry->ai_addrlen);
        endpoint.resize(entry->ai_addrlen);
        lookup.endpoints.push_back(endpoint);
    }
    ::freeaddrinfo(found);
    return lookup;
}

// "host:port" into addresses: a literal address as it is, anything else through the resolver,
// which runs on a thread of its own, never on a worker.
asio::awaitable<Result<std::vector<tcp::endpoint>, StartupError>> resolve_listen_address(const std::string& bind,
                                                                                         std::uint16_t port) {
    std::string literal_text = bind;
    if (literal_text.size() >= 2 && literal_text.front() == '[' && literal_text.back() == ']')
        literal_text = literal_text.substr(1, literal_text.size() - 2);
    boost::system::error_code parse_error;
    auto literal = asio::ip::make_address(literal_text, parse_error);
    if (!parse_error) co_return std::vector<tcp::endpoint>{tcp::endpoint(literal, port)};

    asio::thread_pool lookup_thread(1);
    auto ask = [&]() -> asio::awaitable<Lookup> { co_return lookup_host(bind, port); };
    Lookup lookup = co_await asio::co_spawn(lookup_thread, ask, tw::use_awaitable);
    if (lookup.status == EAI_SYSTEM)
        co_return err(from_os_error(boost::system::error_code(lookup.system_error, boost::system::system_category())));
    if (lookup.status != 0) {
        co_return err(custom_io_error("Uncategorized",
                                      "failed to lookup address information: " + std::string(::gai_strerror(lookup.status))));
    }
    if (lookup.endpoints.empty()) co_return err(custom_io_error("InvalidInput", "could not resolve to any address"));
    co_return std::move(lookup.endpoints);
}

Result<tcp::acceptor, StartupError> bind_listener(asio::io_context& runtime, const std::vector<tcp::endpoint>& endpoints) {
    boost::system::error_code last_error;
    for (const auto& endpoint : endpoints) {
        tcp::acceptor acceptor(runtime);
        boost::system::error_code error;
        acceptor.open(endpoint.protocol(), error);
        if (!error) acceptor.set_option(tcp::acceptor::reuse_address(true), error);
        if (!error) acceptor.bind(endpoint, error);
        if (!error) acceptor.listen(asio::socket_base::max_listen_connections, error);
        if (!error) return acceptor;
        last_error = error;
    }
    return err(from_os_error(last_error));
}

std::string descriptor_count_text(rlim_t count) {
    return count == RLIM_INFINITY ? std::string("unlimited") : std::to_string(count);
}

// Lets the process hold as many descriptors as the system allows it: the soft limit goes up to the hard
// one. Every connection takes one, and a soft limit of a few hundred is soon reached by idle clients,
// after which no one is served.
void raise_descriptor_limit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) {
        log::debug(target, "descriptor limit unknown", {{"error", process::error_text(errno)}});
        return;
    }
    if (limit.rlim_cur < limit.rlim_max) {
        rlimit raised{limit.rlim_max, limit.rlim_max};
        if (::setrlimit(RLIMIT_NOFILE, &raised) != 0) {
            const int failure = errno;
            log::debug(target, "descriptor limit not raised",
                       {{"soft", descriptor_count_text(limit.rlim_cur)},
                        {"hard", descriptor_count_text(limit.rlim_max)},
                        {"error", process::error_text(failure)}});
            return;
        }
        limit = raised;
    }
    log::debug(target, "descriptor limit",
               {{"soft", descriptor_count_text(limit.rlim_cur)}, {"hard", descriptor_count_text(limit.rlim_max)}});
}

// g++ 12 pairs Asio's frame allocation (aligned_alloc) with the frame's operator delete (which frees
// with free) once it inlines this coroutine's start, and warns of a mismatch that is not there:
// GCC bug 109224 (-Wmismatched-new-delete false positive for coroutine frames).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
asio::awaitable<Result<Unit, StartupError>> proxy_async_main(asio::io_context& runtime, const http::Loops& loops,
                                                             ProxyConfig config) {
    log::init();
    raise_descriptor_limit();

    auto token = take_token(config);
    if (!token) co_return err(token.error());
    auto [token_text, token_generated] = std::move(*token);

    log::info(target, "starting tw-proxy on port " + std::to_string(config.port));

    auto daemon_manager = std::make_shared<DaemonManager>();
    if (auto checked = co_await daemon::check_tool_cli(*daemon_manager); !checked) {
        co_return err(from_api_error(checked.error()));
    }

    auto lease_manager = lease::new_lease_manager(lease::lease_config_from(config));
    auto live = live::new_live_capturer();
    AppState state = build_app_state(config, daemon_manager, lease_manager, token_text, live);
    lease::LeaseManager::spawn_reaper(runtime.get_executor(), state.lease_manager, state.live);

    if (auto refreshed = co_await refresh_daemon_cache(state); !refreshed) {
        co_return err(from_api_error(refreshed.error()));
    }
    auto router = routes::build_router(state);

    std::optional<tunnel::TunnelHandle> tunnel;
    if (!config.no_tunnel) {
        auto started = co_await tunnel::start_tunnel(config.port, config.tunnel_mode, config.tunnel_name,
                                                     config.tunnel_token, config.tunnel_credentials,
                                                     config.tunnel_hostname);
        if (!started) co_return err(from_api_error(started.error()));
        tunnel = std::move(*started);
    }
    std::optional<std::string> tunnel_url;
    if (tunnel && tunnel->url()) {
        tunnel_url = *tunnel->url();
        log::info(target, "tunnel URL: " + *tunnel_url);
    }
    // A start-up that fails from here on must not leave the tunnel program behind.
    auto end_tunnel_on_failure = [&tunnel](StartupError error) {
        if (tunnel) tunnel->terminate();
        return err(std::move(error));
    };

    print_banner(config, mask_token(token_text), tunnel_url, token_generated);
    if (token_generated) log::info(target, "auth token (do not share)", {{"token", token_text}});
    std::fputs("\n", stdout);
    std::fflush(stdout);

    auto endpoints = co_await resolve_listen_address(config.bind, config.port);
    if (!endpoints) co_return end_tunnel_on_failure(endpoints.error());
    auto acceptor = bind_listener(runtime, *endpoints);
    if (!acceptor) co_return end_tunnel_on_failure(acceptor.error());
    log::info(target, "listening", {{"addr", config.bind + ":" + std::to_string(config.port)}});

    co_await http::serve(std::move(*acceptor), router, loops.executors());
    co_return Unit{};
}
#pragma GCC diagnostic pop

}  // namespace

std::string mask_token(const std::string& token) {
    if (token.size() <= 8) return "****";
    auto is_continuation = [&](std::size_t i) { return (static_cast<unsigned char>(token[i]) & 0xC0) == 0x80; };
    std::size_t head = 4;
    while (head > 0 && is_continuation(head)) --head;
    std::size_t tail = token.size() - 4;
    while (tail < token.size() && is_continuation(tail)) ++tail;
    return token.substr(0, head) + "..." + token.substr(tail);
}

int run_proxy(asio::io_context& runtime, ProxyConfig config) {
    std::signal(SIGPIPE, SIG_IGN);
    // What start-up ended with: nothing while it serves, the failure when it failed.
    std::optional<StartupError> failure;
    // The caller's thread runs the first loop; the others start here, one per CPU the process may use.
    http::Loops loops(runtime, tw::usable_cpu_count());
    auto sequence = [&runtime, &loops,
                     config = std::move(config)]() mutable -> asio::awaitable<std::optional<StartupError>> {
        auto result = co_await proxy_async_main(runtime, loops, std::move(config));
        if (!result) co_return std::move(result.error());
        co_return std::nullopt;
    };
    // On the first loop, which one thread runs: start-up waits on `a || b` (the tool's check against its
    // time limit, the tunnel's address against its own), and one branch's cancelling the other cannot race
    // with that other's completion.
    // No exception leaves this handler: a failure that cannot even be put into words for want of memory
    // still ends start-up, with the fixed line below.
    bool unspeakable = false;
    asio::co_spawn(runtime, sequence(), [&](std::exception_ptr thrown, std::optional<StartupError> result) {
        try {
            if (thrown) {
                try {
                    std::rethrow_exception(thrown);
                } catch (const std::exception& error) {
                    result = from_text(error.what());
                }
            }
            failure = std::move(result);
        } catch (...) {
            unspeakable = true;
        }
        runtime.stop();
    });
    tw::run_io_thread(runtime);
    if (unspeakable) {
        static constexpr char line[] = "Error: \"out of memory\"\n";
        std::fwrite(line, 1, sizeof line - 1, stderr);
        std::fflush(stderr);
        std::_Exit(1);
    }
    // Start-up is over (it failed, or the server stopped): leave without waiting for the other loops.
    if (failure) {
        std::string line = "Error: " + failure->debug + "\n";
        std::fwrite(line.data(), 1, line.size(), stderr);
        std::fflush(stderr);
        std::_Exit(1);
    }
    std::fflush(stdout);
    std::_Exit(0);
}

}  // namespace tw::proxy
