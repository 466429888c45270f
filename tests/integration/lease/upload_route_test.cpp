// The upload route of the real tw_proxy: packages, archives with an app bundle, hostile archives,
// refusals, and nothing left in the temporary directory afterwards.
#include <cstdlib>

#include "lease_fixture.hpp"

namespace tw::test {
namespace {

using nlohmann::json;
using Argv = std::vector<std::string>;
namespace fs = std::filesystem;

// Checks POST /api/upload against a real tw_proxy, with one proxy and one lease shared by all
// UploadRoute tests and test archives built once by make_archives.py. multipart_body builds a
// form-data body by hand, upload adds the lease and Content-Type headers, and each test compares
// the argv the proxy's tool run logged, read through single_run, with an expected command ending
// in tail. SetUp drops earlier runs so each test sees only its own; TearDown restores the tool
// mode "ok" and requires that no tw-upload- folder is left. read_file returns a file's bytes
// unchanged in binary mode.
std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

struct PartSpec {
    std::string name;
    // Without a filename the part header carries no filename attribute at all.
    std::optional<std::string> filename;
    std::string content;
};

std::string multipart_body(const std::vector<PartSpec>& parts, const std::string& boundary = "tw-test-boundary") {
    std::string body;
    for (const auto& part : parts) {
        // Name and filename are inserted without escaping, so tests can put line breaks or a NUL
        // byte into them.
        body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + part.name + "\"";
        if (part.filename) body += "; filename=\"" + *part.filename + "\"";
        body += "\r\nContent-Type: application/octet-stream\r\n\r\n" + part.content + "\r\n";
    }
    // The closing delimiter has two trailing dashes.
    return body + "--" + boundary + "--\r\n";
}

class UploadRoute : public testing::Test {
protected:
    // Runs once for the suite; the proxy and lease_ live across all tests until TearDownTestSuite
    // deletes the proxy.
    static void SetUpTestSuite() {
        proxy_ = new LeaseProxy();
        lease_ = proxy_->allocate("owner");
        // Both paths sit under the proxy's root folder, beside tmp, so they are removed along with
        // it.
        archives_ = proxy_->tmp().parent_path() / "archives";
        escape_abs_ = proxy_->tmp().parent_path() / "abs-escape";
        fs::create_directory(archives_);
        // TW_LEASE_TEST_DIR must be defined at compile time; the script gets the archive folder
        // and the absolute path that hostile archives try to write to.
        std::string command = "python3 " + std::string(TW_LEASE_TEST_DIR) + "/make_archives.py " + archives_.string() +
                              " " + escape_abs_.string();
        ASSERT_EQ(std::system(command.c_str()), 0);
    }
    static void TearDownTestSuite() { delete proxy_; }
    // Discards runs left from the previous test or the start-up version check.
    void SetUp() override { proxy_->take_runs(); }
    void TearDown() override {
        // Restores the normal mode after tests such as the one that sets fail-json.
        proxy_->set_tool_mode("ok");
        EXPECT_TRUE(proxy_->temp_entries("tw-upload-").empty()) << "upload folder removed";
    }

    // The default header list carries the suite's lease; refusal tests pass their own.
    static HttpReply upload(const std::vector<PartSpec>& parts, Headers headers = {{"X-Lease-Id", lease_}}) {
        headers.push_back({"Content-Type", "multipart/form-data; boundary=tw-test-boundary"});
        return proxy_->request("POST", "/api/upload", headers, multipart_body(parts));
    }
    static HttpReply upload_file(const std::string& archive, const std::string& as_name) {
        return upload({{"file", as_name, read_file(archives_ / archive)}});
    }
    // The one tool run of the last upload.
    static Argv single_run() {
        auto runs = proxy_->take_runs();
        EXPECT_EQ(runs.size(), 1u);
        // An empty argv on a miss keeps the caller's size checks failing instead of indexing past
        // the end.
        return runs.empty() ? Argv{} : runs[0];
    }
    static Argv tail() {
        // Every tool run ends with these five arguments: JSON output, the lease's tw-lease-<id>
        // state folder in tmp, and the lease's session.
        return {"--json", "--state-dir", (proxy_->tmp() / ("tw-lease-" + lease_)).string(), "--session",
                "lease-" + lease_};
    }

