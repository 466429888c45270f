/*
 * Drives an MCP server through its standard streams. McpProcess spawns the binary named by
 * TW_MCP_BIN, with a pipe or socket pair each for stdin and stdout and a file, pipe or socket for
 * stderr, then hands the test's two ends to an McpLines. McpLines writes lines to the server and
 * splits what it writes back at line feeds, keeping a partial line between calls. handshake()
 * performs the initialize exchange, and tool_call and cancel_call build further lines to send.
 * Destroying the process object kills and reaps a child that still runs and removes the stderr
 * file.
 */
#include "mcp_lines.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <thread>

// The test's own environment, under which start() lays the variables it is given.
extern char** environ;

namespace tw::test {

std::string mcp_binary() {
    const char* value = std::getenv("TW_MCP_BIN");
    if (!value) throw std::runtime_error("TW_MCP_BIN is not set (run the tests through ctest)");
    return value;
}

// O_CLOEXEC keeps these ends out of the child except where posix_spawn duplicates them onto 0, 1
// or 2, since dup2 clears the flag on the copy.
Pipe make_pipe() {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) throw std::runtime_error("pipe2");
    return {ends[0], ends[1]};
}

Pipe make_socket_pair() {
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) throw std::runtime_error("socketpair");
    return {ends[0], ends[1]};
}

// Polls with a zero timeout, so it returns at once with what is buffered; it also stops at the end
// of the stream.
std::string read_available(int fd) {
    std::string held;
    char piece[65536];
    pollfd ready{fd, POLLIN, 0};
    while (::poll(&ready, 1, 0) == 1 && (ready.revents & POLLIN)) {
        ssize_t n = ::read(fd, piece, sizeof piece);
        if (n <= 0) break;
        held.append(piece, static_cast<std::size_t>(n));
    }
    return held;
}

McpLines::McpLines(int to_server, int from_server) : to_server_(to_server), from_server_(from_server) {}

// Closing the input first lets the server see the end of its input.
McpLines::~McpLines() {
    close_input();
    if (from_server_ >= 0) ::close(from_server_);
}

void McpLines::send(const std::string& line) { send_part(line + "\n"); }

// An interrupted write is retried; any other failure throws. So does writing after close_input,
// since to_server_ is then -1.
void McpLines::send_part(std::string_view bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        ssize_t n = ::write(to_server_, bytes.data() + sent, bytes.size() - sent);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) throw std::runtime_error("writing to the server failed");
        sent += static_cast<std::size_t>(n);
    }
}

void McpLines::close_input() {
    if (to_server_ >= 0) ::close(to_server_);
    // Setting -1 makes the destructor's second call do nothing.
    to_server_ = -1;
}

// Returns a buffered line first, without reading; otherwise it reads until a line feed arrives or
// the deadline passes, and the feed is dropped. On a time-out, the end of output or a read error,
// nothing is returned and the unfinished bytes stay in buffer_ for the next call.
std::optional<std::string> McpLines::next(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // The search starts at scanned_: with 70000 bytes already searched, a new chunk is
        // searched only from offset 70000.
        if (auto feed = buffer_.find('\n', scanned_); feed != std::string::npos) {
            std::string line = buffer_.substr(0, feed);
            buffer_.erase(0, feed + 1);
            scanned_ = 0;
            return line;
        }
        scanned_ = buffer_.size();  // a long line is searched for its end once, not again with each piece
        // The time left is recomputed on each pass, so interrupted polls and repeated reads do not
        // stretch the overall timeout.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::nullopt;
        pollfd ready{from_server_, POLLIN, 0};
        int polled = ::poll(&ready, 1, static_cast<int>(left.count()));
        if (polled < 0 && errno == EINTR) continue;
        if (polled <= 0) return std::nullopt;
        char chunk[65536];
        ssize_t got = ::read(from_server_, chunk, sizeof chunk);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return std::nullopt;
        buffer_.append(chunk, static_cast<std::size_t>(got));
    }
}

