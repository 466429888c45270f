// The reader of the proxy's own temporary files: a regular file's bytes, and for anything else at the
// path a failure at once, never a wait.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "lease/temp_files.hpp"
#include "run_coro.hpp"

namespace tw::proxy::lease {
namespace {

namespace fs = std::filesystem;
using tw::test::run_to_end;

TEST(TempFileReader, TakesRegularFilesOnlyAndNeverWaits) {
    char pattern[] = "/tmp/tw-reader-test-XXXXXX";
    const fs::path root = ::mkdtemp(pattern);
    const std::string bytes("\x89PNG\r\n\x1a\n\0tail", 13);
    std::ofstream(root / "image.png", std::ios::binary) << bytes;
    std::ofstream(root / "empty.png", std::ios::binary).flush();
    fs::create_symlink(root / "image.png", root / "link.png");
    fs::create_directory(root / "folder.png");
    ASSERT_EQ(::mkfifo((root / "fifo.png").c_str(), 0600), 0);   // nobody ever writes into it

    struct Case {
        fs::path path;
        std::optional<std::string> content;
    };
    const Case cases[] = {
        {root / "image.png", bytes},
        {root / "empty.png", std::string()},
        {root / "link.png", bytes},
        {root / "missing.png", std::nullopt},
        {root / "folder.png", std::nullopt},
        {root / "fifo.png", std::nullopt},
        {"/dev/zero", std::nullopt},   // a device that never ends
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path.string());
        EXPECT_EQ(run_to_end(read_whole_file(c.path)), c.content);
    }
    fs::remove_all(root);
}

}  // namespace
}  // namespace tw::proxy::lease
