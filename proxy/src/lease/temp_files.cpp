#include "lease/temp_files.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <system_error>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "tw/process.hpp"

namespace tw::proxy::lease {
namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

// The pool for blocking file-system work, shared by every caller in the process.
asio::thread_pool& blocking_pool() {
    static asio::thread_pool pool(2);
    return pool;
}

void remove_tree(const fs::path& path) {
    std::error_code ignored;
    fs::remove_all(path, ignored);
}

std::optional<std::string> read_file_now(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return std::nullopt;
    return data;
}

// Coroutine bodies for the pool; their arguments live in their own frames.
asio::awaitable<void> remove_tree_task(fs::path path) {
    remove_tree(path);
    co_return;
}

asio::awaitable<std::optional<std::string>> read_file_task(fs::path path) { co_return read_file_now(path); }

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
    auto task = remove_tree_task(std::move(path));
    co_await asio::co_spawn(blocking_pool(), std::move(task), asio::use_awaitable);
}

void remove_quietly_in_background(fs::path path) {
    asio::post(blocking_pool(), [path = std::move(path)] { remove_tree(path); });
}

asio::awaitable<std::optional<std::string>> read_whole_file(fs::path path) {
    auto task = read_file_task(std::move(path));
    auto content = co_await asio::co_spawn(blocking_pool(), std::move(task), asio::use_awaitable);
    co_return content;
}

RemoveOnExit::~RemoveOnExit() {
    if (!done_) remove_quietly_in_background(std::move(path_));
}

asio::awaitable<void> RemoveOnExit::remove_now() {
    done_ = true;
    co_await remove_quietly(path_);
}

}  // namespace tw::proxy::lease
