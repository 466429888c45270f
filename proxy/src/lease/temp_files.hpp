// The proxy's temporary files and directories: where they live, how they are made private,
// and their quiet removal (failures are ignored and not logged) on the pool for blocking work.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "tw/result.hpp"

namespace tw::proxy::lease {

// The system's temporary directory: TMPDIR when set and not empty, else /tmp. Not checked.
std::filesystem::path temp_dir();

// Creates the directory and any missing parents; the directory itself gets mode 0700.
// An existing directory counts as success. The error is the operating system's text.
Result<Unit, std::string> make_private_dir(const std::filesystem::path& path);

// Deletes a directory tree (or a file) on the blocking pool and waits for it; never fails.
boost::asio::awaitable<void> remove_quietly(std::filesystem::path path);

// The same without waiting: the deletion runs on the blocking pool by itself.
void remove_quietly_in_background(std::filesystem::path path);

// The whole content of a regular file, read on the blocking pool; nothing when it cannot be read.
// Anything else at the path (a FIFO, a device, a folder) is a failure at once, never a wait, and so
// is an exception on the way (the reader itself throws nothing).
boost::asio::awaitable<std::optional<std::string>> read_whole_file(std::filesystem::path path);

// Runs `work` on the blocking pool and waits for it. What `work` touches must be its own (captured by
// value or shared): a request abandoned meanwhile does not stop it.
boost::asio::awaitable<void> run_blocking(std::function<void()> work);

// Blocks until the pool has finished every piece of work handed to it before the call (tests: a runtime
// that awaits the pool's results must not be destroyed while a result may still be on its way to it).
void wait_for_blocking_pool();

// make_private_dir on the blocking pool.
boost::asio::awaitable<Result<Unit, std::string>> make_private_dir_blocking(std::filesystem::path path);

// A new private file (mode 0600, never through a symbolic link) written on the blocking pool, a piece
// at a time, so that the next piece can be gathered while one is written. The file is closed when the
// last owner lets go of it.
class PooledFile {
public:
    // Creates or truncates the file; nothing when it cannot be opened.
    static boost::asio::awaitable<std::optional<PooledFile>> create(std::filesystem::path path);

    // Takes `piece` to be written and leaves an empty buffer in its place (the one written before).
    void take(std::string& piece);
    // Writes what was taken last. False on a write error, then and ever after.
    boost::asio::awaitable<bool> write_taken();

    // Each piece costs a hand-over to the pool and one back (about two futex calls): 2 MiB pieces keep an
    // upload at about one per MB, and two of them are all an upload holds.
    static constexpr std::size_t piece_size = 2 * 1024 * 1024;

private:
    struct State;
    explicit PooledFile(std::shared_ptr<State> state) : state_(std::move(state)) {}
    std::shared_ptr<State> state_;
};

// Removes the path (quietly, on the blocking pool) when it goes out of scope, unless disarmed.
// Covers every way out of a request: errors, early returns and abandonment.
class RemoveOnExit {
public:
    explicit RemoveOnExit(std::filesystem::path path) : path_(std::move(path)) {}
    RemoveOnExit(const RemoveOnExit&) = delete;
    RemoveOnExit& operator=(const RemoveOnExit&) = delete;
    ~RemoveOnExit();
    // Removes now and waits; the guard then holds nothing.
    boost::asio::awaitable<void> remove_now();
    // Leaves the path to another guard; this one then holds nothing.
    void hand_over() { done_ = true; }
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
    bool done_ = false;
};

}  // namespace tw::proxy::lease
