/*
 * Routes a request by splitting its path on '/' and matching it against patterns, where a segment
 * in braces captures that path segment as a named parameter. merge() turns a RouteGroup into one
 * Entry per distinct pattern, whose chain runs the group's layers, then method selection, then the
 * handler. Each merge also makes that group's 404 chain the router's fallback. handle() tries
 * every literal entry of every group before any entry with parameters, takes the matched group's
 * body limit (or the last merged group's), and turns an ApiError result into its response.
 */
#include "server/router.hpp"

#include <algorithm>
#include <string_view>

#include "tw/text.hpp"

namespace tw::proxy::http {
namespace asio = boost::asio;

namespace {

// Empty segments are kept: "/a/" gives "", "a", "" (the last find returns npos, so substr(3) is
// empty). A trailing slash therefore adds a segment, and "/a/" does not match the pattern "/a".
std::vector<std::string_view> split_path(std::string_view path) {
    std::vector<std::string_view> segments;
    std::size_t start = 0;
    while (true) {
        auto slash = path.find('/', start);
        segments.push_back(path.substr(start, slash - start));
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    return segments;
}

// "{}" passes this test too, as a parameter whose name is empty.
bool is_param_segment(std::string_view segment) {
    return segment.size() >= 2 && segment.front() == '{' && segment.back() == '}';
}

Handler not_found_handler() {
    return [](Request&) -> asio::awaitable<HandlerResult> { co_return Response::empty(404); };
}

// Each layer wraps the chain built so far, so the last one in the vector ends up outermost: with
// layers A then B, a request runs B, then A, then the inner handler.
Handler wrap_in_layers(Handler inner, const std::vector<Layer>& layers) {
    for (const auto& layer : layers) {
        inner = [layer, next = std::move(inner)](Request& request) -> asio::awaitable<HandlerResult> {
            co_return co_await layer(request, next);
        };
    }
    return inner;
}

}  // namespace

struct Router::Entry {
    std::vector<std::string> segments;   // of the pattern
    bool has_params = false;
    Handler chain;                        // layers, then method selection, then the handler

