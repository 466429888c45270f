/*
 * Gives each live test its own work folder: a Python script installed as npx in bin, placed first
 * on PATH, reads its behaviour from a mode file and appends each run to runs.jsonl and each
 * successful end to finished.jsonl, while TMPDIR points at the folder's tmp. start builds the
 * lease manager, the live capturer and the app state over the fixture's clock, then runs the
 * io_context on one thread, optionally behind an HTTP server on a local port. Tests steer the
 * script with set_mode and let_held_captures_go, read its logs back through tool_runs and poll
 * with eventually. TearDown stops the threads and loops, waits for the blocking pool, kills hung
 * grandchildren and restores PATH and TMPDIR.
 */
#include "live_fixture.hpp"

#include <signal.h>
#include <stdlib.h>

#include <fstream>
#include <sstream>

#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <nlohmann/json.hpp>

#include "lease/temp_files.hpp"
#include "routes/router.hpp"
#include "server/server.hpp"
#include "tw/log.hpp"

namespace tw::live_test {
namespace asio = boost::asio;

namespace {

// `npx tapwell screenshot --out <path> ...` for these tests. The mode comes from a file next to
// the script, so a test can change it while the proxy runs. Each run is logged when it starts and,
// unless it fails, again when it has finished.
constexpr const char* stand_in = R"PY(#!/usr/bin/python3 -S
import json, os, subprocess, sys, time
here = os.path.dirname(os.path.abspath(__file__))
argv = sys.argv[1:]
mode = open(os.path.join(here, "mode")).read().strip()
entry = {"argv": argv, "pid": os.getpid(), "grandchild": 0}
if argv[:2] == ["tapwell", "--version"]:
    print("1.0.0")
    sys.exit(0)
out = argv[argv.index("--out") + 1] if "--out" in argv else None
if mode == "hang":
    child = subprocess.Popen(["sleep", "60"])
    entry["grandchild"] = child.pid
with open(os.path.join(here, "runs.jsonl"), "a") as log:
    log.write(json.dumps(entry) + "\n")
if mode == "hang":
    time.sleep(60)
if mode == "held":
    while not os.path.exists(os.path.join(here, "go")):
        time.sleep(0.01)
if mode == "fail":
    print(json.dumps({"success": False, "error": {"message": "no device"}}))
    sys.exit(1)
if mode in ("fifo", "folder") and out and os.path.basename(out).startswith("live-"):
    # A live capture finds something at its path that is no file; every other screenshot gets its PNG.
    if mode == "fifo":
        os.mkfifo(out)
    else:
        os.mkdir(out)
        open(os.path.join(out, "inside"), "w").close()
elif mode in ("png", "held", "big", "fifo", "folder") and out:
    with open(out, "wb") as f:
        f.write(bytes.fromhex(open(os.path.join(here, "png.hex")).read()))
        if mode == "big":
            f.write(bytes(range(256)) * 256)
print(json.dumps({"success": True}))
with open(os.path.join(here, "finished.jsonl"), "a") as log:
    log.write(json.dumps({"pid": os.getpid()}) + "\n")
)PY";

// A 1x1 PNG, red.
constexpr const char* png_hex =
    "89504e470d0a1a0a0000000d4948445200000001000000010802000000907753de0000000c49444154789c63f8cfc000"
    "0003010100c9fe92ef0000000049454e44ae426082";

// Truncates, so set_mode replaces the mode instead of appending to it; an open failure goes
// unreported.
void write_file(const std::filesystem::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

}  // namespace

std::string fake_png() {
    std::string bytes;
    std::string hex = png_hex;
    // Each pair of hex digits becomes one byte, so "89" gives 0x89; the i + 1 bound skips a
    // trailing odd digit.
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) bytes.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return bytes;
}

// Appends 256 rounds of the bytes 0 to 255, 65536 bytes in all, the same tail the script's big
// mode writes after the PNG.
std::string big_fake_png() {
    auto bytes = fake_png();
    for (int round = 0; round < 256; ++round)
        for (int value = 0; value < 256; ++value) bytes.push_back(static_cast<char>(value));
    return bytes;
}

