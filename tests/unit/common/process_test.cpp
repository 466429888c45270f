#include <dirent.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "run_async.hpp"
#include "tw/process.hpp"
#include "tw/process_testing.hpp"

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using tw::process::Command;

namespace {

using tw::test::run_to_end;

Command shell(std::string script) {
    Command command;
    command.program = "sh";
    command.args = {"-c", std::move(script)};
    return command;
}

// Children of this process that have exited but were never collected.
int zombie_children() {
    int count = 0;
    DIR* proc = opendir("/proc");
    while (auto* entry = readdir(proc)) {
        std::string stat_path = std::string("/proc/") + entry->d_name + "/stat";
        FILE* stat = fopen(stat_path.c_str(), "r");
        if (!stat) continue;
        int pid = 0, parent = 0;
        char state = 0;
        char name[256];
        if (fscanf(stat, "%d %255s %c %d", &pid, name, &state, &parent) == 4 && parent == getpid() && state == 'Z') ++count;
        fclose(stat);
    }
    closedir(proc);
    return count;
}

// A memory figure of this process in bytes ("VmRSS", "VmHWM").
std::uint64_t resident_bytes(const std::string& key) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind(key + ":", 0) == 0) return std::stoull(line.substr(key.size() + 1)) * 1024;
    }
    return 0;
}

// Makes the peak resident size start again from the current one.
bool reset_resident_peak() { return bool(std::ofstream("/proc/self/clear_refs") << "5"); }

}  // namespace

TEST(Process, CapturesBothStreamsAndTheExitCode) {
    auto result = run_to_end(tw::process::run(shell("printf out; printf err >&2; exit 3")));
    ASSERT_TRUE(result);
    EXPECT_EQ(result->out, "out");
    EXPECT_EQ(result->err, "err");
    EXPECT_EQ(result->exit_code, 3);
    EXPECT_FALSE(result->success());
}

TEST(Process, ReadsLargeOutputOnBothStreamsWithoutDeadlock) {
    // 1 MiB on each stream: more than a pipe holds, so both must be drained at once.
    auto result = run_to_end(tw::process::run(
        shell("head -c 1048576 /dev/zero | tr '\\0' a; head -c 1048576 /dev/zero | tr '\\0' b >&2")));
    ASSERT_TRUE(result);
    EXPECT_EQ(result->out.size(), 1048576u);
    EXPECT_EQ(result->err.size(), 1048576u);
}

// A drained stream is read to its end (the child can write all of it and go on) and costs no memory.
TEST(Process, DrainedStreamsAreReadToTheEndAndDropped) {
    using tw::process::Stream;
    constexpr std::uint64_t MiB = 1 << 20;
    const std::string drained_size = std::to_string(256 * MiB);
    struct Case {
        const char* name;
        Stream out, err;
    } cases[] = {
        {"standard output drained", Stream::drain, Stream::capture},
        {"standard error drained", Stream::capture, Stream::drain},
        {"both drained", Stream::drain, Stream::drain},
    };
    auto kept = [](Stream mode) { return std::string(mode == Stream::capture ? "kept" : ""); };
    for (const auto& c : cases) {
        // Each drained stream gets far more than a pipe holds, a captured one a short text; exit code 3
        // only when every write went through.
        auto writes = [&](Stream mode, const std::string& redirect) {
            return (mode == Stream::drain ? "head -c " + drained_size + " /dev/zero" : std::string("printf kept")) +
                   redirect;
        };
        Command command = shell(writes(c.out, "") + " && " + writes(c.err, " >&2") + " && exit 3");
        command.out = c.out;
        command.err = c.err;
        ASSERT_TRUE(reset_resident_peak());
        const std::uint64_t before = resident_bytes("VmRSS");
        auto result = run_to_end(tw::process::run(command));
        const std::uint64_t peak = resident_bytes("VmHWM");
        ASSERT_TRUE(result) << c.name;
        EXPECT_EQ(result->exit_code, 3) << c.name;
        // Compared as a whole, not printed: a failure would hold hundreds of megabytes.
        EXPECT_TRUE(result->out == kept(c.out)) << c.name << ": standard output holds " << result->out.size();
        EXPECT_TRUE(result->err == kept(c.err)) << c.name << ": standard error holds " << result->err.size();
        EXPECT_LT(peak, before + 64 * MiB) << c.name << ": from " << before / 1024 << " KiB to " << peak / 1024
                                           << " KiB";
    }
}

