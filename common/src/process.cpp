#include "tw/process.hpp"
#include "tw/use_awaitable.hpp"
#include "tw/process_testing.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/epoll.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/timerfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <climits>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <string_view>
#include <tuple>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

extern char** environ;

namespace tw::process {
namespace asio = boost::asio;

bool Error::not_found() const { return code == ENOENT; }

std::string Error::display() const { return message + " (os error " + std::to_string(code) + ")"; }

std::string error_text(int code) {
    std::array<char, 256> buffer{};
    return ::strerror_r(code, buffer.data(), buffer.size());  // GNU form: returns the text
}

namespace {

Error last_error() {
    int code = errno;
    return Error{code, error_text(code)};
}

// Owns one file descriptor.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Fd& operator=(Fd&& other) noexcept {
        if (this != &other) {
            reset();
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    ~Fd() { reset(); }
    int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }
    void reset() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_ = -1;
};

struct Pipe {
    Fd read;
    Fd write;
};

Result<Pipe, Error> make_pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return err(last_error());
    return Pipe{Fd(fds[0]), Fd(fds[1])};
}

Error os_error(int code) { return Error{code, error_text(code)}; }

// The program's path: as given when it holds a slash, else the first match on PATH that can be
// executed. As with execvp, a match that exists but cannot be executed (no execute permission, a
// directory, a folder on PATH that may not be searched) is remembered: when nothing executable
// follows, the search fails with EACCES, not ENOENT.
Result<std::string, Error> resolve_program(const std::string& program) {
    if (program.empty()) return err(os_error(ENOENT));
    if (program.find('/') != std::string::npos) return program;
    const char* path_variable = std::getenv("PATH");
    std::string_view search = path_variable ? path_variable : "/usr/local/bin:/usr/bin:/bin";
    bool denied = false;
    while (true) {
        auto colon = search.find(':');
        std::string_view dir = search.substr(0, colon);
        std::string candidate = dir.empty() ? program : std::string(dir) + "/" + program;
        struct stat info {};
        if (::stat(candidate.c_str(), &info) == 0) {
            if (S_ISREG(info.st_mode) && ::access(candidate.c_str(), X_OK) == 0) return candidate;
            denied = true;
        } else if (errno == EACCES) {
            denied = true;
        }
        if (colon == std::string_view::npos) break;
        search.remove_prefix(colon + 1);
    }
    return err(os_error(denied ? EACCES : ENOENT));
}

// The inherited environment with the command's variables set on top.
std::vector<std::string> build_environment(const Command& command) {
    std::vector<std::string> entries;
    for (char** entry = environ; entry && *entry; ++entry) {
        std::string_view text(*entry);
        std::string_view name = text.substr(0, text.find('='));
        bool overridden = false;
        for (const auto& [key, value] : command.env) overridden = overridden || key == name;
        if (!overridden) entries.emplace_back(text);
    }
    for (const auto& [key, value] : command.env) entries.push_back(key + "=" + value);
    return entries;
}

std::vector<char*> as_pointers(std::vector<std::string>& texts) {
    std::vector<char*> pointers;
    pointers.reserve(texts.size() + 1);
    for (auto& text : texts) pointers.push_back(text.data());
    pointers.push_back(nullptr);
    return pointers;
}

struct Started {
    pid_t pid = -1;
    Fd out;  // read ends of the captured streams
    Fd err;
};

// What the child's three standard streams are connected to.
struct ChildStreams {
    Fd in, out, err;      // the child's ends
    Fd parent_out, parent_err;
};

Result<Fd, Error> open_dev_null(int flags) {
    int fd = ::open("/dev/null", flags | O_CLOEXEC);
    if (fd < 0) return err(last_error());
    return Fd(fd);
}

Result<ChildStreams, Error> prepare_streams(const Command& command) {
    ChildStreams streams;
    if (command.stdin_null) {
        auto null_in = open_dev_null(O_RDONLY);
        if (!null_in) return err(null_in.error());
        streams.in = std::move(*null_in);
    }
    auto connect = [](Stream mode, Fd& child_end, Fd& parent_end) -> std::optional<Error> {
        if (mode == Stream::capture || mode == Stream::drain) {
            auto pipe = make_pipe();
            if (!pipe) return pipe.error();
            child_end = std::move(pipe->write);
            parent_end = std::move(pipe->read);
        } else if (mode == Stream::discard) {
            auto null_out = open_dev_null(O_WRONLY);
            if (!null_out) return null_out.error();
            child_end = std::move(*null_out);
        }
        return std::nullopt;
    };
    if (auto failure = connect(command.out, streams.out, streams.parent_out)) return err(*failure);
    if (auto failure = connect(command.err, streams.err, streams.parent_err)) return err(*failure);
    return streams;
}

