# Turns live/dashboard.html into a C++ source holding the page's bytes, lines ending in CR LF.
# Run as: cmake -DINPUT=<dashboard.html> -DOUTPUT=<dashboard_page.cpp> -P embed_dashboard.cmake
file(READ "${INPUT}" page)
string(REPLACE "\r\n" "\n" page "${page}")
string(REPLACE "\n" "\r\n" page "${page}")
set(crlf_file "${OUTPUT}.crlf")
file(WRITE "${crlf_file}" "${page}")
file(READ "${crlf_file}" hex HEX)
file(REMOVE "${crlf_file}")
string(LENGTH "${hex}" hex_length)
math(EXPR size "${hex_length} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
file(WRITE "${OUTPUT}.tmp"
"// Generated from live/dashboard.html at build time; do not edit.
#include <cstddef>
#include <string_view>

namespace tw::proxy::live {

namespace {
constexpr char page_bytes[${size}] = {
    ${bytes}
};
}  // namespace

std::string_view dashboard_html() { return {page_bytes, ${size}}; }

}  // namespace tw::proxy::live
")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
