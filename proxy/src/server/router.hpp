// The route table: literal and {param} segments, per-group layers and body limits,
// 404/405 with Allow, HEAD for every GET route.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "error.hpp"
#include "server/http.hpp"

namespace tw::proxy::http {

using HandlerResult = Result<Response, ApiError>;
using Handler = std::function<boost::asio::awaitable<HandlerResult>(Request&)>;
// A layer wraps the rest of the chain: it can answer by itself or hand the request on.
using Layer = std::function<boost::asio::awaitable<HandlerResult>(Request&, const Handler& next)>;

class RouteGroup {
public:
    RouteGroup& route(std::string method, std::string pattern, Handler handler);
    // Layers run outermost first in the order they were added last-to-first (the last one added wraps all).
    RouteGroup& layer(Layer layer);
    RouteGroup& body_limit(std::size_t limit);

private:
    friend class Router;
    struct Route {
        std::string method;
        std::string pattern;
        Handler handler;
    };
    std::vector<Route> routes_;
    std::vector<Layer> layers_;
    std::size_t body_limit_ = 2 * 1024 * 1024;  // the framework's default limit
};

class Router {
public:
    // Adds every route of the group; the group's layers become the fallback's layers.
    void merge(RouteGroup group);

    // Answers one request; never fails (errors become their HTTP form).
    boost::asio::awaitable<Response> handle(Request& request) const;

private:
    struct Entry;
    struct GroupData;
    std::vector<std::shared_ptr<GroupData>> groups_;
    std::shared_ptr<GroupData> fallback_;
};

}  // namespace tw::proxy::http