// Test seams (tw/process_testing.hpp).
std::atomic<int> failing_step{-1};
std::atomic<int> failing_code{0};
std::atomic<bool> force_descriptor_listing{false};

// Makes one call that prepares a posix_spawn request: its error number, 0 on success.
template <class Call>
int prepare_step(testing::SpawnStep step, Call&& call) {
    if (failing_step.load(std::memory_order_relaxed) == static_cast<int>(step))
        return failing_code.load(std::memory_order_relaxed);
    return call();
}

// The file actions and attributes of one posix_spawn request, destroyed with it.
struct SpawnRequest {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    bool actions_made = false;
    bool attributes_made = false;

    SpawnRequest() = default;
    SpawnRequest(const SpawnRequest&) = delete;
    SpawnRequest& operator=(const SpawnRequest&) = delete;
    ~SpawnRequest() {
        if (actions_made) posix_spawn_file_actions_destroy(&actions);
        if (attributes_made) posix_spawnattr_destroy(&attributes);
    }
};

// Fills the request. Every call is checked: the first that fails (out of memory, most likely) gives
// its error number, and then no child may start, as it would not get what was asked for (a child
// without the close-from action would inherit the listening socket).
int prepare_request(SpawnRequest& request, const Command& command, const ChildStreams& streams) {
    using testing::SpawnStep;
    auto& actions = request.actions;
    auto& attributes = request.attributes;
    if (int status = prepare_step(SpawnStep::file_actions_init, [&] { return posix_spawn_file_actions_init(&actions); }))
        return status;
    request.actions_made = true;
    if (int status = prepare_step(SpawnStep::attributes_init, [&] { return posix_spawnattr_init(&attributes); }))
        return status;
    request.attributes_made = true;

    auto dup_onto = [&](SpawnStep step, const Fd& fd, int target) {
        if (fd.get() < 0) return 0;
        return prepare_step(step, [&] { return posix_spawn_file_actions_adddup2(&actions, fd.get(), target); });
    };
    if (int status = dup_onto(SpawnStep::dup_stdin, streams.in, 0)) return status;
    if (int status = dup_onto(SpawnStep::dup_stdout, streams.out, 1)) return status;
    if (int status = dup_onto(SpawnStep::dup_stderr, streams.err, 2)) return status;
    // After the dup2 actions: their sources go too.
    if (int status = prepare_step(SpawnStep::close_from,
                                  [&] { return posix_spawn_file_actions_addclosefrom_np(&actions, 3); }))
        return status;
    if (command.working_directory) {
        const char* directory = command.working_directory->c_str();
        if (int status = prepare_step(SpawnStep::chdir,
                                      [&] { return posix_spawn_file_actions_addchdir_np(&actions, directory); }))
            return status;
    }

    // Every signal at its default in the child, whatever this process ignores (SIGPIPE) or its own parent
    // left ignored.
    short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
    sigset_t default_signals;
    sigfillset(&default_signals);
    if (int status = prepare_step(SpawnStep::set_signal_defaults,
                                  [&] { return posix_spawnattr_setsigdefault(&attributes, &default_signals); }))
        return status;
    sigset_t empty_mask;
    sigemptyset(&empty_mask);
    if (int status = prepare_step(SpawnStep::set_signal_mask,
                                  [&] { return posix_spawnattr_setsigmask(&attributes, &empty_mask); }))
        return status;
    if (command.own_process_group) {
        flags |= POSIX_SPAWN_SETPGROUP;
        if (int status = prepare_step(SpawnStep::set_process_group,
                                      [&] { return posix_spawnattr_setpgroup(&attributes, 0); }))
            return status;
    }
    return prepare_step(SpawnStep::set_flags, [&] { return posix_spawnattr_setflags(&attributes, flags); });
}

// posix_spawn: the fast path (vfork semantics), used unless the child must die with us.
Result<pid_t, Error> spawn_with_posix_spawn(const std::string& path, char* const* argv, char* const* envp,
                                            const Command& command, ChildStreams& streams) {
    SpawnRequest request;
    if (int status = prepare_request(request, command, streams)) return err(os_error(status));
    pid_t pid = -1;
    int status = ::posix_spawn(&pid, path.c_str(), &request.actions, &request.attributes, argv, envp);
    if (status != 0) return err(os_error(status));
    return pid;
}

