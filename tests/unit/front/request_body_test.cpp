// Reading a request body: the room it takes grows with the bytes that arrive, never with what the
// client only announced, and never past the route's limit.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "run_async.hpp"
#include "server/http.hpp"

namespace http = tw::proxy::http;
using boost::asio::awaitable;

namespace {

constexpr std::size_t MiB = 1024 * 1024;

// A body of `size` bytes that arrives in 64 KiB pieces, with the size the client announced (if any).
class ArrivingBody final : public http::BodySource {
public:
    ArrivingBody(std::optional<std::uint64_t> announced, std::size_t size) : announced_(announced), left_(size) {}

    awaitable<tw::Result<std::size_t, http::BodyError>> read_some(std::span<char> buffer) override {
        std::size_t count = std::min({left_, buffer.size(), std::size_t{64 * 1024}});
        std::memset(buffer.data(), 'x', count);
        left_ -= count;
        co_return count;
    }
    std::optional<std::uint64_t> expected_size() const override { return announced_; }

private:
    std::optional<std::uint64_t> announced_;
    std::size_t left_;
};

}  // namespace

TEST(RequestBody, RoomFollowsTheBytesThatArriveWithinTheLimit) {
    struct Case {
        const char* name;
        std::optional<std::uint64_t> announced;
        std::size_t sent;
        std::size_t limit;
        std::size_t most_room;  // the body string's capacity at the end
    } cases[] = {
        {"a huge announced size and three bytes", std::uint64_t{1024} * MiB, 3, 2048 * MiB, MiB},
        {"the announced size arrives", 3 * MiB + 5, 3 * MiB + 5, 500 * MiB, 3 * MiB + 5},
        {"a small announced body", 100, 100, 500 * MiB, 100},
        {"no announced size, just under the limit", std::nullopt, 5 * MiB - 7, 5 * MiB, 5 * MiB},
        {"empty", 0, 0, 500 * MiB, MiB},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ArrivingBody body(c.announced, c.sent);
        http::Request request;
        request.body_limit = c.limit;
        request.body = &body;
        auto read = tw::test::run_to_end(request.read_body());
        ASSERT_TRUE(read);
        EXPECT_EQ(read->size(), c.sent);
        EXPECT_EQ(read->view().find_first_not_of('x'), std::string_view::npos);
        EXPECT_LE(read->capacity(), c.most_room);
    }
}
