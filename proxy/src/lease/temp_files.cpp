#include "lease/temp_files.hpp"
#include "tw/use_awaitable.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <exception>
#include <latch>
#include <optional>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "tw/process.hpp"
#include "tw/runtime.hpp"

namespace tw::proxy::lease {
namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

constexpr int blocking_threads = 2;

// Threads for blocking file-system work, each running its loop through run_io_thread, so that work
// that throws (finds no memory) ends only itself. A thread that cannot start leaves the others; with
// none at all the pool cannot be made, and the next use tries again.
class BlockingPool {
public:
    BlockingPool() {
        for (int i = 0; i < blocking_threads; ++i) {
            try {
                threads_.emplace_back([this] { tw::run_io_thread(context_); });
            } catch (...) {
                if (threads_.empty() && i + 1 == blocking_threads) {
                    kept_.reset();
                    throw;
                }
            }
        }
    }
    BlockingPool(const BlockingPool&) = delete;
    BlockingPool& operator=(const BlockingPool&) = delete;
    ~BlockingPool() {
        kept_.reset();
        context_.stop();
        for (auto& thread : threads_) thread.join();
    }

    asio::io_context::executor_type get_executor() { return context_.get_executor(); }
    int thread_count() const { return static_cast<int>(threads_.size()); }

private:
    asio::io_context context_{blocking_threads};
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> kept_{std::in_place,
                                                                                    context_.get_executor()};
    std::vector<std::thread> threads_;
};

// The pool for blocking file-system work, shared by every caller in the process.
BlockingPool& blocking_pool() {
    static BlockingPool pool;
    return pool;
}

// Empties the folder open at `folder` (and closes it): symbolic links are removed, never followed. Read
// with readdir rather than libstdc++'s directory iterators, which make their entries inside noexcept
// functions, so that an entry that finds no memory ended the program there.
void remove_contents(int folder) {
    DIR* directory = ::fdopendir(folder);
    if (!directory) {
        ::close(folder);
        return;
    }
    // Entries removed while the folder is read may hide others from that reading: read it again until a
    // reading removes nothing.
    for (bool removed = true; removed;) {
        removed = false;
        ::rewinddir(directory);
        while (const dirent* entry = ::readdir(directory)) {
            const std::string_view name = entry->d_name;
            if (name == "." || name == "..") continue;
            if (::unlinkat(::dirfd(directory), entry->d_name, 0) != 0) {
                if (errno != EISDIR) continue;
                int inner = ::openat(::dirfd(directory), entry->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
                if (inner >= 0) remove_contents(inner);
                if (::unlinkat(::dirfd(directory), entry->d_name, AT_REMOVEDIR) != 0) continue;
            }
            removed = true;
        }
    }
    ::closedir(directory);
}

// Removes a file or a whole folder; what cannot be removed stays.
void remove_tree(const fs::path& path) {
    if (::unlink(path.c_str()) == 0 || errno != EISDIR) return;
    int folder = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (folder >= 0) remove_contents(folder);
    ::rmdir(path.c_str());
}

// Closes the descriptor when the read ends, however it ends.
struct FdCloser {
    int fd;
    ~FdCloser() { ::close(fd); }
};

// Reads a regular file to its end. Whatever else stands at the path (a FIFO, a device, a folder) is a
// failure, found without waiting: the open does not block (a FIFO without a writer would wait there for
// ever) and the kind is checked on the opened descriptor, so nothing can be swapped in between.
std::optional<std::string> read_file_now(const fs::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    FdCloser closer{fd};
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
    // A regular file after all: plain blocking reads from here on.
    if (int flags = ::fcntl(fd, F_GETFL); flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) < 0) return std::nullopt;
    std::string data;
    if (info.st_size > 0) data.reserve(static_cast<std::size_t>(info.st_size));
    char chunk[64 * 1024];
    while (true) {
        ssize_t got = ::read(fd, chunk, sizeof chunk);
        if (got == 0) return data;
        if (got < 0) {
            if (errno == EINTR) continue;
            return std::nullopt;
        }
        data.append(chunk, static_cast<std::size_t>(got));
    }
}

// Runs `work` on the pool and completes on the caller's executor, with the exception `work` ended by if
// any. One post there and one back: the pool's threads pass nothing among themselves (a coroutine
// started on the pool would post its own steps there and wake its other thread for each).
template <class Token>
auto async_on_pool(std::function<void()> work, Token&& token) {
    return asio::async_initiate<Token, void(std::exception_ptr)>(
        [](auto handler, std::function<void()> work) {
            auto caller = asio::get_associated_executor(handler);
            auto back = asio::prefer(caller, asio::execution::outstanding_work.tracked);
            asio::post(blocking_pool().get_executor(), [handler = std::move(handler), work = std::move(work), back]() mutable {
                std::exception_ptr failure;
                try {
                    work();
                } catch (...) {
                    failure = std::current_exception();
                }
                asio::post(back, [handler = std::move(handler), failure]() mutable { std::move(handler)(failure); });
            });
        },
        token, std::move(work));
}

bool write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t written = ::write(fd, data.data(), data.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data.remove_prefix(static_cast<std::size_t>(written));
    }
    return true;
}

}  // namespace