// The descriptor that a /proc/self/fd entry names, or -1 ("." and "..").
int descriptor_named(const char* name) {
    if (*name == '\0') return -1;
    int fd = 0;
    for (; *name; ++name) {
        if (*name < '0' || *name > '9' || fd > (INT_MAX - 9) / 10) return -1;
        fd = fd * 10 + (*name - '0');
    }
    return fd;
}

// Marks every open descriptor above standard error close-on-exec, in a forked child of a process
// with other threads: only async-signal-safe calls, no allocation. Marking rather than closing keeps
// the exec-failure pipe open until the exec succeeds. Where the kernel cannot mark them all at once
// (before 5.11), the open descriptors are read from /proc/self/fd with getdents64 (the system call
// itself) into a buffer on the stack, whatever the descriptor limit is now: a descriptor opened
// under a higher limit is marked too. Gives 0, or the error number when the list cannot be read (the
// child then must not run).
int close_above_stderr_on_exec(bool list_descriptors) {
    if (!list_descriptors && ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) == 0) return 0;
    const int directory = ::open("/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (directory < 0) return errno;
    alignas(struct dirent64) char buffer[4096];
    int failure = 0;
    while (true) {
        const ssize_t got = ::getdents64(directory, buffer, sizeof buffer);
        if (got <= 0) {
            if (got < 0) failure = errno;
            break;
        }
        for (ssize_t at = 0; at < got;) {
            const auto* entry = reinterpret_cast<const struct dirent64*>(buffer + at);
            at += entry->d_reclen;
            const int fd = descriptor_named(entry->d_name);
            if (fd > 2 && fd != directory && ::fcntl(fd, F_SETFD, FD_CLOEXEC) != 0 && errno != EBADF) {
                failure = errno;
                break;
            }
        }
        if (failure) break;
    }
    ::close(directory);
    return failure;
}

// Sets every signal to its default, in a forked child: sigaction alone, which is async-signal-safe. A
// signal that cannot be set (SIGKILL, SIGSTOP, the C library's own) is left as it is.
void set_default_signals() {
    struct sigaction action {};
    sigemptyset(&action.sa_mask);
    action.sa_handler = SIG_DFL;
    for (int signal = 1; signal < NSIG; ++signal) ::sigaction(signal, &action, nullptr);
}

class ExitWatch;

// A child whose run fails: killed (its whole group when it leads one) and handed to the reaper.
void abandon(const asio::any_io_executor& executor, pid_t pid, std::shared_ptr<ExitWatch> watch,
             bool whole_group) noexcept;

// fork + execve, for children that must get SIGKILL when this process ends. The child only
// makes async-signal-safe calls; an exec failure comes back through a close-on-exec pipe.
Result<pid_t, Error> spawn_with_fork(const asio::any_io_executor& executor, const std::string& path, char* const* argv,
                                     char* const* envp, const Command& command, ChildStreams& streams) {
    auto report = make_pipe();
    if (!report) return err(report.error());
    pid_t parent = ::getpid();
    const bool list_descriptors = force_descriptor_listing.load(std::memory_order_relaxed);
    pid_t pid = ::fork();
    if (pid < 0) return err(last_error());
    if (pid == 0) {
        auto fail = [&](int code) {
            [[maybe_unused]] auto written = ::write(report->write.get(), &code, sizeof code);
            ::_exit(127);
        };
        if (command.die_with_parent) {
            if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) fail(errno);
            if (::getppid() != parent) ::_exit(127);
        }
        if (command.own_process_group && ::setpgid(0, 0) != 0) fail(errno);
        if (streams.in.get() >= 0 && ::dup2(streams.in.get(), 0) < 0) fail(errno);
        if (streams.out.get() >= 0 && ::dup2(streams.out.get(), 1) < 0) fail(errno);
        if (streams.err.get() >= 0 && ::dup2(streams.err.get(), 2) < 0) fail(errno);
        // Their sources are not needed any more: closed now, they leave room for the descriptor
        // that the listing opens even when this process is at its limit.
        for (const Fd* source : {&streams.in, &streams.out, &streams.err})
            if (source->get() > 2) ::close(source->get());
        if (int code = close_above_stderr_on_exec(list_descriptors)) fail(code);
        if (command.working_directory && ::chdir(command.working_directory->c_str()) != 0) fail(errno);
        set_default_signals();
        sigset_t empty_mask;
        sigemptyset(&empty_mask);
        ::sigprocmask(SIG_SETMASK, &empty_mask, nullptr);
        ::execve(path.c_str(), argv, envp);
        fail(errno);
    }
    report->write.reset();
    int code = 0;
    ssize_t got;
    do {
        got = ::read(report->read.get(), &code, sizeof code);
    } while (got < 0 && errno == EINTR);
    if (got == sizeof code) {
        abandon(executor, pid, nullptr, false);  // it is on its way out: collected when it has gone
        return err(Error{code, error_text(code)});
    }
    return pid;
}