    static inline LeaseProxy* proxy_ = nullptr;
    static inline std::string lease_;
    static inline fs::path archives_, escape_abs_;
};

TEST_F(UploadRoute, PackagesAreOpenedWithTheirPlatform) {
    struct Case {
        std::optional<std::string> filename;
        std::string base_name, platform;
    };
    // Backslash and slash both count as separators, the base name keeps its case, .apk opens as
    // android, and a missing name or one ending in a slash is stored as "upload"; every other name
    // here, .tar included, opens as ios.
    const Case cases[] = {
        {"C:\\Users\\me\\App.IPA", "App.IPA", "ios"},
        {"dir/sub\\game.apk", "game.apk", "android"},
        {std::nullopt, "upload", "ios"},
        {"folder/", "upload", "ios"},
        {"plain.tar", "plain.tar", "ios"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.base_name);
        // Only the first part named "file" is used: the earlier "other" part is skipped and the
        // second file part never read.
        auto reply = upload({{"other", std::nullopt, "skipped"}, {"file", c.filename, "PK-binary-content"},
                             {"file", "second.ipa", "never read"}});
        ASSERT_EQ(reply.status, 200) << reply.body;
        auto body = json::parse(reply.body);
        EXPECT_EQ(reply.body.substr(0, 10), R"({"ok":true)");
        auto argv = single_run();
        // Ten arguments: five for the open command plus the five of tail.
        ASSERT_EQ(argv.size(), 10u);
        const fs::path stored = argv[2];
        EXPECT_EQ(stored.parent_path().parent_path(), proxy_->tmp());
        EXPECT_EQ(stored.parent_path().filename().string().rfind("tw-upload-", 0), 0u);
        // substr(37) skips the 36-character prefix and the dash the stored name begins with.
        EXPECT_EQ(stored.filename().string().substr(37), c.base_name);
        Argv expected = {"tapwell", "open", stored.string(), "--platform", c.platform};
        for (auto& arg : tail()) expected.push_back(arg);
        EXPECT_EQ(argv, expected);
        EXPECT_EQ(body["result"]["args"][0], "open");
    }
}

TEST_F(UploadRoute, FileNameWithALineBreakStaysOnItsLogLine) {
    // The file name holds a line break, text shaped like a log line and an escape byte.
    auto reply = upload({{"file", "a\n2099-01-01T00:00:00.000000Z  INFO tw_proxy: listening addr=x\x1b[2J.ipa", "PK"}});
    ASSERT_EQ(reply.status, 200) << reply.body;
    single_run();
    const std::string shown = R"(-a\n2099-01-01T00:00:00.000000Z  INFO tw_proxy: listening addr=x\u{1b}[2J.ipa")";
    ASSERT_TRUE(proxy_->proxy().process().wait_for_stderr(shown + "\n"));
    // Neither a raw break followed by the forged text nor a raw escape byte may appear anywhere on
    // stderr.
    for (auto& line : {std::string("\n2099-"), std::string("\x1b")})
        EXPECT_EQ(proxy_->proxy().process().stderr_text().find(line), std::string::npos);
    // Its spaces and "=" make both values string values, so the event keeps its two fields:
    // install_path="<upload folder>/<uuid>-a…ipa" filename="<uuid>-a…ipa".
    const std::string log = proxy_->proxy().process().stderr_text();
    const auto begin = log.find("installing uploaded app ");
    ASSERT_NE(begin, std::string::npos) << log;
    const std::string event = log.substr(begin, log.find('\n', begin) - begin);
    const auto name_at = event.find(" filename=\"");
    ASSERT_NE(name_at, std::string::npos) << event;
    // 11 is the length of ` filename="`, so stored starts at the value and still ends with its
    // closing quote.
    const std::string stored = event.substr(name_at + 11);
    // The min keeps substr from throwing when the value is shorter than the 36-character prefix.
    EXPECT_EQ(stored.substr(std::min<std::size_t>(36, stored.size())), shown) << event;
    const std::string path = event.substr(0, name_at);
    EXPECT_EQ(path.rfind("installing uploaded app install_path=\"", 0), 0u) << event;
    // Both values are quoted, so the path's tail after the last slash equals the stored name
    // including its closing quote.
    EXPECT_TRUE(path.ends_with("/" + stored)) << event;
}

TEST_F(UploadRoute, ArchivesAreUnpackedAndTheFirstBundleInstalled) {
    struct Case {
        std::string archive, as_name;
        std::optional<std::string> bundle_id;   // install with it, or open
        std::string bundle_suffix;
    };
    // The archive format follows the uploaded name's extension in any case (My.ZIP, demo.TGZ);
    // with a usable bundle id the tool installs the bundle, otherwise it opens it as ios.
    const Case cases[] = {
        {"app.zip", "My.ZIP", "com.example.my-app", "extracted/Payload/My.app"},
        {"big.zip", "big.zip", "com.example.big", "extracted/Payload/Big.app"},
        {"noid.zip", "noid.zip", std::nullopt, "extracted/Payload/Plain.app"},
        {"badid.zip", "badid.zip", std::nullopt, "extracted/Payload/Bad.app"},
        {"nested.zip", "nested.zip", "com.a", "extracted/A.app"},
        {"app.tar.gz", "demo.TGZ", "com.example.demo", "extracted/Demo.app"},
        {"app.tar.gz", "demo.tar.gz", "com.example.demo", "extracted/Demo.app"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.archive + " as " + c.as_name);
        auto reply = upload_file(c.archive, c.as_name);
        ASSERT_EQ(reply.status, 200) << reply.body;
        auto argv = single_run();
        ASSERT_GE(argv.size(), 3u);
        // install puts the bundle path at argv[3], after the id; open puts it at argv[2].
        std::string path = c.bundle_id ? argv[3] : argv[2];
        EXPECT_TRUE(path.ends_with(c.bundle_suffix)) << path;
        Argv expected = c.bundle_id ? Argv{"tapwell", "install", *c.bundle_id, path}
                                    : Argv{"tapwell", "open", path, "--platform", "ios"};
        for (auto& arg : tail()) expected.push_back(arg);
        EXPECT_EQ(argv, expected);
    }
}

TEST_F(UploadRoute, HostileArchivesStayInsideTheirFolder) {
    struct Case {
        std::string archive, as_name, detail;
    };
    // A .tgz upload that is not a valid archive fails as .tar.gz or as .zip depending only on the
    // name it is sent under.
    const Case cases[] = {
        {"hostile.tar.gz", "hostile.tar.gz", ""},
        {"hostile.zip", "hostile.zip", ""},
        {"fileapp.zip", "fileapp.zip", "bad request: no .app bundle found in archive"},
        {"broken.tgz", "broken.tgz", "bad request: failed to extract .tar.gz archive"},
        {"broken.tgz", "broken.zip", "bad request: failed to extract .zip archive"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.as_name);
        auto reply = upload_file(c.archive, c.as_name);
        EXPECT_EQ(reply.status, 400) << reply.body;
        EXPECT_EQ(error_of(reply).first, "bad_request");
        if (!c.detail.empty()) {
            EXPECT_EQ(error_of(reply).second, c.detail);
        }
        // A refused archive never reaches the tool.
        EXPECT_TRUE(proxy_->take_runs().empty()) << "the tool never runs";
    }
    // None of the files the hostile archives try to write may appear in tmp, in the root folder,
    // or at the absolute paths with their -tar and -zip suffixes.
    for (auto name : {"escape-tar.txt", "escape-zip.txt"}) {
        EXPECT_FALSE(fs::exists(proxy_->tmp() / name)) << name;
        EXPECT_FALSE(fs::exists(proxy_->tmp().parent_path() / name)) << name;
    }
    EXPECT_FALSE(fs::exists(escape_abs_.string() + "-tar"));
    EXPECT_FALSE(fs::exists(escape_abs_.string() + "-zip"));
}

TEST_F(UploadRoute, RefusalsGiveTheirStatusAndMessage) {
    struct Case {
        const char* name;
        Headers headers;
        std::string body;
        int status;
        std::string code, message;   // code empty: a plain-text framework reply with `message` as body
    };
    const std::string good = multipart_body({{"file", "a.ipa", std::string(100, 'x')}});
    const std::vector<Case> cases = {
        {"no boundary", {{"X-Lease-Id", lease_}, {"Content-Type", "multipart/form-data"}}, good, 400, "",
         "Invalid `boundary` for `multipart/form-data` request"},
        {"not multipart, no lease", {{"Content-Type", "application/json"}}, "{}", 400, "",
         "Invalid `boundary` for `multipart/form-data` request"},
        {"no lease", {{"Content-Type", "multipart/form-data; boundary=tw-test-boundary"}}, good, 400,
         "lease_required", "lease required: X-Lease-Id header missing"},
        {"unknown lease", {{"X-Lease-Id", "nope"}, {"Content-Type", "multipart/form-data; boundary=tw-test-boundary"}},
         good, 404, "lease_not_found", "lease_not_found: nope"},
        {"no file part",
         {{"X-Lease-Id", lease_}, {"Content-Type", "multipart/form-data; boundary=tw-test-boundary"}},
         multipart_body({{"File", "a.ipa", "x"}, {"file ", "a.ipa", "x"}}), 400, "bad_request",
         "bad request: missing 'file' field in multipart body"},
        {"truncated before any part",
         {{"X-Lease-Id", lease_}, {"Content-Type", "multipart/form-data; boundary=tw-test-boundary"}},
         "--tw-test-boundary\r\nContent-Disp", 400, "bad_request",
         "bad request: multipart error: Error parsing `multipart/form-data` request"},
        {"NUL in the file name",
         {{"X-Lease-Id", lease_}, {"Content-Type", "multipart/form-data; boundary=tw-test-boundary"}},
         multipart_body({{"file", std::string("a\0b.ipa", 7), "x"}}), 400, "bad_request",
         "bad request: multipart error: Error parsing `multipart/form-data` request"},
        {"truncated inside the file",
         {{"X-Lease-Id", lease_}, {"Content-Type", "multipart/form-data; boundary=tw-test-boundary"}},
         good.substr(0, good.size() - 30), 400, "bad_request",
         "bad request: failed to read file: Error parsing `multipart/form-data` request"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto reply = proxy_->request("POST", "/api/upload", c.headers, c.body);
        EXPECT_EQ(reply.status, c.status);
        if (c.code.empty())
            EXPECT_EQ(reply.body, c.message);
        else
            EXPECT_EQ(error_of(reply), std::make_pair(c.code, c.message));
    }
    // None of the refusals runs the tool.
    EXPECT_TRUE(proxy_->take_runs().empty());
}

TEST_F(UploadRoute, ToolFailureIsRelayedAfterTheFolderIsGone) {
    // fail-json makes the tool run fail; the 502 relays its message, and TearDown then checks that
    // the upload folder is gone.
    proxy_->set_tool_mode("fail-json");
    auto reply = upload_file("app.zip", "app.zip");
    EXPECT_EQ(reply.status, 502);
    EXPECT_EQ(error_of(reply).second, "daemon error: device busy");
}

TEST(UploadLimit, PartLongerThanTheLimitIsRefusedWhileReading) {
    // The 5000-byte part is larger than the 4096-byte limit.
    LeaseProxy proxy({"--max-upload-bytes", "4096"});
    auto lease = proxy.allocate("a");
    auto reply = proxy.request("POST", "/api/upload",
                               {{"X-Lease-Id", lease}, {"Content-Type", "multipart/form-data; boundary=b"}},
                               multipart_body({{"file", "big.ipa", std::string(5000, 'x')}}, "b"));
    EXPECT_EQ(reply.status, 400);
    // The body is cut at the limit wherever the reader stands: before the part or inside it.
    auto message = error_of(reply).second;
    EXPECT_TRUE(message == "bad request: failed to read file: Error parsing `multipart/form-data` request" ||
                message == "bad request: multipart error: Error parsing `multipart/form-data` request")
        << message;
    EXPECT_TRUE(proxy.temp_entries("tw-upload-").empty());
    // A fresh proxy was started for this test, so the one logged run is the start-up version
    // check.
    EXPECT_EQ(proxy.take_runs().size(), 1u) << "only the start-up version check";
}

}  // namespace
}  // namespace tw::test