    // The path's parameters (raw) when it matches this pattern.
    std::optional<std::vector<std::pair<std::string, std::string>>> match(const std::vector<std::string_view>& path) const {
        // A parameter never spans a slash, because both sides must have the same number of
        // segments.
        if (path.size() != segments.size()) return std::nullopt;
        std::vector<std::pair<std::string, std::string>> params;
        for (std::size_t i = 0; i < path.size(); ++i) {
            if (is_param_segment(segments[i])) {
                // An empty path segment fills no parameter: "/users/" splits into "", "users", ""
                // and so fails against "/users/{id}".
                if (path[i].empty()) return std::nullopt;
                // The name drops the braces; the value stays raw here and is decoded in
                // select_method only once a method has matched.
                params.emplace_back(segments[i].substr(1, segments[i].size() - 2), std::string(path[i]));
            } else if (segments[i] != path[i]) {
                return std::nullopt;
            }
        }
        return params;
    }
};

struct Router::GroupData {
    std::vector<Entry> entries;
    std::size_t body_limit = 0;
    Handler fallback;
};

RouteGroup& RouteGroup::route(std::string method, std::string pattern, Handler handler) {
    routes_.push_back({std::move(method), std::move(pattern), std::move(handler)});
    return *this;
}

RouteGroup& RouteGroup::layer(Layer layer) {
    layers_.push_back(std::move(layer));
    return *this;
}

RouteGroup& RouteGroup::body_limit(std::size_t limit) {
    body_limit_ = limit;
    return *this;
}

namespace {

struct MethodHandlers {
    std::string pattern;
    std::vector<std::pair<std::string, Handler>> methods;  // in the order they were added
};

// Picks the method's handler (HEAD falls back to GET), or answers 405 with the route's methods.
Handler select_method(MethodHandlers route) {
    // The Allow value is built once, when the route is merged: GET then POST gives
    // "GET,HEAD,POST".
    std::string allow;
    for (const auto& [method, handler] : route.methods) {
        if (!allow.empty()) allow += ',';
        allow += method;
        if (method == "GET") allow += ",HEAD";
    }
    return [methods = std::move(route.methods), allow](Request& request) -> asio::awaitable<HandlerResult> {
        const Handler* chosen = nullptr;
        // There is no break, so if one pattern has the same method twice, the handler added last
        // is chosen.
        for (const auto& [method, handler] : methods) {
            if (method == request.method) chosen = &handler;
        }
        if (!chosen && request.method == "HEAD") {
            for (const auto& [method, handler] : methods) {
                if (method == "GET") chosen = &handler;
            }
        }
        if (!chosen) {
            Response response = Response::empty(405);
            response.set_header("allow", allow);
            co_return response;
        }
        // Path parameters reach the handler percent-decoded, and only as valid UTF-8.
        for (auto& [name, value] : request.path_params) {
            std::string decoded = percent_decode(value);
            if (!is_valid_utf8(decoded)) {
                co_return Response::text(400, "Invalid URL: Invalid UTF-8 in `" + name + "`");
            }
            value = std::move(decoded);
        }
        co_return co_await (*chosen)(request);
    };
}

}  // namespace

void Router::merge(RouteGroup group) {
    auto data = std::make_shared<GroupData>();
    data->body_limit = group.body_limit_;

    std::vector<MethodHandlers> routes;
    for (auto& route : group.routes_) {
        // Only identical pattern strings share an entry, so "/a/{x}" and "/a/{y}" stay separate,
        // and the one merged first wins.
        auto same = std::find_if(routes.begin(), routes.end(), [&](const auto& r) { return r.pattern == route.pattern; });
        if (same == routes.end()) {
            routes.push_back({route.pattern, {}});
            same = std::prev(routes.end());
        }
        same->methods.emplace_back(std::move(route.method), std::move(route.handler));
    }
    for (auto& route : routes) {
        Entry entry;
        for (auto segment : split_path(route.pattern)) {
            // This flag decides which of handle()'s two passes looks at the entry.
            entry.has_params = entry.has_params || is_param_segment(segment);
            entry.segments.emplace_back(segment);
        }
        entry.chain = wrap_in_layers(select_method(std::move(route)), group.layers_);
        data->entries.push_back(std::move(entry));
    }
    // Each merge replaces the fallback, so an unmatched path gets the last merged group's layers
    // and body limit.
    data->fallback = wrap_in_layers(not_found_handler(), group.layers_);
    groups_.push_back(data);
    fallback_ = data;
}

asio::awaitable<Response> Router::handle(Request& request) const {
    const auto path = split_path(request.path);
    const Entry* matched = nullptr;
    const GroupData* matched_group = nullptr;
    // Literal routes win over routes with parameters.
    for (bool with_params : {false, true}) {
        for (const auto& group : groups_) {
            for (const auto& entry : group->entries) {
                // Once a match is found, the rest of both passes is skipped, so within a pass the
                // first match in group order, then entry order, wins.
                if (matched || entry.has_params != with_params) continue;
                if (auto params = entry.match(path)) {
                    request.path_params = std::move(*params);
                    matched = &entry;
                    matched_group = group.get();
                }
            }
        }
    }

    const Handler* chain = nullptr;
    if (matched) {
        request.body_limit = matched_group->body_limit;
        chain = &matched->chain;
    } else if (fallback_) {
        request.body_limit = fallback_->body_limit;
        chain = &fallback_->fallback;
    } else {
        // Reached only when no group has been merged yet.
        co_return Response::empty(404);
    }
    auto result = co_await (*chain)(request);
    // Handler errors become their HTTP form here, so the caller always gets a Response.
    if (!result) co_return api_error_into_response(result.error());
    co_return std::move(*result);
}

}  // namespace tw::proxy::http