// The C strings of argv and the environment end at the first NUL: a text holding one would
// reach the child cut short, so the command is refused instead.
bool holds_nul(const Command& command) {
    auto has = [](std::string_view text) { return text.find('\0') != std::string_view::npos; };
    if (has(command.program) || (command.working_directory && has(*command.working_directory))) return true;
    for (const auto& arg : command.args)
        if (has(arg)) return true;
    for (const auto& [name, value] : command.env)
        if (has(name) || has(value)) return true;
    return false;
}

Result<Started, Error> start(const asio::any_io_executor& executor, const Command& command) {
    if (holds_nul(command)) return err(Error{EINVAL, "argument holds a NUL byte"});
    auto path = resolve_program(command.program);
    if (!path) return err(path.error());
    auto streams = prepare_streams(command);
    if (!streams) return err(streams.error());

    std::vector<std::string> argv_texts;
    argv_texts.reserve(command.args.size() + 1);
    argv_texts.push_back(command.program);
    argv_texts.insert(argv_texts.end(), command.args.begin(), command.args.end());
    auto argv = as_pointers(argv_texts);
    auto env_texts = build_environment(command);
    auto envp = as_pointers(env_texts);

    auto pid = command.die_with_parent ? spawn_with_fork(executor, *path, argv.data(), envp.data(), command, *streams)
                                       : spawn_with_posix_spawn(*path, argv.data(), envp.data(), command, *streams);
    if (!pid) return err(pid.error());
    return Started{*pid, std::move(streams->parent_out), std::move(streams->parent_err)};
}

