// How a request's Transfer-Encoding frames its body, by HTTP/1.1's message rules (RFC 9112 6.1, 6.3).
#pragma once

#include <optional>
#include <string_view>

#include "server/http.hpp"

namespace tw::proxy::http {

// Why the front refuses a request before its handler could answer it (it cannot tell where the body
// ends, or the request has more fields than it takes): the bare status it answers with before closing
// the connection, and the reason for the trace log.
struct FramingRefusal {
    unsigned status;
    std::string_view reason;
};

// Refuses a Transfer-Encoding whose body the front cannot delimit. A request that ends its codings
// with anything but `chunked` would otherwise be read as one without a body, and its body's bytes as
// the next request. The codings of all Transfer-Encoding fields count, in order:
// - any Transfer-Encoding in an HTTP/1.0 request: 400;
// - a final coding other than `chunked`, or none: 400;
// - `chunked` more than once: 400;
// - another coding before the final `chunked` (the front decodes none): 501;
// - a final `chunked` that the header parser does not frame as chunked (should its reading of the
//   list ever differ from this one): 400.
// Nothing when the request has no Transfer-Encoding or the one coding `chunked`.
// `parser_chunked`: whether the header parser reads the body as chunked.
std::optional<FramingRefusal> transfer_coding_refusal(const Request& request, bool parser_chunked);

}  // namespace tw::proxy::http