fs::path temp_dir() {
    const char* value = std::getenv("TMPDIR");
    if (value && *value) return fs::path(value);
    return fs::path("/tmp");
}

Result<Unit, std::string> make_private_dir(const fs::path& path) {
    std::error_code error;
    if (path.has_parent_path()) fs::create_directories(path.parent_path(), error);
    if (error) return err(error.message());
    if (::mkdir(path.c_str(), 0700) == 0) return Unit{};
    int code = errno;
    if (code == EEXIST && fs::is_directory(path, error)) return Unit{};
    return err(process::error_text(code));
}

asio::awaitable<void> remove_quietly(fs::path path) {
    std::function<void()> work = [path = std::move(path)] { remove_tree(path); };
    co_await async_on_pool(std::move(work), tw::use_awaitable);
}

void remove_quietly_in_background(fs::path path) {
    asio::post(blocking_pool().get_executor(), [path = std::move(path)] { remove_tree(path); });
}

asio::awaitable<std::optional<std::string>> read_whole_file(fs::path path) {
    std::optional<std::string> content;
    try {
        std::function<void()> work = [&content, path = std::move(path)] { content = read_file_now(path); };
        co_await async_on_pool(std::move(work), tw::use_awaitable);
    } catch (...) {
        content.reset();  // out of memory, or the pool could not run the read: a read that failed
    }
    co_return content;
}

void wait_for_blocking_pool() {
    // One piece of work per thread, each waiting for all the others: once they all run at the same
    // time, every thread has finished what it was given before.
    const int threads = blocking_pool().thread_count();
    auto all_running = std::make_shared<std::latch>(threads + 1);
    for (int i = 0; i < threads; ++i) asio::post(blocking_pool().get_executor(), [all_running] { all_running->arrive_and_wait(); });
    all_running->arrive_and_wait();
}

asio::awaitable<void> run_blocking(std::function<void()> work) {
    co_await async_on_pool(std::move(work), tw::use_awaitable);
}

asio::awaitable<Result<Unit, std::string>> make_private_dir_blocking(fs::path path) {
    auto made = std::make_shared<Result<Unit, std::string>>(Unit{});
    // Named first: g++ 12 destroys a lambda temporary inside a co_await expression twice.
    std::function<void()> work = [made, path = std::move(path)] { *made = make_private_dir(path); };
    co_await run_blocking(std::move(work));
    co_return std::move(*made);
}

struct PooledFile::State {
    int fd = -1;
    std::string taken;   // the piece being written (only the pool touches it meanwhile)
    bool failed = false;
    ~State() {
        if (fd >= 0) ::close(fd);
    }
};

asio::awaitable<std::optional<PooledFile>> PooledFile::create(fs::path path) {
    auto state = std::make_shared<State>();
    std::function<void()> open_file = [state, path = std::move(path)] {
        state->fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    };
    co_await run_blocking(std::move(open_file));
    if (state->fd < 0) co_return std::nullopt;
    co_return PooledFile(std::move(state));
}

void PooledFile::take(std::string& piece) {
    state_->taken.clear();
    state_->taken.swap(piece);
}

asio::awaitable<bool> PooledFile::write_taken() {
    if (!state_->failed && !state_->taken.empty()) {
        std::function<void()> write_out = [state = state_] {
            state->failed = !write_all(state->fd, state->taken);
        };
        co_await run_blocking(std::move(write_out));
    }
    co_return !state_->failed;
}

RemoveOnExit::~RemoveOnExit() {
    if (!done_) remove_quietly_in_background(std::move(path_));
}

asio::awaitable<void> RemoveOnExit::remove_now() {
    done_ = true;
    co_await remove_quietly(path_);
}

}  // namespace tw::proxy::lease
