/*
 * Starts a program as a child process for tests, with standard input from /dev/null and standard
 * output and error sent to temporary files that can be re-read while it runs. ProxyProcess builds
 * tw_proxy's arguments (port, token, tunnel flag) and runs it directly, under python3 with SIGCHLD
 * ignored, or under prlimit. ChildProcess::running reaps the child with a non-blocking waitpid and
 * caches its exit status; wait_for_text, wait_exit, kill and the destructor all go through it. Two
 * helpers read /proc to count a process's sockets and list its children.
 */
#include "proxy_process.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace tw::test {
namespace {

// Throws instead of returning an empty string, so a missing variable fails the test with a message
// that names it.
std::string required_env(const char* name) {
    const char* value = std::getenv(name);
    if (!value) throw std::runtime_error(std::string(name) + " is not set (run the tests through ctest)");
    return value;
}

// Reads the whole file on each call, so every call sees what the child has written up to that
// moment.
std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// mkstemp replaces the six X's with a unique suffix and creates the file. The file must exist
// because start opens it without O_CREAT. The descriptor is closed because the child opens the
// path itself.
std::string temp_path(const char* stem) {
    std::string pattern = std::string("/tmp/tw-test-") + stem + "-XXXXXX";
    int fd = ::mkstemp(pattern.data());
    if (fd >= 0) ::close(fd);
    return pattern;
}

}  // namespace

std::string fixtures_dir() { return required_env("TW_FIXTURES_DIR"); }
std::string proxy_binary() { return required_env("TW_PROXY_BIN"); }

// Binding port 0 on loopback lets the kernel choose an unused port, which getsockname reads back
// before the socket is closed. The port is free only until some other process binds it.
int free_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    // sin_port is in network byte order.
    return ntohs(address.sin_port);
}

