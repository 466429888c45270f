#include "server/http.hpp"

#include <algorithm>
#include <array>

#include <boost/url/parse.hpp>

#include "server/extract.hpp"
#include "tw/text.hpp"

namespace tw::proxy::http {

bool is_header_text(std::string_view value) {
    for (unsigned char c : value) {
        if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
    }
    return true;
}

TargetParts split_target(std::string_view target) {
    if (!target.starts_with('/')) {
        auto absolute = boost::urls::parse_absolute_uri(target);
        if (absolute && absolute->has_authority()) {
            std::string_view path = absolute->encoded_path();
            if (path.empty()) path = "/";
            return {std::string(path), std::string(absolute->encoded_query())};
        }
    }
    auto question = target.find('?');
    TargetParts parts{std::string(target.substr(0, question)), {}};
    if (question != std::string_view::npos) parts.query = std::string(target.substr(question + 1));
    return parts;
}

Response Response::text(unsigned status, std::string body) {
    Response response;
    response.status = status;
    response.set_header("content-type", "text/plain; charset=utf-8");
    response.body = std::move(body);
    return response;
}

Response Response::empty(unsigned status) {
    Response response;
    response.status = status;
    return response;
}

void Response::set_header(std::string name, std::string value) {
    for (auto& header : headers) {
        if (iequals_ascii(header.name, name)) {
            header.value = std::move(value);
            return;
        }
    }
    headers.push_back({std::move(name), std::move(value)});
}

std::optional<std::string_view> Request::header(std::string_view name) const {
    for (const auto& header : headers) {
        if (iequals_ascii(header.name, name)) return header.value;
    }
    return std::nullopt;
}

std::optional<std::string_view> Request::text_header(std::string_view name) const {
    auto value = header(name);
    if (!value || !is_header_text(*value)) return std::nullopt;
    return value;
}

std::string_view Request::param(std::string_view name) const {
    for (const auto& [key, value] : path_params) {
        if (key == name) return value;
    }
    return {};
}

boost::asio::awaitable<Result<std::string, Response>> Request::read_body() {
    std::string data;
    if (!body) co_return data;
    // Room for the announced size up front, within the limit: pages are only taken as bytes arrive.
    if (auto expected = body->expected_size())
        data.reserve(static_cast<std::size_t>(std::min(*expected, std::uint64_t{body_limit})));
    std::array<char, 64 * 1024> buffer;
    while (true) {
        auto got = co_await body->read_some(buffer);
        if (!got) {
            const BodyError& failure = got.error();
            std::string reason = failure.too_large ? "length limit exceeded" : failure.message;
            co_return err(Response::text(failure.too_large ? 413 : 400, "Failed to buffer the request body: " + reason));
        }
        if (*got == 0) break;
        data.append(buffer.data(), *got);
    }
    co_return data;
}

boost::asio::awaitable<Result<std::string, Response>> Request::read_json_body() {
    auto content_type = header("content-type");
    if (!content_type || !is_json_content_type(*content_type)) {
        co_return err(Response::text(415, "Expected request with `Content-Type: application/json`"));
    }
    co_return co_await read_body();
}

}  // namespace tw::proxy::http