TEST(Process, MissingProgramIsNotFound) {
    Command command;
    command.program = "tw-no-such-program-anywhere";
    auto result = run_to_end(tw::process::run(command));
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().not_found());
}

// The search path is read from this process's environment: set it for one scope.
class ScopedPath {
public:
    explicit ScopedPath(const std::string& value) {
        if (const char* old = std::getenv("PATH")) old_ = old;
        ::setenv("PATH", value.c_str(), 1);
    }
    ~ScopedPath() {
        if (old_) ::setenv("PATH", old_->c_str(), 1);
        else ::unsetenv("PATH");
    }

private:
    std::optional<std::string> old_;
};

TEST(Process, SearchPathReportsAMatchThatCannotRunWhenNothingBetterFollows) {
    namespace fs = std::filesystem;
    const fs::path root = fs::temp_directory_path() / ("tw-path-search-" + std::to_string(::getpid()));
    fs::remove_all(root);
    auto make_program = [&](const std::string& dir, fs::perms mode) {
        fs::create_directories(root / dir);
        std::ofstream(root / dir / "tw-probe") << "#!/bin/sh\necho " << dir << "\n";
        fs::permissions(root / dir / "tw-probe", mode);
    };
    make_program("runs", fs::perms::owner_all);
    make_program("plain", fs::perms::owner_read | fs::perms::owner_write);
    fs::create_directories(root / "folder" / "tw-probe");
    fs::create_directories(root / "empty");

    struct Case {
        std::vector<std::string> path;
        std::string ran;     // the folder whose program ran; empty when the start failed
        int error = 0;
    } cases[] = {
        {{"empty"}, "", ENOENT},
        {{"plain"}, "", EACCES},
        {{"plain", "empty"}, "", EACCES},
        {{"folder"}, "", EACCES},
        {{"plain", "runs"}, "runs"},
        {{"runs", "plain"}, "runs"},
    };
    for (const auto& c : cases) {
        std::string path;
        for (const auto& dir : c.path) {
            if (!path.empty()) path += ':';
            path += (root / dir).string();
        }
        ScopedPath scoped(path);
        Command command;
        command.program = "tw-probe";
        auto result = run_to_end(tw::process::run(command));
        if (c.ran.empty()) {
            ASSERT_FALSE(result) << path;
            EXPECT_EQ(result.error().code, c.error) << path;
            EXPECT_EQ(result.error().not_found(), c.error == ENOENT) << path;
        } else {
            ASSERT_TRUE(result) << path << ": " << result.error().message;
            EXPECT_EQ(result->out, c.ran + "\n");
        }
    }
    Command command;
    command.program = "tw-probe";
    ScopedPath scoped((root / "plain").string());
    auto denied = run_to_end(tw::process::run(command));
    ASSERT_FALSE(denied);
    EXPECT_EQ(denied.error().display(), "Permission denied (os error 13)");
    fs::remove_all(root);
}

TEST(Process, ArgumentsReachTheProgramUnchangedAndNoShellRuns) {
    Command command;
    command.program = "printf";
    command.args = {"%s|", "$(echo no)", "a b", "; rm -rf /", ""};
    auto result = run_to_end(tw::process::run(command));
    ASSERT_TRUE(result);
    EXPECT_EQ(result->out, "$(echo no)|a b|; rm -rf /||");
}

