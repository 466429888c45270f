// The dashboard routes through the real HTTP front: the page and the lease list behind the token.
#include <nlohmann/json.hpp>

#include "http_client.hpp"
#include "live/dashboard.hpp"
#include "live_fixture.hpp"

namespace tw::live_test {
namespace {

using namespace std::chrono_literals;
using test::http_request;

// Adds nothing to LiveFixture; each test starts with default timing and serve_http set, so
// requests pass through the real router and port.
class DashboardTest : public LiveFixture {};

TEST_F(DashboardTest, PageIsServedWithoutTokenAndIdenticalEveryTime) {
    start({}, true);
    auto first = http_request(port(), "GET", "/dashboard");
    auto second = http_request(port(), "GET", "/dashboard");
    EXPECT_EQ(first.status, 200);
    EXPECT_EQ(first.header("content-type"), "text/html; charset=utf-8");
    EXPECT_EQ(first.body, std::string(proxy::live::dashboard_html()));
    EXPECT_EQ(first.body, second.body);
    // The check includes the CRLF after the tag, so the page's exact line ending matters.
    EXPECT_NE(first.body.find("<meta name=\"referrer\" content=\"no-referrer\">\r\n"), std::string::npos);
    EXPECT_EQ(first.body.find("http://"), std::string::npos);   // nothing loaded from elsewhere
    EXPECT_EQ(first.body.find("https://"), std::string::npos);
    EXPECT_EQ(first.body.find("innerHTML"), std::string::npos);
    // Only GET is answered on this path; any other method gets 405.
    EXPECT_EQ(http_request(port(), "POST", "/dashboard").status, 405);
}

TEST_F(DashboardTest, LeaseListRefusesEveryMalformedBearer) {
    start({}, true);
    // Every refusal must match this body byte for byte, as well as the 401 status.
    const std::string unauthorized = R"({"ok":false,"error":{"code":"unauthorized","message":"unauthorized"}})";
    // Each case spoils one part of "Bearer <token>": the header's presence, the scheme's case, the
    // spacing, the token's length or its bytes.
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
        {"no header", std::nullopt},
        {"lower-case scheme", "bearer " + token},
        {"two spaces", "Bearer  " + token},
        {"nothing after the scheme", "Bearer "},
        {"one byte short", "Bearer " + token.substr(1)},
        {"byte outside visible ASCII", "Bearer " + token + "\x80"},
    };
    for (const auto& [what, value] : cases) {
        test::Headers headers;
        if (value) headers.emplace_back("Authorization", *value);
        // The right token also sits in the query string, so a pass here would show the query
        // counted; only the header may authorize.
        auto reply = http_request(port(), "GET", "/api/dashboard/leases?token=" + token, headers);
        EXPECT_EQ(reply.status, 401) << what;
        EXPECT_EQ(reply.body, unauthorized) << what;
    }
}

TEST_F(DashboardTest, LeaseListShowsEveryAgentsLeasesExpiredOnesIncluded) {
    start({}, true);
    auto empty = http_request(port(), "GET", "/api/dashboard/leases", {{"Authorization", "Bearer " + token}});
    EXPECT_EQ(empty.status, 200);
    // Before any allocation the list is an empty array, serialized exactly as shown.
    EXPECT_EQ(empty.body, R"({"leases":[]})");

    auto first = allocate("agent-a");
    // Advancing the shared clock by an hour expires the first lease before the second is
    // allocated; the validate check below confirms it, yet the list still shows it.
    clock_->advance(std::chrono::hours(1));   // past expiry and grace; the reaper is not running
    auto second = allocate("agent-b");
    ASSERT_FALSE(run(leases_->validate(first.lease_id)).ok());

    auto reply = http_request(port(), "GET", "/api/dashboard/leases", {{"Authorization", "Bearer " + token}});
    ASSERT_EQ(reply.status, 200);
    EXPECT_EQ(reply.header("content-type"), "application/json");
    auto listed = nlohmann::json::parse(reply.body);
    ASSERT_EQ(listed["leases"].size(), 2u);
    std::set<std::string> agents;
    for (const auto& lease : listed["leases"]) agents.insert(lease["agent_id"].get<std::string>());
    EXPECT_EQ(agents, (std::set<std::string>{"agent-a", "agent-b"}));
    // Four members, keys in byte order, nothing else of the lease.
    auto expected = R"({"agent_id":"agent-a","device_udid":"auto","lease_id":")" + first.lease_id +
                    R"(","session":"lease-)" + first.lease_id + R"("})";
    // The session is "lease-" followed by the lease id, and "auto" is the device given by
    // allocate.
    EXPECT_NE(reply.body.find(expected), std::string::npos) << reply.body;
}

}  // namespace
}  // namespace tw::live_test
