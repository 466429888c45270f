// Starts the real tw_proxy (or another program) for a test, with tests/fixtures first on PATH.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <thread>
#include <vector>

namespace tw::test {

using Env = std::vector<std::pair<std::string, std::string>>;

std::string fixtures_dir();   // TW_FIXTURES_DIR
std::string proxy_binary();   // TW_PROXY_BIN
int free_port();              // a port that was free a moment ago on 127.0.0.1

// A child whose standard output and standard error go to files the test can read at any time.
class ChildProcess {
public:
    // Starts `program` (a path) with `args`; `env` is set on top of the test's own environment,
    // with tests/fixtures put first on PATH. Standard input is /dev/null.
    static std::unique_ptr<ChildProcess> start(const std::string& program, const std::vector<std::string>& args,
                                               const Env& env = {});
    ~ChildProcess();  // kills (SIGKILL) and reaps the child if it still runs

    pid_t pid() const { return pid_; }
    std::string stdout_text() const;
    std::string stderr_text() const;
    // Waits until the text appears in standard error, or the child exits, or the time is up.
    bool wait_for_stderr(const std::string& text, std::chrono::milliseconds timeout = std::chrono::seconds(20));
    bool wait_for_stdout(const std::string& text, std::chrono::milliseconds timeout = std::chrono::seconds(20));
    // The exit status (128+signal when killed), or nothing when it still runs after the timeout.
    std::optional<int> wait_exit(std::chrono::milliseconds timeout = std::chrono::seconds(20));
    bool running();
    void kill(int signal);

private:
    pid_t pid_ = -1;
    std::string out_path_, err_path_;
    std::optional<int> status_;
};

struct ProxyOptions {
    std::vector<std::string> args;                 // extra options
    Env env;                                       // extra environment
    std::optional<std::string> token = "test-token-0123456789";  // passed as --token when set
    bool no_tunnel = true;                         // adds --no-tunnel
    bool wait_until_listening = true;
    std::optional<std::uint64_t> address_space_limit;   // bytes (RLIMIT_AS), set right after the start
    // The soft and hard descriptor limits (RLIMIT_NOFILE) tw_proxy starts with (it runs under prlimit).
    std::optional<std::pair<std::uint64_t, std::uint64_t>> descriptor_limits;
    // tw_proxy starts with SIGCHLD ignored, as a parent may leave it (the setting is inherited across exec).
    bool sigchld_ignored = false;
};

// Asks `done` every 20 ms until it holds or `bound` has passed; whether it held.
template <class Predicate>
bool poll_until(Predicate done, std::chrono::milliseconds bound) {
    const auto end = std::chrono::steady_clock::now() + bound;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// How many sockets the process holds open (from /proc/<pid>/fd).
std::size_t open_sockets(pid_t pid);
// The processes whose parent is `pid`, zombies included (from /proc).
std::vector<pid_t> child_processes(pid_t pid);

// A running tw_proxy on a free loopback port.
class ProxyProcess {
public:
    static std::unique_ptr<ProxyProcess> start(ProxyOptions options = {});

    int port() const { return port_; }   // also when given as --port
    const std::string& token() const { return token_; }
    ChildProcess& process() { return *child_; }
    std::string auth_header() const { return "Bearer " + token_; }

private:
    int port_ = 0;
    std::string token_;
    std::unique_ptr<ChildProcess> child_;
};

}  // namespace tw::test