TEST(Process, EnvironmentIsSetOnTopAndStdinIsNull) {
    Command command = shell("printf '%s ' \"$TW_PROBE\"; cat; test -t 0 && echo tty || echo notty");
    command.env = {{"TW_PROBE", "set"}};
    auto result = run_to_end(tw::process::run(command));
    ASSERT_TRUE(result);
    EXPECT_EQ(result->out, "set notty\n");
}

// A listening socket and a connection, opened the way Asio opens them: without close-on-exec.
class OpenSockets {
public:
    OpenSockets() {
        listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(listener_, 4);
        ::socketpair(AF_UNIX, SOCK_STREAM, 0, connection_);
    }
    ~OpenSockets() {
        for (int fd : {listener_, connection_[0], connection_[1]}) ::close(fd);
    }
    bool opened() const { return listener_ >= 0 && connection_[0] >= 0 && connection_[1] >= 0; }
    int listener() const { return listener_; }

private:
    int listener_ = -1;
    int connection_[2] = {-1, -1};
};

// A copy of a descriptor at number 1000, above the soft descriptor limit, which is lowered to 64 for
// the object's life: sysconf(_SC_OPEN_MAX) then says 64, yet the descriptor is open.
class DescriptorAboveTheSoftLimit {
public:
    static constexpr int number = 1000;

    explicit DescriptorAboveTheSoftLimit(int source) {
        ::getrlimit(RLIMIT_NOFILE, &saved_);
        if (saved_.rlim_max != RLIM_INFINITY && saved_.rlim_max <= static_cast<rlim_t>(number)) return;
        rlimit raised = saved_;
        raised.rlim_cur = std::max<rlim_t>(saved_.rlim_cur, number + 1);
        if (::setrlimit(RLIMIT_NOFILE, &raised) != 0 || ::dup2(source, number) != number) return;
        rlimit lowered = saved_;
        lowered.rlim_cur = 64;
        opened_ = ::setrlimit(RLIMIT_NOFILE, &lowered) == 0;
    }
    ~DescriptorAboveTheSoftLimit() {
        ::close(number);
        ::setrlimit(RLIMIT_NOFILE, &saved_);
    }
    bool opened() const { return opened_ && ::sysconf(_SC_OPEN_MAX) == 64; }

private:
    rlimit saved_{};
    bool opened_ = false;
};

TEST(Process, ChildrenGetOnlyTheirStandardStreams) {
    OpenSockets sockets;
    ASSERT_TRUE(sockets.opened());
    DescriptorAboveTheSoftLimit high(sockets.listener());
    ASSERT_TRUE(high.opened());
    struct Case {
        const char* name;
        bool die_with_parent;   // started by fork and exec instead of posix_spawn
        tw::process::Stream err;
        bool list_descriptors = false;  // the fork path as on kernels before 5.11
    } cases[] = {
        {"posix_spawn", false, tw::process::Stream::capture},
        {"posix_spawn, standard error discarded", false, tw::process::Stream::discard},
        {"fork", true, tw::process::Stream::capture},
        {"fork, descriptors listed", true, tw::process::Stream::capture, true},
    };
    for (const auto& c : cases) {
        tw::process::testing::list_descriptors_after_fork(c.list_descriptors);
        // ls runs as the shell's child (it is not the last command, so the shell does not exec it) and
        // lists the shell's descriptors, not the one it opens for the listing.
        Command command = shell("ls /proc/$$/fd; exit");
        command.die_with_parent = c.die_with_parent;
        command.err = c.err;
        auto result = run_to_end(tw::process::run(command));
        ASSERT_TRUE(result) << c.name;
        EXPECT_EQ(result->out, "0\n1\n2\n") << c.name;
    }
    tw::process::testing::list_descriptors_after_fork(false);
}

