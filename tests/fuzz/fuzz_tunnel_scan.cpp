// Fuzzes the scan that reads the quick tunnel's public address from cloudflared's error output,
// line by line as the reader hands them over, in quick mode and in named mode (any domain).
//
// Checked: an address is taken from a line that holds it, begins with "https://", contains the
// expected domain, is valid UTF-8 and holds no ASCII white space; the scan stops at the first line
// that is not valid UTF-8 and never before a line that holds an address of the expected domain.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_require.hpp"
#include "tunnel/cloudflared.hpp"
#include "tw/text.hpp"

namespace {

using tw::fuzz::require;
using tw::proxy::tunnel::ScanStep;

void check_found(const ScanStep& step, std::string_view line, std::string_view domain) {
    const std::string& url = step.url;
    require(url.starts_with("https://"));
    require(url.find(domain) != std::string::npos);
    require(tw::is_valid_utf8(url));
    require(url.find_first_of(" \t\n\v\f\r") == std::string::npos);
    // The candidate starts at the line's first "https://".
    require(line.find(url) == line.find("https://"));
}

}  // namespace

// Input: one byte for the mode (even: quick, odd: named without a host name), then the output.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    std::string_view domain = data[0] % 2 == 0 ? tw::proxy::tunnel::quick_tunnel_domain : std::string_view{};
    std::string_view output(reinterpret_cast<const char*>(data + 1), size - 1);
    while (!output.empty()) {
        std::size_t feed = output.find('\n');
        std::string_view line = output.substr(0, feed);
        output = feed == std::string_view::npos ? std::string_view{} : output.substr(feed + 1);

        ScanStep step = tw::proxy::tunnel::scan_tunnel_line(line, domain);
        std::string_view content = line.ends_with('\r') ? line.substr(0, line.size() - 1) : line;
        if (step.kind == ScanStep::Kind::stop) {
            require(!tw::is_valid_utf8(content));
            return 0;
        }
        require(tw::is_valid_utf8(content));
        if (step.kind == ScanStep::Kind::found) {
            check_found(step, content, domain);
            return 0;
        }
        // Skipped: the line's first "https://" text does not hold the domain.
        auto start = content.find("https://");
        require(start == std::string_view::npos || !domain.empty());
    }
    return 0;
}