std::string McpLines::read_slowly(std::size_t piece, std::chrono::milliseconds pause,
                                  std::chrono::milliseconds patience) {
    // Starts with whatever next() had buffered, so no byte is lost between the two. The buffer is
    // emptied because every later byte goes into the returned text.
    std::string text = std::move(buffer_);
    buffer_.clear();
    scanned_ = 0;
    // Each read takes at most `piece` bytes: with piece 16, a 100-byte line needs at least 7
    // reads, each followed by `pause`.
    std::vector<char> chunk(piece);
    for (;;) {
        pollfd ready{from_server_, POLLIN, 0};
        // The patience timeout restarts for each read, so it bounds one silence, not the whole
        // read.
        int polled = ::poll(&ready, 1, static_cast<int>(patience.count()));
        if (polled < 0 && errno == EINTR) continue;
        if (polled <= 0) return text;
        ssize_t got = ::read(from_server_, chunk.data(), chunk.size());
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return text;
        text.append(chunk.data(), static_cast<std::size_t>(got));
        std::this_thread::sleep_for(pause);
    }
}

// Throws when the first line back is missing or lacks the id "init". The initialized notification
// goes out only after that answer.
void McpLines::handshake() {
    send(R"({"jsonrpc":"2.0","id":"init","method":"initialize","params":{"protocolVersion":"2025-06-18",)"
         R"("capabilities":{},"clientInfo":{"name":"test","version":"0"}}})");
    auto answer = next();
    if (!answer || answer->find(R"("id":"init")") == std::string::npos) throw std::runtime_error("no initialize answer");
    send(R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
}

namespace {

// Fills a pipe or socket as a reader that takes nothing leaves it. The descriptor stays as it is
// (blocking): a pipe is written through a non-blocking description of its own.
void fill(int fd, bool socket) {
    const int filling = socket ? fd : ::open(("/proc/self/fd/" + std::to_string(fd)).c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (filling < 0) throw std::runtime_error("cannot fill the output");
    const std::string filler(4096, '-');
    // A refused write halves the size, from 4096 through 2048 down to 1 and then 0, so the loop
    // ends only once even a single byte no longer fits.
    for (std::size_t piece = filler.size(); piece > 0;) {
        const ssize_t n = socket ? ::send(filling, filler.data(), piece, MSG_DONTWAIT) : ::write(filling, filler.data(), piece);
        if (n <= 0) piece /= 2;
    }
    if (!socket) ::close(filling);
}

}  // namespace

// Stderr is set up first, so an unread pipe or socket can be filled before the child exists. The
// child gets the merged environment and the binary's path as its only argument.
std::unique_ptr<McpProcess> McpProcess::start(const Env& env, const StdStreams& streams) {
    auto process = std::unique_ptr<McpProcess>(new McpProcess());
    Pipe unread;
    if (streams.error_output == ErrorOutput::file) {
        // mkstemp only makes a unique name here: the descriptor is closed, and the child reopens
        // the path as descriptor 2 with O_TRUNC.
        char pattern[] = "/tmp/tw-test-mcp-stderr-XXXXXX";
        int err_fd = ::mkstemp(pattern);
        if (err_fd < 0) throw std::runtime_error("mkstemp");
        ::close(err_fd);
        process->err_path_ = pattern;
    } else {
        // err_reader_ keeps the read end open, so the child's writes land in the pipe or socket
        // rather than finding no reader.
        unread = streams.error_output == ErrorOutput::unread_pipe ? make_pipe() : make_socket_pair();
        process->err_reader_ = unread.read;
        if (streams.error_output_full) fill(unread.write, streams.error_output == ErrorOutput::unread_socket);
    }

    std::map<std::string, std::string> variables;
    for (char** entry = environ; *entry; ++entry) {
        std::string text(*entry);
        auto equals = text.find('=');
        if (equals != std::string::npos) variables[text.substr(0, equals)] = text.substr(equals + 1);
    }
    // Variables passed in replace those of the same name from the test's environment, and the map
    // sorts the result by name.
    for (const auto& [name, value] : env) variables[name] = value;
    std::vector<std::string> texts;
    for (const auto& [name, value] : variables) texts.push_back(name + "=" + value);
    std::vector<char*> envp;
    // texts must outlive the spawn, since envp points into its strings.
    for (auto& text : texts) envp.push_back(text.data());
    envp.push_back(nullptr);

    const std::string program = mcp_binary();
    std::vector<char*> argv{const_cast<char*>(program.c_str()), nullptr};
    Pipe input = streams.sockets ? make_socket_pair() : make_pipe();
    Pipe output = streams.sockets ? make_socket_pair() : make_pipe();
    // The capacity belongs to the pipe, so setting it through the read end also bounds the child's
    // writes through output.write.
    if (streams.output_pipe_size && ::fcntl(output.read, F_SETPIPE_SZ, streams.output_pipe_size) < 0) {
        throw std::runtime_error("F_SETPIPE_SZ");
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, input.read, 0);
    posix_spawn_file_actions_adddup2(&actions, output.write, 1);
    if (unread.write >= 0) {
        posix_spawn_file_actions_adddup2(&actions, unread.write, 2);
    } else {
        posix_spawn_file_actions_addopen(&actions, 2, process->err_path_.c_str(), O_WRONLY | O_TRUNC, 0600);
    }
    int status = ::posix_spawn(&process->pid_, program.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    // The parent closes its copy of the child's stderr end; only err_reader_ stays.
    if (unread.write >= 0) ::close(unread.write);
    // Shared ends stay open in the test as the very open file descriptions the child uses;
    // otherwise only the child holds them after this.
    if (streams.shared) {
        process->shared_input_ = input.read;
        process->shared_output_ = output.write;
    } else {
        ::close(input.read);
        ::close(output.write);
    }
    // The child's ends are already closed or kept above, so on failure only the test's two ends
    // are left to close.
    if (status != 0) {
        ::close(input.write);
        ::close(output.read);
        throw std::runtime_error("cannot start " + program);
    }
    process->lines_ = std::make_unique<McpLines>(input.write, output.read);
    return process;
}

McpProcess::~McpProcess() {
    // lines_ goes first, which closes the child's stdin and the test's end of its stdout before
    // any kill.
    lines_.reset();
    // A child already reaped by wait_exit is left alone. One that still runs, or has exited but
    // was not waited for, gets SIGKILL and is reaped.
    if (pid_ > 0 && !status_) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    if (!err_path_.empty()) ::unlink(err_path_.c_str());
    for (int fd : {shared_input_, shared_output_, err_reader_}) {
        if (fd >= 0) ::close(fd);
    }
}

std::string McpProcess::stderr_text() const {
    // Reading the unread pipe or socket consumes its bytes, so a second call returns only what
    // came after the first.
    if (err_reader_ >= 0) return read_available(err_reader_);
    std::ifstream in(err_path_, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Checks every 5 ms without blocking. The status is cached, so later calls return it without
// waiting.
std::optional<int> McpProcess::wait_exit(std::chrono::milliseconds timeout) {
    if (status_) return status_;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        int raw = 0;
        pid_t done = ::waitpid(pid_, &raw, WNOHANG);
        if (done == pid_) {
            // A signal maps to 128 plus its number: SIGKILL, 9, gives 137.
            status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
            return status_;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return std::nullopt;
}

// Finds the line that starts with the field and a colon; atol skips the whitespace and stops at
// the unit, so "VmRSS:  1234 kB" gives 1234.
long McpProcess::status_number(const std::string& field) const {
    std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind(field + ":", 0) == 0) return std::atol(line.c_str() + field.size() + 1);
    }
    return 0;
}

int McpProcess::thread_count() const { return static_cast<int>(status_number("Threads")); }

long McpProcess::resident_kib() const { return status_number("VmRSS"); }

// id_json goes in as JSON text, so a string id must come quoted, as "\"7\"", while "7" gives a
// number id. Empty arguments_json leaves out the arguments member.
std::string tool_call(const std::string& id_json, const std::string& tool, const std::string& arguments_json) {
    std::string line = R"({"jsonrpc":"2.0","id":)" + id_json + R"(,"method":"tools/call","params":{"name":")" + tool + "\"";
    if (!arguments_json.empty()) line += R"(,"arguments":)" + arguments_json;
    return line + "}}";
}

std::string cancel_call(const std::string& id_json) {
    return R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":)" + id_json +
           R"(,"reason":"test"}})";
}

}  // namespace tw::test