std::unique_ptr<ChildProcess> ChildProcess::start(const std::string& program, const std::vector<std::string>& args,
                                                  const Env& env) {
    auto child = std::unique_ptr<ChildProcess>(new ChildProcess());
    child->out_path_ = temp_path("out");
    child->err_path_ = temp_path("err");

    // The overrides are copied so that PATH can be added without changing the caller's list.
    Env overrides = env;
    const char* path = std::getenv("PATH");
    bool path_given = false;
    for (auto& [name, value] : overrides) path_given = path_given || name == "PATH";
    // The fixtures directory goes first, so a program name the test uses resolves there before the
    // system copy. When the test itself has no PATH, /usr/bin:/bin is used behind it.
    if (!path_given) overrides.emplace_back("PATH", fixtures_dir() + ":" + (path ? path : "/usr/bin:/bin"));
    std::vector<std::string> env_texts;
    // An inherited entry is dropped when an override has the same name, so each name reaches envp
    // once. For example, inherited PATH=/usr/bin with an override of PATH leaves only the
    // override.
    for (char** entry = environ; *entry; ++entry) {
        std::string text(*entry);
        std::string name = text.substr(0, text.find('='));
        bool replaced = false;
        for (auto& [key, value] : overrides) replaced = replaced || key == name;
        if (!replaced) env_texts.push_back(text);
    }
    // When a name is given twice, the later value wins.
    for (std::size_t i = 0; i < overrides.size(); ++i) {
        bool later = false;
        // For example, overrides {A=1, NO_COLOR=1, A=2}: the first A has a later A and is skipped,
        // so NO_COLOR=1 and A=2 are passed.
        for (std::size_t j = i + 1; j < overrides.size(); ++j) later = later || overrides[j].first == overrides[i].first;
        if (!later) env_texts.push_back(overrides[i].first + "=" + overrides[i].second);
    }

    std::vector<std::string> argv_texts{program};
    argv_texts.insert(argv_texts.end(), args.begin(), args.end());
    // These pointers point into argv_texts and env_texts, so those vectors must not change until
    // posix_spawnp returns.
    std::vector<char*> argv, envp;
    for (auto& text : argv_texts) argv.push_back(text.data());
    argv.push_back(nullptr);
    for (auto& text : env_texts) envp.push_back(text.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The file actions run in the child before exec, giving it descriptors 0, 1 and 2.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, child->out_path_.c_str(), O_WRONLY | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, child->err_path_.c_str(), O_WRONLY | O_TRUNC, 0600);
    // posix_spawnp searches PATH for a name without a slash, such as "prlimit". It returns an
    // error number rather than setting errno.
    int status = ::posix_spawnp(&child->pid_, program.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (status != 0) throw std::runtime_error("cannot start " + program);
    return child;
}

// The child is sent SIGKILL and reaped within 10 seconds, so it does not stay behind as a zombie.
// The output files are removed in either case.
ChildProcess::~ChildProcess() {
    if (running()) {
        ::kill(pid_, SIGKILL);
        wait_exit(std::chrono::seconds(10));
    }
    ::unlink(out_path_.c_str());
    ::unlink(err_path_.c_str());
}

std::string ChildProcess::stdout_text() const { return read_file(out_path_); }
std::string ChildProcess::stderr_text() const { return read_file(err_path_); }

// Polls the chosen output file every 10 ms until the text appears, the child has exited or the
// timeout passes.
static bool wait_for_text(ChildProcess& child, const std::string& text, std::chrono::milliseconds timeout, bool err) {
    // Each look searches only from where the last one stopped: a long output is searched once.
    std::size_t searched = 0;
    auto appeared = [&] {
        const std::string output = err ? child.stderr_text() : child.stdout_text();
        if (output.find(text, searched) != std::string::npos) return true;
        // Example: for "listening" (9 bytes) not found in 100 bytes of output, the next search
        // starts at 92. A match that begins in the old output and ends in the new output is still
        // found.
        if (output.size() >= text.size()) searched = output.size() - text.size() + 1;
        return false;
    };
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        if (appeared()) return true;
        // Once the child has exited, one last look catches text written between the previous read
        // and the exit.
        if (!child.running()) return appeared();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

bool ChildProcess::wait_for_stderr(const std::string& text, std::chrono::milliseconds timeout) {
    return wait_for_text(*this, text, timeout, true);
}

bool ChildProcess::wait_for_stdout(const std::string& text, std::chrono::milliseconds timeout) {
    return wait_for_text(*this, text, timeout, false);
}

// With WNOHANG, waitpid returns 0 while the child runs and returns its pid once it has exited. The
// status is cached because the pid can be reaped only once. A child killed by SIGTERM (15) gives
// 143. A result of -1 counts as not running.
bool ChildProcess::running() {
    if (status_) return false;
    int status = 0;
    pid_t got = ::waitpid(pid_, &status, WNOHANG);
    if (got == pid_) {
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return false;
    }
    return got == 0;
}

// Polls every 5 ms. The deadline is checked only while the child runs, so a child that has already
// exited gives its status even with a zero timeout.
std::optional<int> ChildProcess::wait_exit(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (running()) {
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return status_;
}

// The signal is sent only while running() shows the child unreaped, so the pid has not been
// released.
void ChildProcess::kill(int signal) {
    if (running()) ::kill(pid_, signal);
}

std::unique_ptr<ProxyProcess> ProxyProcess::start(ProxyOptions options) {
    auto proxy = std::unique_ptr<ProxyProcess>(new ProxyProcess());
    std::vector<std::string> args = options.args;
    bool port_given = false;
    // Both "--port N" and "--port=N" are recorded, so port() matches what tw_proxy was given; the
    // +7 skips "--port=". atoi gives 0 for a value that is not numeric.
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--port") {
            port_given = true;
            if (i + 1 < args.size()) proxy->port_ = std::atoi(args[i + 1].c_str());
        } else if (args[i].starts_with("--port=")) {
            port_given = true;
            proxy->port_ = std::atoi(args[i].c_str() + 7);
        }
    }
    if (!port_given) {
        proxy->port_ = free_port();
        args.push_back("--port");
        args.push_back(std::to_string(proxy->port_));
    }
    if (options.token) {
        proxy->token_ = *options.token;
        args.push_back("--token");
        args.push_back(*options.token);
    }
    if (options.no_tunnel) args.push_back("--no-tunnel");
    // NO_COLOR comes first, so the same name in options.env comes later and wins in
    // ChildProcess::start.
    Env env = {{"NO_COLOR", "1"}};
    env.insert(env.end(), options.env.begin(), options.env.end());
    // With -c, python3 sets sys.argv[0] to "-c", so sys.argv[1] is the proxy path and execv
    // replaces python3 with tw_proxy, keeping the same pid and the ignored SIGCHLD. The -S flag
    // skips the site import. This branch is taken before descriptor_limits, so it wins when both
    // options are set.
    if (options.sigchld_ignored) {
        args.insert(args.begin(), {"-S", "-c",
                                   "import os, signal, sys\n"
                                   "signal.signal(signal.SIGCHLD, signal.SIG_IGN)\n"
                                   "os.execv(sys.argv[1], sys.argv[1:])",
                                   proxy_binary()});
        proxy->child_ = ChildProcess::start("/usr/bin/python3", args, env);
    } else if (options.descriptor_limits) {
        const auto [soft, hard] = *options.descriptor_limits;
        // This becomes prlimit --nofile=soft:hard -- tw_proxy args..., so the limits apply from
        // the start of tw_proxy.
        args.insert(args.begin(), {"--nofile=" + std::to_string(soft) + ":" + std::to_string(hard), "--", proxy_binary()});
        proxy->child_ = ChildProcess::start("prlimit", args, env);
    } else {
        proxy->child_ = ChildProcess::start(proxy_binary(), args, env);
    }
    if (options.address_space_limit) {
        // The limit is set from the test through prlimit(2) on the already running child, so
        // tw_proxy may have taken some memory before it applies.
        rlimit limit{*options.address_space_limit, *options.address_space_limit};
        if (::prlimit(proxy->child_->pid(), RLIMIT_AS, &limit, nullptr) != 0)
            throw std::runtime_error("cannot limit the address space of tw_proxy");
    }
    // Waits up to the default 20 seconds. The error includes the child's standard error so the
    // failure shows why it did not start.
    if (options.wait_until_listening && !proxy->child_->wait_for_stderr("listening")) {
        throw std::runtime_error("tw_proxy did not start listening:\n" + proxy->child_->stderr_text());
    }
    return proxy;
}

// Each entry in /proc/<pid>/fd is a symlink whose target starts with "socket:" for a socket. The
// error code keeps a vanished process or descriptor from throwing; a process that has gone counts
// 0.
std::size_t open_sockets(pid_t pid) {
    std::size_t count = 0;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error)) {
        std::error_code link_error;
        auto target = std::filesystem::read_symlink(entry.path(), link_error);
        if (!link_error && target.native().starts_with("socket:")) ++count;
    }
    return count;
}

std::vector<pid_t> child_processes(pid_t pid) {
    std::vector<pid_t> children;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
        const std::string name = entry.path().filename().string();
        // Only numeric entries are processes; names such as "self" are skipped.
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream stat(entry.path() / "stat");
        std::string line;
        if (!std::getline(stat, line)) continue;
        // pid (comm) state ppid ...: comm may hold spaces and parentheses, so read after the last ')'.
        std::istringstream rest(line.substr(line.rfind(')') + 1));
        char state = 0;
        pid_t parent = 0;
        // Example: the stat line "42 (a) b) S 7 ..." leaves " S 7 ..." after the last ')', which
        // gives state S and parent 7.
        if (rest >> state >> parent && parent == pid) children.push_back(std::stoi(name));
    }
    return children;
}

}  // namespace tw::test