int open_pidfd(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

int exit_code_of(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }
int signal_of(int status) { return WIFSIGNALED(status) ? WTERMSIG(status) : 0; }

std::atomic<int> pending_false_wakes{0};
std::atomic<std::uint64_t> false_wakes_seen{0};

// Whether a test delivers this wait for a child's end a readiness of its own (tw/process_testing.hpp).
bool take_false_wake() {
    int pending = pending_false_wakes.load(std::memory_order_relaxed);
    while (pending > 0 && !pending_false_wakes.compare_exchange_weak(pending, pending - 1)) {
    }
    return pending > 0;
}

// One look at a child's end, without waiting (taken again when interrupted): its pid once it has ended,
// with its `status`; 0 while it runs; -1 when there is no status to be had.
pid_t look_for_end(pid_t pid, int& status) {
    pid_t got = 0;
    do {
        got = ::waitpid(pid, &status, WNOHANG);
    } while (got < 0 && errno == EINTR);
    return got;
}

// The end of one child, collected exactly once and never with a wait that blocks a thread.
//
// The pidfd's readiness is only a hint: the reactor may deliver one that belongs to no end of this
// child (its per-descriptor state is reused, and an event harvested for the descriptor that had it
// before can still be on its way). So every wake is checked without blocking, and the wait goes on
// while the child runs. And reaping a child makes its pidfd ready once more: the pidfd leaves the
// reactor before the child is reaped, so that event never reaches whatever the reactor hands that
// state to next.
class ExitWatch {
public:
    ExitWatch(const asio::any_io_executor& executor, pid_t pid) : pid_(pid) {
        int fd = open_pidfd(pid);
        if (fd < 0) return;
        try {
            pidfd_.emplace(executor, fd);
        } catch (...) {
            ::close(fd);  // not registered: the end is polled for instead
        }
    }

    pid_t pid() const { return pid_; }
    // Its end was collected, or there is none left to collect: either way its pid may be another's now.
    bool collected() const { return status_.has_value() || lost_; }

    // The child's wait status, once it has ended; nothing when its status cannot be had (the kernel
    // reaped it itself: a parent left SIGCHLD ignored). Throws when the awaiting operation is cancelled.
    asio::awaitable<std::optional<int>> wait() {
        while (!collected()) {
            if (!pidfd_ || !pidfd_->is_open()) {
                co_await poll();
                continue;
            }
            if (has_ended()) {
                collect_now();
                continue;
            }
            auto [error] = co_await wait_for_readiness();
            if (error == asio::error::operation_aborted) throw boost::system::system_error(error);
            if (error) forget_pidfd();  // cannot be watched any more: polled from now on
            else if (!has_ended()) false_wakes_seen.fetch_add(1, std::memory_order_relaxed);
        }
        co_return status_;
    }

private:
    static constexpr auto poll_interval = std::chrono::milliseconds(10);

    asio::awaitable<std::tuple<boost::system::error_code>> wait_for_readiness() {
        // A test may deliver readiness for a child that still runs, as the reactor can.
        if (take_false_wake()) {
            auto executor = co_await asio::this_coro::executor;
            co_await asio::post(executor, asio::use_awaitable);
            co_return std::tuple<boost::system::error_code>{};
        }
        co_return co_await pidfd_->async_wait(asio::posix::stream_descriptor::wait_read,
                                              tw::use_tuple);
    }

    // Whether the child has ended, leaving it to be collected.
    bool has_ended() const {
        siginfo_t info{};
        if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0)
            return errno != EINTR;  // nothing left to wait for (ECHILD): collect_now says so
        return info.si_pid != 0;
    }

    // Collects the status of a child known to have ended, or learns that there is none to collect.
    void collect_now() {
        forget_pidfd();
        int status = 0;
        const pid_t got = look_for_end(pid_, status);
        record(got, status);
    }

    // What one waitpid gave: the status, no status to be had (an error), or nothing yet (0).
    void record(pid_t got, int status) {
        if (got > 0) status_ = status;
        else if (got < 0) lost_ = true;
    }

    void forget_pidfd() {
        boost::system::error_code ignored;
        if (pidfd_) pidfd_->close(ignored);  // out of the epoll set, then closed
    }

    // Without a pidfd: one look, then a short sleep.
    asio::awaitable<void> poll() {
        int status = 0;
        pid_t got = ::waitpid(pid_, &status, WNOHANG);
        if (got != 0 && !(got < 0 && errno == EINTR)) {
            record(got, status);
            co_return;
        }
        asio::steady_timer timer(co_await asio::this_coro::executor, poll_interval);
        co_await timer.async_wait(tw::use_awaitable);
    }

    pid_t pid_;
    std::optional<asio::posix::stream_descriptor> pidfd_;
    std::optional<int> status_;
    bool lost_ = false;  // no status to be had
};

// Collects a child that was killed, waiting for it here: its end is near.
void collect_killed(pid_t pid) noexcept {
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
}

// The completion of a task that collects a child in the background. When the task is dropped before it
// ends (no memory to go on), a child that was killed is collected here, its end being near.
class CollectsIfDropped {
public:
    CollectsIfDropped(std::shared_ptr<ExitWatch> watch, bool killed) : watch_(std::move(watch)), killed_(killed) {}
    CollectsIfDropped(CollectsIfDropped&&) noexcept = default;
    CollectsIfDropped& operator=(CollectsIfDropped&&) = delete;
    ~CollectsIfDropped() {
        if (watch_ && killed_ && !watch_->collected()) collect_killed(watch_->pid());
    }
    void operator()(std::exception_ptr) { watch_.reset(); }

private:
    std::shared_ptr<ExitWatch> watch_;
    bool killed_;
};

// Collects a child that nobody waits for any more, whenever it ends. When the watch itself cannot start
// (no memory for it), a child that was killed is collected at once, its end being near; one that runs on
// is left unreaped rather than a loop thread blocked, and the answer is false.
bool reap_in_background(const asio::any_io_executor& executor, std::shared_ptr<ExitWatch> watch,
                        bool killed = false) noexcept {
    if (watch->collected()) return true;
    try {
        asio::co_spawn(
            executor,
            [watch]() -> asio::awaitable<void> {
                try {
                    co_await watch->wait();
                } catch (...) {
                }
            },
            CollectsIfDropped(watch, killed));
        return true;
    } catch (...) {
        // The task's completion, dropped with it, has collected a child that was killed.
    }
    return killed;
}

