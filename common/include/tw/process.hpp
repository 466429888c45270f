// Child processes: start a program directly (never through a shell), capture its output,
// wait for its exit. Every child that this module starts is reaped, also when the caller
// stops waiting for it.
//
// A child gets standard input, output and error and no other descriptor of this process: every
// one above standard error is closed in the child before the program runs, whether or not it was
// marked close-on-exec. Sockets (Asio opens them without the mark) and descriptors that another
// thread opens meanwhile stay here, so a helper that outlives its command (a device tool's session
// daemon) never holds the listening port or a client's connection.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "tw/result.hpp"

namespace tw::process {

// What a child's standard output or error is connected to: a pipe whose bytes the run keeps
// (capture), a pipe that the run reads to its end and whose bytes it drops as they arrive (drain),
// /dev/null (discard), or this process's own stream (inherit). A drained stream ends the run as a
// captured one does, only when the child and everything that holds the pipe have closed it.
enum class Stream { capture, drain, discard, inherit };

struct Command {
    std::string program;                                      // looked up on PATH unless it holds a '/'
    std::vector<std::string> args;                            // without the program name
    std::vector<std::pair<std::string, std::string>> env;     // set on top of the inherited environment
    std::optional<std::string> working_directory;             // default: the caller's
    Stream out = Stream::capture;
    Stream err = Stream::capture;
    bool stdin_null = true;           // standard input from /dev/null, so no prompt can ever hang a run
    bool own_process_group = false;   // the child leads a new process group; kills reach the whole group
    bool die_with_parent = false;     // the child gets SIGKILL when this process ends
};

// Why a child could not be started or waited for.
struct Error {
    int code = 0;              // errno value; ETIMEDOUT for a run over its time limit
    std::string message;       // the operating system's text for it

    bool not_found() const;    // the program is not on the search path
    std::string display() const;  // the text and the code: "Permission denied (os error 13)"
};

struct Output {
    int exit_code = -1;        // -1 when the child was ended by a signal
    int term_signal = 0;
    std::string out;           // empty unless captured
    std::string err;

    bool success() const { return exit_code == 0; }
};

struct RunOptions {
    // Past this the child (its whole group when it has one) is killed and the run fails with ETIMEDOUT.
    std::optional<std::chrono::milliseconds> time_limit;
    // When the awaiting operation is cancelled: kill the child (its group) before handing it to the
    // reaper. Otherwise the child runs on by itself and is reaped when it ends.
    bool kill_on_cancel = false;
};

// Starts the command, reads both piped streams (captured or drained) concurrently to their end and
// waits for the exit.
boost::asio::awaitable<Result<Output, Error>> run(Command command, RunOptions options = {});

// A child that runs on its own (the tunnel program). Its captured standard error is a file
// descriptor that the owner reads; the child is reaped in the background when it exits.
struct Detached {
    int pid = -1;
    int err_fd = -1;   // -1 unless standard error was captured; owned by the caller
};

Result<Detached, Error> spawn_detached(const boost::asio::any_io_executor& executor, const Command& command);

// Text of an errno value.
std::string error_text(int code);

}  // namespace tw::process
