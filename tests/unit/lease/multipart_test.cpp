/*
 * Tests the incremental multipart/form-data parser and boundary extraction from a Content-Type
 * header. The parse helper drives the pull-style parser: it calls next() for events, feeds more
 * body on need_more, calls finish() once the body is used up, opens a Part on part_start from the
 * parsed headers, appends data chunks, and stops on done or error. Every case runs at several
 * chunk sizes and at every two-way split, so results must not depend on where input pieces end.
 */
#include <gtest/gtest.h>

#include "server/multipart.hpp"

namespace tw::proxy::multipart {
namespace {

// Name and filename are optional so an absent header parameter differs from an empty one, as in
// filename="".
struct Part {
    std::optional<std::string> name, filename;
    std::string content;
    bool operator==(const Part&) const = default;
};

// Parses a whole body fed in pieces of `step` bytes (0: in one piece); nothing on error.
std::optional<std::vector<Part>> parse(std::string_view boundary, std::string_view body, std::size_t step = 0) {
    Parser parser{std::string(boundary)};
    std::vector<Part> parts;
    std::size_t fed = 0;
    while (true) {
        auto event = parser.next();
        switch (event) {
            case Parser::Event::need_more: {
                // finish() tells the parser no more input is coming, which turns a truncated body
                // into an error instead of another need_more.
                if (fed == body.size()) {
                    parser.finish();
                    break;
                }
                // Step 0 feeds the rest at once; otherwise pieces of step bytes with a short tail,
                // for example 3, 3, 3, 1 for ten bytes at step 3.
                std::size_t count = step == 0 ? body.size() : std::min(step, body.size() - fed);
                parser.feed(body.substr(fed, count));
                fed += count;
                break;
            }
            case Parser::Event::part_start:
                // The part entry is pushed at part_start so data events can append to
                // parts.back().
                parts.push_back({parser.headers().name, parser.headers().filename, {}});
                break;
            case Parser::Event::data:
                // One part's content may arrive as several data events, so chunks are
                // concatenated.
                parts.back().content += parser.data();
                break;
            case Parser::Event::part_end:
                break;
            case Parser::Event::done:
                return parts;
            case Parser::Event::error:
                return std::nullopt;
        }
    }
}

TEST(Multipart, BodiesParseAlikeWhateverTheChunking) {
    struct Case {
        const char* name;
        std::string body;
        std::optional<std::vector<Part>> expected;
    };
    // The content holds a delimiter prefix broken by a line break, which must stay data; the
    // quoted filename keeps its backslashes literally.
    const std::string file_part =
        "--XyZ\r\nContent-Disposition: form-data; name=\"file\"; filename=\"C:\\Users\\me\\App.IPA\"\r\n"
        "Content-Type: application/octet-stream\r\n\r\nbin\r\n--Xy\r\nZ data\r\n--XyZ--\r\n";
    // The valid cases show that header names match case-insensitively, names may be unquoted,
    // spaces may follow a boundary line, and preamble and epilogue are ignored. An empty body,
    // trailing garbage after a boundary, a colon-less header and an oversized header block are
    // errors.
    const std::vector<Case> cases = {
        {"file part with literal backslashes and a near-boundary in the content", file_part,
         std::vector<Part>{{"file", "C:\\Users\\me\\App.IPA", "bin\r\n--Xy\r\nZ data"}}},
        {"preamble, two parts, epilogue",
         "ignored preamble\r\n--XyZ\r\ncontent-disposition: form-data; name=a\r\n\r\n1\r\n--XyZ  \r\n"
         "Content-Disposition: form-data; name=\"file\"; filename=\"\"\r\n\r\n\r\n--XyZ--epilogue",
         std::vector<Part>{{"a", std::nullopt, "1"}, {"file", "", ""}}},
        {"part without headers or name", "--XyZ\r\n\r\nraw\r\n--XyZ--",
         std::vector<Part>{{std::nullopt, std::nullopt, "raw"}}},
        {"no parts at all", "--XyZ--\r\n", std::vector<Part>{}},
        {"truncated inside the content", "--XyZ\r\nContent-Disposition: form-data; name=\"file\"\r\n\r\nabc", std::nullopt},
        {"truncated before the closing boundary", "--XyZ\r\n\r\nabc\r\n--XyZ", std::nullopt},
        {"truncated inside the headers", "--XyZ\r\nContent-Disposition: form-da", std::nullopt},
        {"empty body", "", std::nullopt},
        {"no boundary at all", "just some text", std::nullopt},
        {"header line without colon", "--XyZ\r\nnonsense\r\n\r\nx\r\n--XyZ--", std::nullopt},
        {"unterminated quoted name", "--XyZ\r\nContent-Disposition: form-data; name=\"file\r\n\r\nx\r\n--XyZ--", std::nullopt},
        {"garbage after a boundary", "--XyZ!!\r\n\r\nx\r\n--XyZ--", std::nullopt},
        {"header block too long", "--XyZ\r\nX: " + std::string(Parser::max_header_bytes + 10, 'a') + "\r\n\r\n\r\n--XyZ--",
         std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Small odd and even steps make piece ends fall inside boundaries, header lines and CRLF
        // pairs at different offsets.
        for (std::size_t step : {std::size_t(0), std::size_t(1), std::size_t(2), std::size_t(3), std::size_t(7)}) {
            EXPECT_EQ(parse("XyZ", c.body, step), c.expected) << "step " << step;
        }
    }
}

TEST(Multipart, SplitAtEveryPositionGivesTheSameParts) {
    const std::string body =
        "--b\r\nContent-Disposition: form-data; name=\"x\"\r\n\r\n\r\n-\r\n--\r\n--c\r\n--b\r\n"
        "Content-Disposition: form-data; name=\"file\"; filename=\"a.zip\"\r\n\r\nPK\r\n\r\n--b--";
    auto whole = parse("b", body);
    ASSERT_TRUE(whole);
    ASSERT_EQ(whole->size(), 2u);
    // Near-boundaries inside the content stay as data; the CRLF before the real delimiter belongs
    // to the delimiter, so the second part keeps only its first CRLF.
    EXPECT_EQ((*whole)[0].content, "\r\n-\r\n--\r\n--c");
    EXPECT_EQ((*whole)[1].content, "PK\r\n");
    // Cuts run from 0 to the full size inclusive, so an empty first or second piece is covered
    // too.
    for (std::size_t cut = 0; cut <= body.size(); ++cut) {
        Parser parser("b");
        std::vector<Part> parts;
        int pieces = 0;
        bool done = false;
        while (!done) {
            switch (parser.next()) {
                case Parser::Event::need_more:
                    // The first need_more gets the bytes before the cut, the second the rest, and
                    // any later one finish().
                    if (pieces == 0) parser.feed(std::string_view(body).substr(0, cut));
                    else if (pieces == 1) parser.feed(std::string_view(body).substr(cut));
                    else parser.finish();
                    ++pieces;
                    break;
                case Parser::Event::part_start: parts.push_back({parser.headers().name, parser.headers().filename, {}}); break;
                case Parser::Event::data: parts.back().content += parser.data(); break;
                case Parser::Event::part_end: break;
                case Parser::Event::done: done = true; break;
                // FAIL returns from the test body, ending the loop at the first failing cut.
                case Parser::Event::error: FAIL() << "cut at " << cut;
            }
        }
        EXPECT_EQ(parts, *whole) << "cut at " << cut;
    }
}

TEST(Multipart, ContentTypeGivesTheBoundary) {
    struct Case {
        const char* content_type;
        std::optional<std::string> boundary;
    };
    // The cases show the media type and parameter name match case-insensitively. A quoted boundary
    // may contain spaces and escaped quotes. Missing, empty, unterminated or control-byte
    // boundaries, and types other than multipart/form-data, give no boundary.
    const Case cases[] = {
        {"multipart/form-data; boundary=abc", "abc"},
        {"Multipart/Form-Data;boundary=\"a b\\\"c\"", "a b\"c"},
        {"multipart/form-data; charset=utf-8; BOUNDARY=----x", "----x"},
        {"multipart/form-data", std::nullopt},
        {"multipart/form-data; boundary=", std::nullopt},
        {"multipart/mixed; boundary=abc", std::nullopt},
        {"application/json", std::nullopt},
        {"multipart/form-data; boundary=\"abc", std::nullopt},
        {"multipart/form-data; boundary=ab\x01", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(boundary_from_content_type(c.content_type), c.boundary) << c.content_type;
}

}  // namespace
}  // namespace tw::proxy::multipart