// When one call that prepares the spawn fails, no child starts and the run fails with that error.
TEST(Process, AFailedSpawnStepStartsNoChild) {
    namespace fs = std::filesystem;
    using tw::process::testing::SpawnStep;
    const fs::path folder = fs::temp_directory_path() / ("tw-spawn-step-" + std::to_string(::getpid()));
    fs::remove_all(folder);
    fs::create_directories(folder);
    // Every step applies: standard input redirected, streams captured, a working directory, a group.
    Command command = shell(": > started");
    command.working_directory = folder.string();
    command.own_process_group = true;
    struct Case {
        SpawnStep step;
        int code;
    } cases[] = {
        {SpawnStep::file_actions_init, ENOMEM}, {SpawnStep::attributes_init, ENOMEM},
        {SpawnStep::dup_stdin, ENOMEM},         {SpawnStep::dup_stdout, ENOMEM},
        {SpawnStep::dup_stderr, EBADF},         {SpawnStep::close_from, ENOMEM},
        {SpawnStep::chdir, ENOMEM},             {SpawnStep::set_signal_defaults, EINVAL},
        {SpawnStep::set_signal_mask, EINVAL},   {SpawnStep::set_process_group, EINVAL},
        {SpawnStep::set_flags, EINVAL},
    };
    for (const auto& c : cases) {
        const auto name = "step " + std::to_string(static_cast<int>(c.step));
        tw::process::testing::fail_spawn_step(c.step, c.code);
        auto result = run_to_end(tw::process::run(command));
        tw::process::testing::fail_spawn_step(std::nullopt);
        ASSERT_FALSE(result) << name;
        EXPECT_EQ(result.error().code, c.code) << name;
        EXPECT_EQ(result.error().message, tw::process::error_text(c.code)) << name;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // room for a child that should not exist
    EXPECT_FALSE(fs::exists(folder / "started"));
    EXPECT_EQ(zombie_children(), 0);

    auto result = run_to_end(tw::process::run(command));  // the same command, nothing failing
    ASSERT_TRUE(result);
    EXPECT_TRUE(fs::exists(folder / "started"));
    fs::remove_all(folder);
}

TEST(Process, AProgramThatCannotBeExecutedFailsTheStartEitherWay) {
    namespace fs = std::filesystem;
    const fs::path program = fs::temp_directory_path() / ("tw-not-a-program-" + std::to_string(::getpid()));
    std::ofstream(program) << "\x01\x02 neither a script nor a binary\n";
    fs::permissions(program, fs::perms::owner_all);
    for (bool die_with_parent : {false, true}) {
        Command command;
        command.program = program.string();
        command.die_with_parent = die_with_parent;
        auto result = run_to_end(tw::process::run(command));
        ASSERT_FALSE(result) << "die_with_parent " << die_with_parent;
        EXPECT_EQ(result.error().code, ENOEXEC) << "die_with_parent " << die_with_parent;
    }
    fs::remove(program);
}

TEST(Process, TimeLimitKillsTheWholeGroup) {
    Command command = shell("sleep 30 & echo $! ; sleep 30");
    command.own_process_group = true;
    tw::process::RunOptions options;
    options.time_limit = std::chrono::milliseconds(200);
    auto started = std::chrono::steady_clock::now();
    auto result = run_to_end(tw::process::run(command, options));
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().code, ETIMEDOUT);
}

TEST(Process, AbandonedRunsAreStillReaped) {
    // The caller stops waiting (a shorter timer wins); the child finishes later and must not stay a zombie.
    // The child notes its pid; the loop runs until that process is gone (reaped), or for a minute.
    namespace fs = std::filesystem;
    const fs::path pid_file = fs::temp_directory_path() / ("tw-abandoned-run-" + std::to_string(::getpid()));
    fs::remove(pid_file);
    auto work = [&]() -> asio::awaitable<void> {
        asio::steady_timer short_wait(co_await asio::this_coro::executor, std::chrono::milliseconds(50));
        co_await (tw::process::run(shell("echo $$ > " + pid_file.string() + "; exec sleep 0.3")) ||
                  short_wait.async_wait(asio::use_awaitable));
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        for (;;) {
            int pid = 0;
            std::ifstream(pid_file) >> pid;
            if (pid > 0 && !fs::exists("/proc/" + std::to_string(pid))) break;
            if (std::chrono::steady_clock::now() > give_up) break;
            asio::steady_timer settle(co_await asio::this_coro::executor, std::chrono::milliseconds(20));
            co_await settle.async_wait(asio::use_awaitable);
        }
    };
    run_to_end(work());
    fs::remove(pid_file);
    EXPECT_EQ(zombie_children(), 0);
}

