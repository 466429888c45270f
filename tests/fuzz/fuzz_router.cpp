// Feeds arbitrary methods, paths and headers to a route table shaped like the proxy's.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "server/router.hpp"
#include "tw/log.hpp"

namespace http = tw::proxy::http;
using boost::asio::awaitable;

namespace {

// Answers 200 with the route's captured path parameters as "key=value;" pairs, so a match on
// "/api/lease/{id}/heartbeat" for "/api/lease/abc/heartbeat" gives the body "id=abc;".
http::Handler echo() {
    return [](http::Request& request) -> awaitable<http::HandlerResult> {
        std::string body;
        for (const auto& [key, value] : request.path_params) body += key + "=" + value + ";";
        co_return http::Response::text(200, body);
    };
}

// Refuses with the unauthorized error when text_header gives nothing for "authorization";
// otherwise the request goes on to the next handler unchanged.
http::Layer needs_header() {
    return [](http::Request& request, const http::Handler& next) -> awaitable<http::HandlerResult> {
        if (!request.text_header("authorization")) co_return tw::err(tw::proxy::ApiError::unauthorized());
        co_return co_await next(request);
    };
}

// Built once for the whole run. The api group gets its body limit of 100 and the header layer
// after its routes are added, and the three groups are merged into one router.
const http::Router& table() {
    static const http::Router router = [] {
        tw::log::init_with("off", false);
        http::RouteGroup public_routes;
        for (const char* path : {"/health", "/dashboard", "/ws/live/all", "/ws/live/{lease_id}"})
            public_routes.route("GET", path, echo());
        http::RouteGroup list;
        list.route("GET", "/api/dashboard/leases", echo());
        http::RouteGroup api;
        api.route("POST", "/api/command", echo()).route("GET", "/api/devices", echo());
        api.route("POST", "/api/lease", echo()).route("GET", "/api/lease", echo());
        api.route("POST", "/api/lease/{id}/heartbeat", echo()).route("DELETE", "/api/lease/{id}", echo());
        api.body_limit(100).layer(needs_header());
        http::Router merged;
        merged.merge(std::move(public_routes));
        merged.merge(std::move(list));
        merged.merge(std::move(api));
        return merged;
    }();
    return router;
}

}  // namespace

// Input: method, a space, the target, then header lines "name: value" separated by line feeds.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);
    http::Request request;
    // Without a space the whole input is the method and the rest is empty, so the target and path
    // are empty too.
    auto space = input.find(' ');
    request.method = input.substr(0, space);
    std::string_view rest = space == std::string_view::npos ? std::string_view{} : input.substr(space + 1);
    auto line_end = rest.find('\n');
    request.target = rest.substr(0, line_end);
    // The path is the target up to its first '?', or the whole target when it has none.
    request.path = request.target.substr(0, request.target.find('?'));
    // Header lines are cut from views: copying the rest of the input per line made long inputs quadratic.
    while (line_end != std::string_view::npos) {
        // Each later line is one header; a line without a colon is dropped, and the value keeps
        // what follows the colon, so "a: b" gives the value " b".
        rest.remove_prefix(line_end + 1);
        line_end = rest.find('\n');
        std::string_view line = rest.substr(0, line_end);
        auto colon = line.find(':');
        if (colon != std::string_view::npos)
            request.headers.push_back({std::string(line.substr(0, colon)), std::string(line.substr(colon + 1))});
    }
    // One runtime for the whole run: building an io_context per input cost more than the routing.
    static boost::asio::io_context runtime;
    std::optional<http::Response> response;
    auto route = [&]() -> awaitable<void> { response.emplace(co_await table().handle(request)); };
    // An exception thrown while handling is rethrown out of run(), so the fuzzer reports it as a
    // crash.
    boost::asio::co_spawn(runtime, route(), [](std::exception_ptr failure) {
        if (failure) std::rethrow_exception(failure);
    });
    // run() leaves the context stopped once the previous input's work ran out; without restart()
    // this run would return at once, response would stay empty and the check below would trap.
    runtime.restart();
    runtime.run();
    // Every input must end in a response whose status lies in 200 to 599.
    if (!response || response->status < 200 || response->status > 599) __builtin_trap();
    return 0;
}
