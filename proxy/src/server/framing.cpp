/*
 * Decides whether a request's Transfer-Encoding lets the front find where the body ends.
 * transfer_coding_refusal first returns nothing when no such field exists, then refuses HTTP/1.0
 * use. It then gathers the codings of every field in order through transfer_codings and checks the
 * final coding, any repeated `chunked` and any extra codings. Last, it checks that the header
 * parser agrees on chunked framing. The 400 checks run before the 501, so "chunked, chunked" gets
 * 400 rather than 501.
 */
#include "server/framing.hpp"

#include <string>
#include <vector>

#include "tw/text.hpp"

namespace tw::proxy::http {
namespace {

// Trims only spaces and tabs; an all-blank element becomes empty and is then skipped by the
// caller.
std::string_view trim_whitespace(std::string_view text) {
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos) return {};
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// The coding names of every Transfer-Encoding field, in order. Empty list elements are skipped;
// parameters stay on their coding (so "chunked;x=1" is no plain `chunked`).
std::vector<std::string_view> transfer_codings(const Request& request) {
    std::vector<std::string_view> codings;
    for (const auto& header : request.headers) {
        if (!iequals_ascii(header.name, "transfer-encoding")) continue;
        std::string_view rest = header.value;
        while (true) {
            const auto comma = rest.find(',');
            auto element = trim_whitespace(rest.substr(0, comma));
            // For "gzip, ,chunked" this yields "gzip" and "chunked".
            if (!element.empty()) codings.push_back(element);
            if (comma == std::string_view::npos) break;
            rest.remove_prefix(comma + 1);
        }
    }
    return codings;
}

bool has_transfer_encoding(const Request& request) {
    for (const auto& header : request.headers) {
        if (iequals_ascii(header.name, "transfer-encoding")) return true;
    }
    return false;
}

}  // namespace

std::optional<FramingRefusal> transfer_coding_refusal(const Request& request, bool parser_chunked) {
    if (!has_transfer_encoding(request)) return std::nullopt;
    if (request.version < 11) return FramingRefusal{400, "transfer coding in an HTTP/1.0 request"};
    const auto codings = transfer_codings(request);
    // Fields that hold only blank elements, such as "Transfer-Encoding: ,", leave the list empty
    // and get 400 here.
    if (codings.empty() || !iequals_ascii(codings.back(), "chunked")) {
        return FramingRefusal{400, "final transfer coding is not chunked"};
    }
    // The last coding is already known to be `chunked`, so only the earlier ones are searched for
    // another `chunked`.
    for (std::size_t i = 0; i + 1 < codings.size(); ++i) {
        if (iequals_ascii(codings[i], "chunked")) return FramingRefusal{400, "chunked more than once"};
    }
    // Reached by lists such as "gzip, chunked".
    if (codings.size() > 1) return FramingRefusal{501, "transfer coding not implemented"};
    if (!parser_chunked) return FramingRefusal{400, "transfer coding not understood"};
    return std::nullopt;
}

}  // namespace tw::proxy::http
