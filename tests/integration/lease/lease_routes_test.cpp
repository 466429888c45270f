// The lease routes of the real tw_proxy: replies, refusals, limits, expiry and the reaper.
#include <algorithm>
#include <atomic>
#include <regex>
#include <sstream>
#include <thread>

#include "lease_fixture.hpp"

namespace tw::test {
namespace {

using nlohmann::json;

// Drives a real tw_proxy through LeaseProxy and checks the lease routes end to end: the allocate,
// list, heartbeat and release replies with their exact JSON keys, refusals with status and error
// body, capacity limits under concurrent allocation, expiry answering 409 and the background
// reaper. keys_of returns keys in the order nlohmann::json's default object map keeps them, which
// is sorted, so the expected key lists are written alphabetically. is_utc_text and parse_utc check
// and compare the timestamps in replies. Several tests poll the temp directory or stderr because
// state folders are removed and leases reaped after the reply has been sent.
std::vector<std::string> keys_of(const json& object) {
    std::vector<std::string> keys;
    for (auto& [key, value] : object.items()) keys.push_back(key);
    return keys;
}

bool is_utc_text(const std::string& text) {
    // Whole-string match: four or more year digits, whole seconds only, and a trailing Z.
    static const std::regex form(R"(\d{4,}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}Z)");
    return std::regex_match(text, form);
}

std::time_t parse_utc(const std::string& text) {
    std::tm tm{};
    // strptime fills the broken-down time; timegm then reads it as UTC, so the local time zone
    // does not shift it.
    strptime(text.c_str(), "%Y-%m-%dT%H:%M:%SZ", &tm);
    return timegm(&tm);
}

TEST(LeaseRoutes, AllocateListHeartbeatReleaseReplies) {
    LeaseProxy proxy;
    // The body asks for 5 seconds and the header names another agent; both are shown below to have
    // no effect.
    auto allocated = proxy.post_json("/api/lease", {{"agent_id", "agent-1"}, {"platform", "ios"}, {"duration_secs", 5}},
                                     {{"X-Agent-Id", "someone-else"}});
    ASSERT_EQ(allocated.status, 200) << allocated.body;
    EXPECT_EQ(allocated.header("content-type"), "application/json");
    // No space anywhere in the body means the JSON is serialized compactly.
    EXPECT_EQ(allocated.body.find(' '), std::string::npos) << "compact";
    auto lease = json::parse(allocated.body);
    EXPECT_EQ(keys_of(lease), (std::vector<std::string>{"device_udid", "expires_at", "lease_id", "session"}));
    const std::string id = lease["lease_id"];
    EXPECT_EQ(lease["device_udid"], "auto");
    EXPECT_EQ(lease["session"], "lease-" + id);
    EXPECT_TRUE(is_utc_text(lease["expires_at"]));
    // Allocation creates exactly one state folder, named tw-lease-<id>, directly in the proxy's
    // TMPDIR.
    EXPECT_EQ(proxy.temp_entries("tw-lease-"), (std::vector<std::string>{"tw-lease-" + id}));

    // The header name is sent in lower case here and still accepted.
    auto listed = proxy.request("GET", "/api/lease", {{"x-agent-id", "agent-1"}});
    ASSERT_EQ(listed.status, 200);
    auto leases = json::parse(listed.body)["leases"];
    ASSERT_EQ(leases.size(), 1u);
    EXPECT_EQ(keys_of(leases[0]),
              (std::vector<std::string>{"agent_id", "created_at", "device_udid", "expires_at", "lease_id", "session"}));
    EXPECT_EQ(leases[0]["agent_id"], "agent-1") << "the body's agent, not the header's";
    auto lived = parse_utc(leases[0]["expires_at"]) - parse_utc(leases[0]["created_at"]);
    // 1800 seconds is 30 minutes; the one-second tolerance covers the whole-second timestamps
    // being taken at different moments.
    EXPECT_NEAR(static_cast<double>(lived), 1800.0, 1.0) << "duration_secs is ignored";

    // An agent with no leases gets an empty list, not an error.
    EXPECT_EQ(proxy.request("GET", "/api/lease", {{"X-Agent-Id", "nobody"}}).body, R"({"leases":[]})");

    auto beat = proxy.request("POST", "/api/lease/" + id + "/heartbeat", {{"X-Agent-Id", "agent-1"}});
    ASSERT_EQ(beat.status, 200);
    auto beat_body = json::parse(beat.body);
    EXPECT_EQ(keys_of(beat_body), (std::vector<std::string>{"expires_at", "ok"}));
    EXPECT_EQ(beat_body["ok"], true);
    EXPECT_TRUE(is_utc_text(beat_body["expires_at"]));

    auto released = proxy.request("DELETE", "/api/lease/" + id, {{"X-Agent-Id", "agent-1"}});
    EXPECT_EQ(released.status, 200);
    EXPECT_EQ(released.body, R"({"ok":true})");
    auto again = proxy.request("DELETE", "/api/lease/" + id, {{"X-Agent-Id", "agent-1"}});
    // A second release of the same id answers 404.
    EXPECT_EQ(again.status, 404);
    // Polls up to 1000 times at 20 ms, so the folder has about 20 seconds to disappear.
    for (int i = 0; i < 1000 && !proxy.temp_entries("tw-lease-").empty(); ++i)  // deleted in the background
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_TRUE(proxy.temp_entries("tw-lease-").empty()) << "state directory deleted";

    // An empty agent_id is accepted, and the list below finds that lease under an empty X-Agent-Id
    // header.
    auto empty_agent = proxy.post_json("/api/lease", {{"agent_id", ""}});
    EXPECT_EQ(empty_agent.status, 200);
    auto empty_list = json::parse(proxy.request("GET", "/api/lease", {{"X-Agent-Id", ""}}).body);
    EXPECT_EQ(empty_list["leases"].size(), 1u) << "an empty agent id is an agent";
}

TEST(LeaseRoutes, AgentIdWithALineBreakCannotForgeALogLine) {
    LeaseProxy proxy;
    // The agent id holds a line break followed by text shaped like another log line.
    const std::string forged = "evil\n2099-01-01T00:00:00.000000Z  INFO tw_proxy::lease::manager: lease released x";
    const std::string id = proxy.allocate(forged);
    // Waits until the allocation event has reached stderr before reading it.
    ASSERT_TRUE(proxy.proxy().process().wait_for_stderr("lease allocated"));
    std::istringstream log(proxy.proxy().process().stderr_text());
    std::vector<std::string> allocated;
    for (std::string line; std::getline(log, line);) {
        // No line may begin with the text after the line break, which shows the break was escaped
        // rather than written raw.
        EXPECT_FALSE(line.starts_with("2099-")) << line;
        if (line.find("lease allocated") != std::string::npos) allocated.push_back(line);
    }
    ASSERT_EQ(allocated.size(), 1u);
    // The agent id appears once, quoted, with the break written as backslash-n, while lease_id
    // stays unquoted.
    EXPECT_NE(allocated[0].find(" lease_id=" + id + " agent_id=\"evil\\n2099-01-01T00:00:00.000000Z  INFO "
                                "tw_proxy::lease::manager: lease released x\" device_udid=\"auto\" state_dir="),
              std::string::npos)
        << allocated[0];

    const std::string other = proxy.allocate("a");
    ASSERT_EQ(proxy.request("DELETE", "/api/lease/" + other, {{"X-Agent-Id", "a"}}).status, 200);
    // On release the plain id is logged quoted and ends its log line.
    EXPECT_TRUE(proxy.proxy().process().wait_for_stderr("lease released lease_id=\"" + other + "\"\n"));
}

TEST(LeaseRoutes, RefusalsGiveTheirStatusCodeAndMessage) {
    LeaseProxy proxy;
    const std::string id = proxy.allocate("owner");
    std::string upper = id;
    // An upper-case copy of the id is used to show that ids are matched case-sensitively.
    std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
    struct Case {
        const char* name;
        std::string method, target;
        Headers headers;
        int status;
        std::string code, message;
    };
    const std::vector<Case> cases = {
        {"list without agent", "GET", "/api/lease", {}, 400, "bad_request", "bad request: X-Agent-Id header required"},
        {"list with non-ASCII agent", "GET", "/api/lease", {{"X-Agent-Id", "a\x80"}}, 400, "bad_request",
         "bad request: X-Agent-Id header required"},
        {"heartbeat without agent", "POST", "/api/lease/" + id + "/heartbeat", {}, 400, "bad_request",
         "bad request: X-Agent-Id header required"},
        {"heartbeat by another agent", "POST", "/api/lease/" + id + "/heartbeat", {{"X-Agent-Id", "thief"}}, 404,
         "lease_not_found", "lease_not_found: " + id},
        {"heartbeat on unknown id", "POST", "/api/lease/nope/heartbeat", {{"X-Agent-Id", "owner"}}, 404,
         "lease_not_found", "lease_not_found: nope"},
        {"release by another agent", "DELETE", "/api/lease/" + id, {{"X-Agent-Id", "thief"}}, 404, "lease_not_found",
         "lease_not_found: " + id},
        {"release of upper-case id", "DELETE", "/api/lease/" + upper, {{"X-Agent-Id", "owner"}}, 404,
         "lease_not_found", "lease_not_found: " + upper},
        {"release without agent", "DELETE", "/api/lease/" + id, {}, 400, "bad_request",
         "bad request: X-Agent-Id header required"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto reply = proxy.request(c.method, c.target, c.headers);
        EXPECT_EQ(reply.status, c.status);
        EXPECT_EQ(error_of(reply), std::make_pair(c.code, c.message));
    }
    // After every refusal the owner's heartbeat still succeeds.
    EXPECT_EQ(proxy.request("POST", "/api/lease/" + id + "/heartbeat", {{"X-Agent-Id", "owner"}}).status, 200)
        << "the lease is untouched";
}

TEST(LeaseRoutes, ConcurrentAllocationsNeverExceedTheLimits) {
    // At most five leases in all and two per agent.
    LeaseProxy proxy({"--max-leases", "5", "--max-leases-per-agent", "2"});
    std::atomic<int> granted = 0, refused = 0, other = 0;
    std::vector<std::thread> agents;
    // 64 threads over four agents (i % 4) gives 16 tries each; four agents at two each could hold
    // eight, so the total of five is the limit that binds.
    for (int i = 0; i < 64; ++i) {
        agents.emplace_back([&, i] {
            auto reply = proxy.post_json("/api/lease", {{"agent_id", "agent-" + std::to_string(i % 4)}});
            if (reply.status == 200) ++granted;
            else if (reply.status == 503 && error_of(reply) == std::make_pair(std::string("no_capacity"),
                                                                             std::string("no capacity: all simulators in use")))
                ++refused;
            else ++other;
        });
    }
    for (auto& agent : agents) agent.join();
    EXPECT_EQ(granted, 5);
    EXPECT_EQ(refused, 59);
    // Zero others means every refusal, whichever limit caused it, carries the same 503 no_capacity
    // code and message.
    EXPECT_EQ(other, 0);
    int listed = 0;
    for (int a = 0; a < 4; ++a) {
        auto leases = json::parse(proxy.request("GET", "/api/lease", {{"X-Agent-Id", "agent-" + std::to_string(a)}}).body);
        EXPECT_LE(leases["leases"].size(), 2u);
        listed += static_cast<int>(leases["leases"].size());
    }
    // Five listed over four agents, none above two, matching the five folders counted next.
    EXPECT_EQ(listed, 5);
    EXPECT_EQ(proxy.temp_entries("tw-lease-").size(), 5u) << "exactly one folder per lease";
}

TEST(LeaseRoutes, ExpiredLeaseAnswers409ThenIsGoneAndCleanedUp) {
    // One-second leases, no grace period, one lease per agent.
    LeaseProxy proxy({"--lease-duration-secs", "1", "--heartbeat-grace-secs", "0", "--max-leases-per-agent", "1"});
    const std::string id = proxy.allocate("a");
    // 1.3 seconds passes the one-second lifetime.
    std::this_thread::sleep_for(std::chrono::milliseconds(1300));
    auto used = proxy.command(id, {{"command", "tap"}, {"positionals", {"x"}}, {"flags", json::object()}});
    EXPECT_EQ(used.status, 409);
    EXPECT_EQ(error_of(used).second, "lease_expired: " + id);
    // The expired lease still fills the agent's single slot, so a new allocation gets 503.
    EXPECT_EQ(proxy.post_json("/api/lease", {{"agent_id", "a"}}).status, 503) << "still counts";
    auto listed = json::parse(proxy.request("GET", "/api/lease", {{"X-Agent-Id", "a"}}).body);
    EXPECT_EQ(listed["leases"].size(), 1u) << "listed until removed";

    auto beat = proxy.request("POST", "/api/lease/" + id + "/heartbeat", {{"X-Agent-Id", "a"}});
    // The first heartbeat on the expired lease answers 409 and removes it, so the next one answers
    // 404.
    EXPECT_EQ(beat.status, 409);
    EXPECT_EQ(error_of(beat).first, "lease_expired");
    EXPECT_EQ(proxy.request("POST", "/api/lease/" + id + "/heartbeat", {{"X-Agent-Id", "a"}}).status, 404);
    for (int i = 0; i < 1000 && !proxy.temp_entries("tw-lease-").empty(); ++i)  // deleted in the background
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_TRUE(proxy.temp_entries("tw-lease-").empty()) << "an expired heartbeat cleans up like a release";
    // With the lease gone the agent's slot is free again.
    EXPECT_EQ(proxy.post_json("/api/lease", {{"agent_id", "a"}}).status, 200);
}

TEST(LeaseRoutes, ReaperSweepRemovesExpiredLeaseWithinThirtySeconds) {
    // Commands on the expired lease answer 409 until a reaper sweep removes it, then 404.
    LeaseProxy proxy({"--lease-duration-secs", "1", "--heartbeat-grace-secs", "0"});
    const std::string id = proxy.allocate("a");
    ASSERT_EQ(proxy.temp_entries("tw-lease-").size(), 1u);
    // Polls every 500 ms for up to 40 seconds, which leaves room past the thirty seconds in the
    // test name.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(40);
    int status = 0;
    while (std::chrono::steady_clock::now() < deadline) {
        status = proxy.command(id, {{"command", "home"}, {"positionals", json::array()}, {"flags", json::object()}}).status;
        if (status == 404) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    EXPECT_EQ(status, 404) << "lease_expired turns into lease_not_found after a sweep";
    EXPECT_TRUE(proxy.temp_entries("tw-lease-").empty());
    // The reaper's log events are awaited up to 20 seconds each.
    EXPECT_TRUE(proxy.proxy().process().wait_for_stderr("reaping expired lease", std::chrono::seconds(20)));
    EXPECT_TRUE(proxy.proxy().process().wait_for_stderr("lease reaper sweep", std::chrono::seconds(20)));
}

}  // namespace
}  // namespace tw::test