// Kills the child's whole group when it leads one (what it started may still hold its pipes), and the
// child itself unless it was collected already: its pid may belong to another process by now.
void kill_child(pid_t pid, bool collected, bool whole_group) {
    if (whole_group) ::kill(-pid, SIGKILL);
    if (!collected) ::kill(pid, SIGKILL);
}

// Hands a child that nobody waits for any more to the background reaper. Without the memory to watch
// it, a child that was killed is collected at once, its end being near.
void hand_to_reaper(const asio::any_io_executor& executor, pid_t pid, bool killed) noexcept {
    std::shared_ptr<ExitWatch> watch;
    try {
        watch = std::make_shared<ExitWatch>(executor, pid);
    } catch (...) {
        if (killed) collect_killed(pid);
        return;
    }
    reap_in_background(executor, std::move(watch), killed);
}

void abandon(const asio::any_io_executor& executor, pid_t pid, std::shared_ptr<ExitWatch> watch,
             bool whole_group) noexcept {
    kill_child(pid, watch && watch->collected(), whole_group);
    if (watch) reap_in_background(executor, std::move(watch), true);
    else hand_to_reaper(executor, pid, true);
}

// Test seam (tw/process_testing.hpp).
std::atomic<int> failing_after_spawn{-1};

// 0, or the error number with which the test makes that step fail.
int after_spawn_failure(testing::AfterSpawn step) {
    return failing_after_spawn.load(std::memory_order_relaxed) == static_cast<int>(step) ? ENOMEM : 0;
}

Result<Fd, Error> made_descriptor(int fd) {
    if (fd < 0) return err(last_error());
    return Fd(fd);
}

// Everything a run waits for, in one epoll set of its own: the child's end (its pidfd), its piped
// streams and its time limit. The loop's reactor watches only that set, and the run's one coroutine
// waits for it, then handles whatever is ready. So a run is one wait at a time: there is no task beside
// it that could be lost when memory runs out, or race it on another thread.
class RunWatch {
public:
    enum class Source : std::uint32_t { end, out, err, limit };