void LiveFixture::SetUp() {
    // The comma operator runs init_with and then yields true, so logging is set up at warn level
    // once per process, on the first SetUp.
    static bool logging = (log::init_with("warn", false), true);
    (void)logging;
    // The pid and the test name keep parallel processes and successive tests apart; the remove_all
    // below clears what an earlier run of the same test left.
    work_dir_ = std::filesystem::temp_directory_path() /
                ("tw-live-test-" + std::to_string(::getpid()) + "-" +
                 ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(work_dir_);
    std::filesystem::create_directories(work_dir_ / "bin");
    std::filesystem::create_directories(work_dir_ / "tmp");
    write_file(work_dir_ / "bin" / "npx", stand_in);
    // Owner read, write and execute, so the shebang script can run as npx.
    std::filesystem::permissions(work_dir_ / "bin" / "npx", std::filesystem::perms::owner_all);
    write_file(work_dir_ / "bin" / "png.hex", png_hex);
    // The script reads the mode file on every run, so it must exist before any capture starts.
    set_mode("png");

    const char* path = std::getenv("PATH");
    saved_path_ = path ? path : "";
    // Kept for TearDown; an empty value is later taken to mean TMPDIR was unset.
    const char* tmpdir = std::getenv("TMPDIR");
    saved_tmpdir_ = tmpdir ? tmpdir : "";
    ::setenv("PATH", ((work_dir_ / "bin").string() + ":" + saved_path_).c_str(), 1);
    ::setenv("TMPDIR", (work_dir_ / "tmp").c_str(), 1);
}

void LiveFixture::TearDown() {
    // work_ is set only by start, so tests that never start skip the shutdown steps.
    if (work_) {
        // Dropping the guard lets io_.run return once idle; stop ends it regardless, and only then
        // can the threads be joined.
        work_.reset();
        io_.stop();
        for (auto& thread : threads_) thread.join();
        if (loops_) loops_->stop();
        // A capture still reading or removing its file must not hand its result to a destroyed runtime.
        proxy::lease::wait_for_blocking_pool();
        loops_.reset();
    }
    // A hang-mode run leaves a sleeping child that would outlive the test; 0 means the run started
    // none.
    for (const auto& run : tool_runs()) {
        if (run.grandchild_pid > 0) ::kill(run.grandchild_pid, SIGKILL);
    }
    ::setenv("PATH", saved_path_.c_str(), 1);
    if (saved_tmpdir_.empty())
        ::unsetenv("TMPDIR");
    else
        ::setenv("TMPDIR", saved_tmpdir_.c_str(), 1);
    // The error_code overload keeps a failed cleanup from throwing out of TearDown.
    std::error_code ignored;
    std::filesystem::remove_all(work_dir_, ignored);
}

void LiveFixture::start(proxy::live::CaptureTiming timing, bool serve_http) {
    // State directories go where the proxy puts them: its temporary folder (TMPDIR is this test's own).
    leases_ = std::make_shared<proxy::lease::LeaseManager>(proxy::lease::LeaseConfig{}, clock_, proxy::lease::temp_dir());
    live_ = proxy::live::new_live_capturer(timing);
    state_ = proxy::build_app_state(proxy::ProxyConfig{}, std::make_shared<proxy::DaemonManager>(), leases_, token,
                                    live_);
    // Keeps io_.run from returning while nothing is queued; TearDown resets it.
    work_ = std::make_unique<asio::executor_work_guard<asio::io_context::executor_type>>(io_.get_executor());
    if (serve_http) {
        // Port 0 lets the system choose a free port, read back here for port().
        asio::ip::tcp::acceptor acceptor(io_, {asio::ip::make_address("127.0.0.1"), 0});
        port_ = acceptor.local_endpoint().port();
        // As the proxy serves: connections spread over loops of one thread each.
        loops_ = std::make_unique<proxy::http::Loops>(io_, 3);
        asio::co_spawn(io_, proxy::http::serve(std::move(acceptor), proxy::routes::build_router(state_), loops_->executors()),
                       asio::detached);
    }
    // One thread runs io_; tests that loop over cases call start only once, guarded by live_.
    threads_.emplace_back([this] { io_.run(); });
}

proxy::lease::Lease LiveFixture::allocate(const std::string& agent_id) {
    auto lease = run(leases_->allocate(agent_id, "auto"));
    EXPECT_TRUE(lease.ok());
    return std::move(lease).value();
}

// Overwrites the mode file, so the next run of the script takes the new mode while the proxy keeps
// running.
void LiveFixture::set_mode(const std::string& mode) { write_file(work_dir_ / "bin" / "mode", mode); }

// Held runs poll for this file every 10 ms; once written, it releases them and every later held
// run as well.
void LiveFixture::let_held_captures_go() { write_file(work_dir_ / "bin" / "go", ""); }

// Rereads both logs on every call; a run that fails or hangs never appends to finished.jsonl, so
// its finished stays false.
std::vector<ToolRun> LiveFixture::tool_runs() const {
    std::vector<ToolRun> runs;
    std::ifstream in(work_dir_ / "bin" / "runs.jsonl");
    std::string line;
    while (std::getline(in, line)) {
        auto entry = nlohmann::json::parse(line, nullptr, false);
        if (entry.is_discarded()) continue;  // a line still being written
        runs.push_back({entry["argv"].get<std::vector<std::string>>(), entry["pid"].get<int>(),
                        entry["grandchild"].get<int>()});
    }
    std::ifstream finished(work_dir_ / "bin" / "finished.jsonl");
    while (std::getline(finished, line)) {
        auto entry = nlohmann::json::parse(line, nullptr, false);
        if (entry.is_discarded()) continue;
        // Matched by pid: an entry with pid 123 marks the run logged with pid 123 as finished.
        for (auto& run : runs) run.finished = run.finished || run.pid == entry["pid"].get<int>();
    }
    return runs;
}

// Polls every 10 ms and tests once more after the deadline, so even a zero timeout evaluates the
// condition once.
bool LiveFixture::eventually(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return condition();
}

bool LiveFixture::process_alive(int pid) {
    // Signal 0 only probes whether the pid exists and can be signalled.
    if (pid <= 0 || ::kill(pid, 0) != 0) return false;
    // A zombie no longer runs: look at its state. A process reaped meanwhile has none to read (the read
    // then fails with ESRCH, which the stream throws).
    std::string text;
    try {
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        text.assign(std::istreambuf_iterator<char>(stat), std::istreambuf_iterator<char>());
    } catch (const std::ios_base::failure&) {
        return false;
    }
    if (text.empty()) return false;
    // The state letter follows ") " after the command name, which may itself hold ')', hence
    // rfind; 'Z' marks a zombie, and text too short to hold a state counts as alive.
    auto close = text.rfind(')');
    return close == std::string::npos || close + 2 >= text.size() || text[close + 2] != 'Z';
}

std::vector<std::filesystem::path> LiveFixture::live_files() const {
    std::vector<std::filesystem::path> files;
    // Only top-level entries of tmp named live-, files and folders alike, since folder mode leaves
    // directories there.
    for (const auto& entry : std::filesystem::directory_iterator(work_dir_ / "tmp")) {
        auto name = entry.path().filename().string();
        if (name.rfind("live-", 0) == 0) files.push_back(entry.path());
    }
    return files;
}

}  // namespace tw::live_test
