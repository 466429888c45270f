// The address scan over cloudflared's error output.
#include <fcntl.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "run_async.hpp"

#include "tunnel/cloudflared.hpp"

namespace tw::proxy::tunnel {
namespace {

constexpr std::string_view quick = quick_tunnel_domain;

// The url is compared only when kind is found, so next_line and stop cases leave it empty.
struct LineCase {
    std::string name;
    std::string line;
    std::string_view domain;
    ScanStep::Kind kind;
    std::string url = "";
};

TEST(TunnelScan, OneLine) {
    const std::string bar = "\xe2\x94\x82";  // a box-drawing bar, as cloudflared frames its banner
    // In "only the first https text counts", only the first address is the candidate, and it lacks
    // the domain, so the line gives next_line and the later quick address is ignored.
    const std::vector<LineCase> cases = {
        {"plain address", "INF https://a-b-c.trycloudflare.com", quick, ScanStep::Kind::found,
         "https://a-b-c.trycloudflare.com"},
        {"trailing spaces and a bar", "INF |  https://a-b-c.trycloudflare.com      |", quick, ScanStep::Kind::found,
         "https://a-b-c.trycloudflare.com"},
        {"carriage return before the line feed", "https://a-b-c.trycloudflare.com\r", quick, ScanStep::Kind::found,
         "https://a-b-c.trycloudflare.com"},
        {"tab ends the candidate", "https://x.trycloudflare.com\tmore", quick, ScanStep::Kind::found,
         "https://x.trycloudflare.com"},
        {"no-break space ends the candidate", "https://x.trycloudflare.com\xc2\xa0|", quick, ScanStep::Kind::found,
         "https://x.trycloudflare.com"},
        {"ideographic space ends the candidate", "https://x.trycloudflare.com\xe3\x80\x80z", quick,
         ScanStep::Kind::found, "https://x.trycloudflare.com"},
        {"a non-space character stays", "https://x.trycloudflare.com" + bar, quick, ScanStep::Kind::found,
         "https://x.trycloudflare.com" + bar},
        {"domain anywhere in the candidate", "see https://trycloudflare.com.evil.example/x", quick,
         ScanStep::Kind::found, "https://trycloudflare.com.evil.example/x"},
        {"other domain", "INF https://www.cloudflare.com/terms", quick, ScanStep::Kind::next_line},
        {"only the first https text counts", "https://dash.example.com https://a.trycloudflare.com", quick,
         ScanStep::Kind::next_line},
        {"http is not https", "http://a.trycloudflare.com", quick, ScanStep::Kind::next_line},
        {"no address", "INF Starting tunnel", quick, ScanStep::Kind::next_line},
        {"empty domain takes any address", "INF https://lab.example.com/ ok", "", ScanStep::Kind::found,
         "https://lab.example.com/"},
        {"bare scheme", "https://", "", ScanStep::Kind::found, "https://"},
        {"invalid UTF-8 stops", "https://a.trycloudflare.com \xff", quick, ScanStep::Kind::stop},
        {"truncated character stops", "INF \xe2\x94", quick, ScanStep::Kind::stop},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScanStep step = scan_tunnel_line(c.line, c.domain);
        EXPECT_EQ(step.kind, c.kind);
        // For example, "http is not https" gives next_line, and its url is never checked.
        if (c.kind == ScanStep::Kind::found) {
            EXPECT_EQ(step.url, c.url);
        }
    }
}

// Runs the scan over a pipe that carries `output` and is then closed.
std::optional<std::string> scan_output(const std::string& output, std::string_view domain) {
    // A separate thread feeds the write end, so a large output cannot stall the test on a full
    // pipe that nobody reads.
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    std::thread writer([fd = fds[1], output] {
        std::size_t done = 0;
        // A write may take only part of the buffer, so the loop resumes at done until every byte
        // is sent.
        while (done < output.size()) {
            ssize_t n = ::write(fd, output.data() + done, output.size() - done);
            // A failed write ends the loop early, but the write end is still closed, so the reader
            // sees end of file and the scan can finish.
            if (n <= 0) break;
            done += static_cast<std::size_t>(n);
        }
        ::close(fd);
    });
    // The result is the found address, or nullopt when the stream ends or stops first.
    auto result = tw::test::run_to_end(extract_tunnel_url_from_fd(fds[0], domain));
    writer.join();
    return result;
}

struct OutputCase {
    std::string name;
    std::string output;
    std::string_view domain;
    std::optional<std::string> url;
};

TEST(TunnelScan, WholeOutput) {
    // By its case name, each 20000-byte line is longer than the read buffer, so the address
    // arrives only after more than one read.
    const std::string filler(20000, 'x');
    const std::vector<OutputCase> cases = {
        {"other domain first, then the quick address",
         "INF Requesting new quick Tunnel\nINF https://www.cloudflare.com/website-terms/\n"
         "INF |  https://ab-cd.trycloudflare.com                    |\nINF more\n",
         quick, "https://ab-cd.trycloudflare.com"},
        {"CRLF lines", "INF start\r\nINF https://ab-cd.trycloudflare.com\r\n", quick, "https://ab-cd.trycloudflare.com"},
        {"last line without a line feed", "INF start\nhttps://ab-cd.trycloudflare.com", quick,
         "https://ab-cd.trycloudflare.com"},
        {"lines longer than the read buffer", filler + "\n" + filler + " https://long.trycloudflare.com\n", quick,
         "https://long.trycloudflare.com"},
        {"output ends without an address", "INF start\nERR failed to request quick Tunnel\n", quick, std::nullopt},
        {"nothing at all", "", quick, std::nullopt},
        {"invalid UTF-8 line ends the scan", "INF \xc3\x28 broken\nhttps://ab-cd.trycloudflare.com\n", quick,
         std::nullopt},
        {"named without host name takes the first address", "INF x\nINF https://lab.example.com/a b\n", "",
         "https://lab.example.com/a"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(scan_output(c.output, c.domain), c.url);
    }
}

}  // namespace
}  // namespace tw::proxy::tunnel