TEST(Process, ManyConcurrentRuns) {
    asio::io_context runtime;
    std::vector<std::optional<tw::Result<tw::process::Output, tw::process::Error>>> results(50);
    // The slot is a parameter, so it lives in the coroutine frame (a lambda capture would not).
    auto one = [](auto* slot) -> asio::awaitable<void> { slot->emplace(co_await tw::process::run(shell("echo hi"))); };
    for (auto& slot : results) asio::co_spawn(runtime, one(&slot), tw::test::rethrow_if_failed);
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) threads.emplace_back([&] { runtime.run(); });
    for (auto& thread : threads) thread.join();
    for (auto& result : results) {
        ASSERT_TRUE(result && *result);
        EXPECT_EQ((*result)->out, "hi\n");
    }
}

// The wait for a child's end can be woken while the child still runs (a readiness of the reactor
// that belonged to a descriptor closed before). Such a wake is checked and the wait goes on: nothing
// on the loop is held meanwhile, and the child is collected when it really ends.
TEST(Process, AWakeWhileTheChildStillRunsGoesBackToWaiting) {
    namespace fs = std::filesystem;
    struct Case {
        const char* name;
        bool detached;
    };
    for (const Case& row : {Case{"a run", false}, Case{"a detached child", true}}) {
        SCOPED_TRACE(row.name);
        const fs::path gate = fs::temp_directory_path() / ("tw-exit-wake-gate-" + std::to_string(::getpid()));
        fs::remove(gate);
        Command child = shell("while [ ! -e " + gate.string() + " ]; do sleep 0.01; done; exit 7");
        child.out = tw::process::Stream::discard;
        child.err = tw::process::Stream::discard;

        // Opens the gate after a minute if the loop never gets to it: a loop held by the wait.
        std::mutex mutex;
        std::condition_variable finished;
        bool done = false;
        bool watchdog_opened = false;
        std::thread watchdog([&] {
            std::unique_lock lock(mutex);
            if (!finished.wait_for(lock, std::chrono::seconds(60), [&] { return done; })) {
                watchdog_opened = true;
                std::ofstream{gate};
            }
        });

        asio::io_context runtime;
        std::optional<tw::Result<tw::process::Output, tw::process::Error>> result;
        bool waiting_when_woken = false;
        auto work = [&]() -> asio::awaitable<void> {
            auto executor = co_await asio::this_coro::executor;
            auto pause = [&]() -> asio::awaitable<void> {
                asio::steady_timer timer(executor, std::chrono::milliseconds(10));
                co_await timer.async_wait(asio::use_awaitable);
            };
            const auto seen_before = tw::process::testing::false_exit_wakes_seen();
            tw::process::testing::deliver_false_exit_wakes(3);
            pid_t pid = -1;
            if (row.detached) {
                auto started = tw::process::spawn_detached(executor, child);
                if (!started) throw std::runtime_error(started.error().display());
                pid = started->pid;
            } else {
                asio::co_spawn(executor, [&]() -> asio::awaitable<void> { result.emplace(co_await tw::process::run(child)); },
                               tw::test::rethrow_if_failed);
            }
            while (tw::process::testing::false_exit_wakes_seen() - seen_before < 3 && !fs::exists(gate)) co_await pause();
            waiting_when_woken = !result && (pid < 0 || fs::exists("/proc/" + std::to_string(pid)));
            std::ofstream{gate};
            while (row.detached ? fs::exists("/proc/" + std::to_string(pid)) : !result) co_await pause();
        };
        asio::co_spawn(runtime, work(), tw::test::rethrow_if_failed);
        runtime.run();
        {
            std::lock_guard lock(mutex);
            done = true;
        }
        finished.notify_all();
        watchdog.join();
        fs::remove(gate);

        EXPECT_FALSE(watchdog_opened) << "the loop was held while the child ran";
        EXPECT_TRUE(waiting_when_woken);
        if (!row.detached) {
            ASSERT_TRUE(result && *result);
            EXPECT_EQ((*result)->exit_code, 7);
        }
        EXPECT_EQ(zombie_children(), 0);
    }
}

