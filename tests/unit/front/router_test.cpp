/*
 * Builds a router from two groups: public routes with no guard, and api routes with a body limit
 * of 1234 and a layer that asks for the x-ok header. Requests go straight to router.handle with no
 * network, and each answer is checked for its status, body, Allow header and the body limit the
 * router set on the request. split_target is checked separately on origin-form, absolute-form and
 * other request targets.
 */
#include <gtest/gtest.h>

#include "run_async.hpp"
#include "server/router.hpp"
#include "tw/log.hpp"

namespace http = tw::proxy::http;
using boost::asio::awaitable;

namespace {

// A handler that answers with its name and the parameters it received.
http::Handler named(std::string name) {
    // name is captured by value so the handler outlives named(); each path parameter is appended
    // as " key=value".
    return [name](http::Request& request) -> awaitable<http::HandlerResult> {
        std::string body = name;
        for (const auto& [key, value] : request.path_params) body += " " + key + "=" + value;
        co_return http::Response::text(200, body);
    };
}

// Lets a request through only with the header x-ok.
http::Layer guard() {
    return [](http::Request& request, const http::Handler& next) -> awaitable<http::HandlerResult> {
        // A request without x-ok never reaches next: the answer is the unauthorized error.
        if (!request.header("x-ok")) co_return tw::err(tw::proxy::ApiError::unauthorized());
        co_return co_await next(request);
    };
}

// The cases show that a request matching no route gets the api group's fallback: 401 without the
// token, 404 with it, and the 1234 body limit.
http::Router table() {
    http::RouteGroup public_routes;
    public_routes.route("GET", "/health", named("health"));
    public_routes.route("GET", "/ws/live/all", named("all"));
    public_routes.route("GET", "/ws/live/{lease_id}", named("one"));
    http::RouteGroup api;
    api.route("POST", "/api/lease", named("allocate"));
    api.route("GET", "/api/lease", named("list"));
    api.route("POST", "/api/lease/{id}/heartbeat", named("heartbeat"));
    api.route("DELETE", "/api/lease/{id}", named("release"));
    api.body_limit(1234);
    api.layer(guard());
    http::Router router;
    router.merge(std::move(public_routes));
    router.merge(std::move(api));
    return router;
}

struct Answer {
    unsigned status;
    std::string body;
    std::string allow;
    std::size_t limit;
};

// with_token adds the x-ok header. run_to_end drives the router's awaitable to its end, and allow
// keeps the last header named "allow".
Answer ask(const http::Router& router, std::string method, std::string path, bool with_token = true) {
    http::Request request;
    request.method = std::move(method);
    request.path = std::move(path);
    if (with_token) request.headers.push_back({"x-ok", "1"});
    auto response = tw::test::run_to_end(router.handle(request));
    std::string allow;
    for (const auto& header : response.headers) {
        if (header.name == "allow") allow = header.value;
    }
    // body_limit is read from the request after handling, so it shows what the router wrote there.
    return {response.status, response.body, allow, request.body_limit};
}

}  // namespace

TEST(Router, MatchesRoutesMethodsAndLayersInOrder) {
    // Logging is off, as error answers are logged as warnings.
    tw::log::init_with("off", false);
    auto router = table();
    // The cases show HEAD served by a GET route, and Allow listing the route methods in the order
    // they were added with HEAD last; the guard runs before the 405.
    struct Case {
        std::string method, path;
        bool token;
        unsigned status;
        std::string body, allow;
    } cases[] = {
        {"GET", "/health", false, 200, "health", ""},
        {"HEAD", "/health", false, 200, "health", ""},
        {"POST", "/health", false, 405, "", "GET,HEAD"},
        {"GET", "/ws/live/all", false, 200, "all", ""},                      // literal wins over {lease_id}
        {"GET", "/ws/live/abc", false, 200, "one lease_id=abc", ""},
        {"GET", "/ws/live/a%20b%2Fc", false, 200, "one lease_id=a b/c", ""},  // decoded after matching
        {"GET", "/ws/live/%FF", false, 400, "Invalid URL: Invalid UTF-8 in `lease_id`", ""},
        {"GET", "/ws/live/", false, 401, "", ""},                            // empty segment: no route, the api fallback
        {"GET", "/api/lease", true, 200, "list", ""},
        {"POST", "/api/lease", true, 200, "allocate", ""},
        {"PUT", "/api/lease", true, 405, "", "POST,GET,HEAD"},
        {"PUT", "/api/lease", false, 401, "", ""},                           // bearer before 405
        {"GET", "/api/lease/", true, 404, "", ""},                           // trailing slash matters
        {"GET", "/api/lease/", false, 401, "", ""},
        {"POST", "/api/lease/x%41/heartbeat", true, 200, "heartbeat id=xA", ""},
        {"DELETE", "/api/lease/x", true, 200, "release id=x", ""},
        {"GET", "/", true, 404, "", ""},
        {"GET", "/", false, 401, "", ""},
        {"GET", "/API/lease", true, 404, "", ""},                            // case-sensitive
    };
    for (const auto& c : cases) {
        auto answer = ask(router, c.method, c.path, c.token);
        EXPECT_EQ(answer.status, c.status) << c.method << " " << c.path;
        // A 401 body is the ApiError JSON, not a handler's text, so it is not compared.
        if (c.status != 401) {
            EXPECT_EQ(answer.body, c.body) << c.method << " " << c.path;
        }
        EXPECT_EQ(answer.allow, c.allow) << c.method << " " << c.path;
    }
}

TEST(Router, GroupBodyLimitReachesTheRequest) {
    auto router = table();
    EXPECT_EQ(ask(router, "POST", "/api/lease").limit, 1234u);
    // Even a path with no route gets the api group's limit.
    EXPECT_EQ(ask(router, "GET", "/nowhere").limit, 1234u);  // the fallback belongs to the api group
}

// The path ends at the first '?' and the rest is the query ("/a?b?c" gives "b?c"); escapes stay
// undecoded. The absolute form drops the scheme in any case, the userinfo, the host and the port,
// and an empty path becomes "/". "*", "host:443" and "http:/health", which has no "//", are kept
// whole as the path.
TEST(RequestTarget, OriginAndAbsoluteFormsGiveTheirPathAndQuery) {
    struct Case {
        const char* target;
        const char* path;
        const char* query;
    };
    const Case cases[] = {
        {"/health", "/health", ""},
        {"/ws/live/all?token=a%2Bb&x", "/ws/live/all", "token=a%2Bb&x"},
        {"/a?b?c", "/a", "b?c"},
        {"/api/lease/a%2Fb/heartbeat", "/api/lease/a%2Fb/heartbeat", ""},
        {"http://host/health", "/health", ""},
        {"http://127.0.0.1:9124/ws/live/all?token=t", "/ws/live/all", "token=t"},
        {"https://user@host/api/lease/a%2Fb/heartbeat?", "/api/lease/a%2Fb/heartbeat", ""},
        {"HTTP://host", "/", ""},
        {"http://host?x=1", "/", "x=1"},
        {"*", "*", ""},
        {"host:443", "host:443", ""},
        {"http:/health", "http:/health", ""},
    };
    for (const auto& c : cases) {
        auto parts = http::split_target(c.target);
        EXPECT_EQ(parts.path, c.path) << c.target;
        EXPECT_EQ(parts.query, c.query) << c.target;
    }
}