    // The set, registered with the loop's reactor, and the time limit: made before the child starts, so
    // that what fails here (descriptors, memory) starts no child.
    static Result<RunWatch, Error> prepare(const asio::any_io_executor& executor,
                                           std::optional<std::chrono::milliseconds> time_limit) {
        RunWatch watch;
        auto set = made_descriptor(::epoll_create1(EPOLL_CLOEXEC));
        if (!set) return err(set.error());
        if (time_limit) {
            auto limit = made_descriptor(::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC));
            if (!limit) return err(limit.error());
            watch.limit_ = std::move(*limit);
            if (auto failure = watch.arm_limit(*time_limit)) return err(*failure);
        }
        try {
            watch.set_.emplace(executor);
            watch.set_->assign(set->get());
            set->release();
        } catch (const std::exception&) {
            return err(os_error(ENOMEM));
        }
        if (watch.limit_.get() >= 0) {
            if (auto failure = watch.add(watch.limit_, Source::limit)) return err(*failure);
        }
        return watch;
    }

    // Watches the child that has just started: its end and its piped streams. On failure the child is
    // not watched, and the caller lets it go.
    std::optional<Error> watch_child(Started& started) {
        pid_ = started.pid;
        if (int code = after_spawn_failure(testing::AfterSpawn::exit_watch)) return os_error(code);
        auto end = made_descriptor(open_pidfd(pid_));
        if (end) {
            end_ = std::move(*end);
            if (auto failure = add(end_, Source::end)) return failure;
        } else if (end.error().code == ESRCH) {
            lost_ = true;  // gone already, reaped by the kernel (SIGCHLD left ignored): no status to be had
        } else {
            return end.error();
        }
        if (auto failure = add_stream(started.out, out_, Source::out, testing::AfterSpawn::output_stream))
            return failure;
        return add_stream(started.err, err_, Source::err, testing::AfterSpawn::error_stream);
    }

    bool collected() const { return status_.has_value() || lost_; }
    // The child has ended and both its streams are read to their end.
    bool finished() const { return collected() && out_.get() < 0 && err_.get() < 0; }
    const std::optional<int>& status() const { return status_; }

    // Waits until something in the set is ready. An error when the awaiting operation was cancelled
    // (operation_aborted), or the wait could not be made.
    asio::awaitable<std::tuple<boost::system::error_code>> wait() {
        if (take_false_wake()) {
            // A test wakes the run as a stale readiness of the reactor can, whether or not anything is ready.
            false_wake_pending_ = true;
            co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
            co_return std::tuple<boost::system::error_code>{};
        }
        co_return co_await set_->async_wait(asio::posix::stream_descriptor::wait_read, tw::use_tuple);
    }

    // What is ready now, each source once. The set's readiness as the reactor saw it may be stale, so this
    // may be nothing.
    std::span<const Source> ready() {
        std::array<epoll_event, 4> events{};
        int count = 0;
        do {
            count = ::epoll_wait(set_->native_handle(), events.data(), static_cast<int>(events.size()), 0);
        } while (count < 0 && errno == EINTR);
        ready_count_ = 0;
        bool end_told = std::exchange(false_wake_pending_, false) && end_.get() >= 0;
        if (end_told) ready_[ready_count_++] = Source::end;
        for (int i = 0; i < count; ++i) {
            auto source = static_cast<Source>(events[i].data.u32);
            if (source == Source::end && std::exchange(end_told, true)) continue;
            ready_[ready_count_++] = source;
        }
        return {ready_.data(), ready_count_};
    }

    // Collects the child's end if it has come (a wake may come while the child still runs).
    void collect_end() {
        if (end_.get() < 0) return;  // collected already
        int status = 0;
        const pid_t got = look_for_end(pid_, status);
        if (got == 0) {
            false_wakes_seen.fetch_add(1, std::memory_order_relaxed);
            return;
        }
        if (got > 0) status_ = status;
        else lost_ = true;  // no status to be had: the kernel reaped it itself (SIGCHLD left ignored)
        forget(end_);
    }

    // Reads what the stream holds now, a bounded amount so that one busy child cannot hold the loop; the
    // bytes are kept only when `keep`. At its end (or a broken stream: what was read is kept) the stream
    // leaves the set.
    void read_available(Source source, bool keep, std::string& text, std::span<char> buffer) {
        Fd& stream = source == Source::out ? out_ : err_;
        for (int reads = 0; reads < max_reads_per_wake && stream.get() >= 0; ++reads) {
            ssize_t got = ::read(stream.get(), buffer.data(), buffer.size());
            if (got > 0) {
                if (keep) text.append(buffer.data(), static_cast<std::size_t>(got));
            } else if (got < 0 && errno == EINTR) {
                continue;
            } else if (got < 0 && errno == EAGAIN) {
                return;
            } else {
                forget(stream);
            }
        }
    }

    // Lets go of a child that the run no longer waits for: killed first when `kill` (with its group when
    // it leads one), and handed to the background reaper.
    void let_go(const asio::any_io_executor& executor, bool kill, bool whole_group) noexcept {
        if (pid_ < 0) return;
        if (kill) kill_child(pid_, collected(), whole_group);
        if (!collected()) hand_to_reaper(executor, pid_, kill);
    }

private:
    static constexpr int max_reads_per_wake = 16;  // of 64 KiB each

    RunWatch() = default;

    std::optional<Error> arm_limit(std::chrono::milliseconds limit) {
        const auto whole = std::max<std::chrono::milliseconds>(limit, std::chrono::milliseconds(1));
        itimerspec when{};
        when.it_value.tv_sec = static_cast<time_t>(whole.count() / 1000);
        when.it_value.tv_nsec = static_cast<long>(whole.count() % 1000) * 1'000'000;
        if (::timerfd_settime(limit_.get(), 0, &when, nullptr) != 0) return last_error();
        return std::nullopt;
    }

    std::optional<Error> add(const Fd& fd, Source source) {
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.u32 = static_cast<std::uint32_t>(source);
        if (::epoll_ctl(set_->native_handle(), EPOLL_CTL_ADD, fd.get(), &event) != 0) return last_error();
        return std::nullopt;
    }

    std::optional<Error> add_stream(Fd& from, Fd& into, Source source, testing::AfterSpawn step) {
        if (from.get() < 0) return std::nullopt;
        into = std::move(from);
        if (int code = after_spawn_failure(step)) return os_error(code);
        const int flags = ::fcntl(into.get(), F_GETFL);
        if (flags < 0 || ::fcntl(into.get(), F_SETFL, flags | O_NONBLOCK) != 0) return last_error();
        return add(into, source);
    }

    // Out of the set first: a child being forked elsewhere may hold a copy of the descriptor for a while,
    // and the set would go on reporting it.
    void forget(Fd& fd) {
        ::epoll_ctl(set_->native_handle(), EPOLL_CTL_DEL, fd.get(), nullptr);
        fd.reset();
    }

    std::optional<asio::posix::stream_descriptor> set_;
    Fd limit_, end_, out_, err_;
    pid_t pid_ = -1;
    std::optional<int> status_;
    bool lost_ = false;
    bool false_wake_pending_ = false;
    std::array<Source, 4> ready_{};
    std::size_t ready_count_ = 0;
};