// When what watches a child that has just started cannot be made (no memory for its exit watch or for
// the reactor's watch of a stream), the run fails with ENOMEM and the child is not left behind: it is
// killed, with its group, and collected before the loop runs out of work.
TEST(Process, AChildWhoseWatchCannotBeMadeIsKilledAndCollected) {
    using tw::process::testing::AfterSpawn;
    struct Case {
        AfterSpawn step;
        bool own_process_group;
    } cases[] = {
        {AfterSpawn::exit_watch, true},     {AfterSpawn::exit_watch, false},
        {AfterSpawn::output_stream, true},  {AfterSpawn::error_stream, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("step " + std::to_string(static_cast<int>(c.step)) + (c.own_process_group ? ", a group" : ""));
        Command command = shell("sleep 30 & exec sleep 30");
        command.own_process_group = c.own_process_group;
        tw::process::testing::fail_after_spawn(c.step);
        auto result = run_to_end(tw::process::run(command));
        tw::process::testing::fail_after_spawn(std::nullopt);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().code, ENOMEM);
        siginfo_t info{};
        EXPECT_EQ(::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT), -1) << "a child is left, pid " << info.si_pid;
        EXPECT_EQ(errno, ECHILD);
    }
    auto result = run_to_end(tw::process::run(shell("echo hi")));  // nothing failing
    ASSERT_TRUE(result);
    EXPECT_EQ(result->out, "hi\n");
}

// A parent may start us with SIGCHLD ignored; the kernel then reaps children itself and their statuses
// are lost. A status that cannot be had fails the run (ECHILD), whatever the child did: never a success.
// Set to its default again, statuses are collected.
TEST(Process, AStatusThatCannotBeHadIsAnError) {
    struct Case {
        const char* script;
        bool die_with_parent;
    } cases[] = {{"exit 0", false}, {"exit 1", false}, {"exit 1", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.script) + (c.die_with_parent ? ", forked" : ""));
        Command command = shell(c.script);
        command.die_with_parent = c.die_with_parent;
        std::signal(SIGCHLD, SIG_IGN);
        auto result = run_to_end(tw::process::run(command));
        std::signal(SIGCHLD, SIG_DFL);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().code, ECHILD);
        auto again = run_to_end(tw::process::run(command));
        ASSERT_TRUE(again);
        EXPECT_EQ(again->exit_code, c.script == std::string("exit 0") ? 0 : 1);
    }
}

// Children start with every signal at its default, whatever this process ignores.
TEST(Process, ChildrenStartWithDefaultSignals) {
    std::signal(SIGINT, SIG_IGN);
    std::signal(SIGHUP, SIG_IGN);
    std::signal(SIGPIPE, SIG_IGN);
    for (bool die_with_parent : {false, true}) {
        Command command = shell("exec grep SigIgn /proc/self/status");
        command.die_with_parent = die_with_parent;
        auto result = run_to_end(tw::process::run(command));
        ASSERT_TRUE(result) << "die_with_parent " << die_with_parent;
        ASSERT_EQ(result->out.rfind("SigIgn:\t", 0), 0u) << result->out;
        // The standard signals (1 to 31); the C library's own, above them, are its business.
        const auto ignored = std::stoull(result->out.substr(8), nullptr, 16) & 0x7fffffffULL;
        EXPECT_EQ(ignored, 0u) << "die_with_parent " << die_with_parent << ": " << result->out;
    }
    std::signal(SIGINT, SIG_DFL);
    std::signal(SIGHUP, SIG_DFL);
}
