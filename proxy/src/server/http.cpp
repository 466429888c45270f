/*
 * Holds the request and response helpers behind the handlers. Request targets are split into path
 * and query, and header lookups match names without regard to case. Response builders and
 * set_header keep one field per name. BodyBytes is a malloc-backed buffer that can only grow.
 * read_body streams the body into it in fixed-size pieces, sized by the body limit or the
 * announced length. read_json_body checks the content type first and refuses with 415 before any
 * byte of the body is read.
 */
#include "server/http.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include <boost/url/parse.hpp>

#include "server/extract.hpp"
#include "tw/text.hpp"

namespace tw::proxy::http {

// Allows only tab and 0x20..0x7E; an empty value passes.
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

// Replaces the value of the first field whose name matches without regard to case, keeping that
// field's spelling of the name; otherwise appends a new field.
void Response::set_header(std::string name, std::string value) {
    for (auto& header : headers) {
        if (iequals_ascii(header.name, name)) {
            header.value = std::move(value);
            return;
        }
    }
    headers.push_back({std::move(name), std::move(value)});
}

// With duplicate fields the first one wins.
std::optional<std::string_view> Request::header(std::string_view name) const {
    for (const auto& header : headers) {
        if (iequals_ascii(header.name, name)) return header.value;
    }
    return std::nullopt;
}

// Gives nothing both for a missing field and for one with bytes outside header text.
std::optional<std::string_view> Request::text_header(std::string_view name) const {
    auto value = header(name);
    if (!value || !is_header_text(*value)) return std::nullopt;
    return value;
}

// Names match case-sensitively; an absent parameter returns an empty view, the same as an empty
// value.
std::string_view Request::param(std::string_view name) const {
    for (const auto& [key, value] : path_params) {
        if (key == name) return value;
    }
    return {};
}

// The source is left empty, so its destructor frees nothing.
BodyBytes::BodyBytes(BodyBytes&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)) {}

BodyBytes& BodyBytes::operator=(BodyBytes&& other) noexcept {
    if (this != &other) {
        std::free(data_);
        data_ = std::exchange(other.data_, nullptr);
        size_ = std::exchange(other.size_, 0);
        capacity_ = std::exchange(other.capacity_, 0);
    }
    return *this;
}

BodyBytes::~BodyBytes() { std::free(data_); }

// Never shrinks. When realloc fails the old block is still held, and bad_alloc is thrown.
void BodyBytes::reserve(std::size_t capacity) {
    if (capacity <= capacity_) return;
    void* grown = std::realloc(data_, capacity);
    if (!grown) throw std::bad_alloc();
    data_ = static_cast<char*>(grown);
    capacity_ = capacity;
}

void BodyBytes::append(std::span<const char> bytes, std::size_t ceiling) {
    if (bytes.empty()) return;
    const std::size_t needed = size_ + bytes.size();
    // Capacity doubles, capped at ceiling, but never below what is needed. With capacity 64K,
    // ceiling 100K and needed 70K, it reserves 100K.
    if (needed > capacity_) reserve(std::max(needed, std::min(2 * capacity_, ceiling)));
    std::memcpy(data_ + size_, bytes.data(), bytes.size());
    size_ = needed;
}

namespace {

// Room given to a body before its bytes arrive (less when the announced size is smaller): an
// announced size that never comes costs no more than this.
constexpr std::size_t first_body_room = 64 * 1024;
// The most bytes one read of the body takes (less when the body cannot be that long): a request whose
// small body is still on its way then holds no more than the body's size for it.
constexpr std::size_t read_piece_size = 64 * 1024;

}  // namespace

boost::asio::awaitable<Result<BodyBytes, Response>> Request::read_body() {
    BodyBytes data;
    if (!body) co_return data;
    // A client that announces a large body and sends little costs no more than the first room.
    std::size_t ceiling = body_limit;
    // An announced size below body_limit lowers the ceiling, so room and piece size follow it.
    if (auto expected = body->expected_size(); expected && *expected < ceiling)
        ceiling = static_cast<std::size_t>(*expected);
    data.reserve(std::min(first_body_room, ceiling));
    // The clamp keeps the piece at least one byte even when the announced size is 0.
    const std::size_t piece_size = std::clamp<std::size_t>(ceiling, 1, read_piece_size);
    const auto piece = std::make_unique_for_overwrite<char[]>(piece_size);
    while (true) {
        auto got = co_await body->read_some(std::span<char>(piece.get(), piece_size));
        if (!got) {
            const BodyError& failure = got.error();
            // An oversize body gives 413; any other read failure gives 400 with the failure's
            // message.
            std::string reason = failure.too_large ? "length limit exceeded" : failure.message;
            co_return err(Response::text(failure.too_large ? 413 : 400, "Failed to buffer the request body: " + reason));
        }
        // A read of zero bytes marks the end of the body.
        if (*got == 0) break;
        // The ceiling only steers growth; append itself takes every byte it is given.
        data.append(std::span<const char>(piece.get(), *got), ceiling);
    }
    co_return data;
}

boost::asio::awaitable<Result<BodyBytes, Response>> Request::read_json_body() {
    auto content_type = header("content-type");
    // A missing or non-JSON content type gets 415 before anything is read.
    if (!content_type || !is_json_content_type(*content_type)) {
        co_return err(Response::text(415, "Expected request with `Content-Type: application/json`"));
    }
    co_return co_await read_body();
}

}  // namespace tw::proxy::http