// The wait status, or the error of a child whose status cannot be had.
Result<int, Error> status_of(const std::optional<int>& status) {
    if (!status) return err(os_error(ECHILD));
    return *status;
}

}  // namespace

// g++ 12 pairs Asio's frame allocation (aligned_alloc) with the frame's operator delete (which frees
// with free) once it inlines the start of the watch's wait, and warns of a mismatch that is not there:
// GCC bug 109224 (-Wmismatched-new-delete false positive for coroutine frames).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
asio::awaitable<Result<Output, Error>> run(Command command, RunOptions options) {
    auto executor = co_await asio::this_coro::executor;
    auto watch = RunWatch::prepare(executor, options.time_limit);
    if (!watch) co_return err(std::move(watch).error());
    auto started = start(executor, command);
    if (!started) co_return err(started.error());
    const bool whole_group = command.own_process_group;
    if (auto failure = watch->watch_child(*started)) {
        watch->let_go(executor, true, whole_group);
        co_return err(std::move(*failure));
    }

    std::string out_text, err_text;
    std::array<char, 65536> buffer;
    boost::system::error_code failed;
    try {
        while (!watch->finished()) {
            std::tie(failed) = co_await watch->wait();
            if (failed) break;
            for (const auto& ready : watch->ready()) {
                switch (ready) {
                case RunWatch::Source::end:
                    watch->collect_end();
                    break;
                case RunWatch::Source::out:
                    watch->read_available(ready, command.out == Stream::capture, out_text, buffer);
                    break;
                case RunWatch::Source::err:
                    watch->read_available(ready, command.err == Stream::capture, err_text, buffer);
                    break;
                case RunWatch::Source::limit:
                    watch->let_go(executor, true, whole_group);
                    co_return err(Error{ETIMEDOUT, "timed out"});
                }
            }
        }
    } catch (...) {
        // No memory for the output, say: the run fails and its child is killed.
        watch->let_go(executor, true, whole_group);
        throw;
    }
    if (failed) {
        // Cancelled, or no memory to wait on: the child is still ours to reap. A failed run's child is
        // killed; a cancelled one only when asked.
        watch->let_go(executor, options.kill_on_cancel || failed != asio::error::operation_aborted, whole_group);
        throw boost::system::system_error(failed);
    }
    auto status = status_of(watch->status());
    if (!status) co_return err(std::move(status).error());
    co_return Output{exit_code_of(*status), signal_of(*status), std::move(out_text), std::move(err_text)};
}
#pragma GCC diagnostic pop

Result<Detached, Error> spawn_detached(const asio::any_io_executor& executor, const Command& command) {
    auto started = start(executor, command);
    if (!started) return err(started.error());
    // Reaped whenever it ends; without the memory to watch it, it is not left running unwatched.
    std::shared_ptr<ExitWatch> watch;
    try {
        watch = std::make_shared<ExitWatch>(executor, started->pid);
    } catch (...) {
    }
    if (!watch || !reap_in_background(executor, watch)) {
        abandon(executor, started->pid, std::move(watch), command.own_process_group);
        return err(os_error(ENOMEM));
    }
    return Detached{started->pid, started->err.release()};
}

namespace testing {

void fail_spawn_step(std::optional<SpawnStep> step, int code) {
    failing_code.store(code, std::memory_order_relaxed);
    failing_step.store(step ? static_cast<int>(*step) : -1, std::memory_order_relaxed);
}

void list_descriptors_after_fork(bool on) { force_descriptor_listing.store(on, std::memory_order_relaxed); }

void fail_after_spawn(std::optional<AfterSpawn> step) {
    failing_after_spawn.store(step ? static_cast<int>(*step) : -1, std::memory_order_relaxed);
}

void deliver_false_exit_wakes(int count) { pending_false_wakes.store(count, std::memory_order_relaxed); }

std::uint64_t false_exit_wakes_seen() { return false_wakes_seen.load(std::memory_order_relaxed); }

}  // namespace testing

}  // namespace tw::process
