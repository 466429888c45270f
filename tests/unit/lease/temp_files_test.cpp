// The proxy's own temporary files: the reader gives a regular file's bytes, and for anything else at
// the path a failure at once, never a wait; the removal takes a whole tree and follows no link.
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

// Removal takes what it is given, a file or a whole tree (deep, wide, with links), and nothing that a
// link inside it points to.
TEST(TempFileRemoval, TakesTheWholeTreeAndFollowsNoLink) {
    char pattern[] = "/tmp/tw-removal-test-XXXXXX";
    const fs::path root = ::mkdtemp(pattern);
    const fs::path outside = root / "outside";
    fs::create_directories(outside / "kept");
    std::ofstream(outside / "kept" / "file") << "kept";

    const fs::path tree = root / "tree";
    fs::path deep = tree;
    for (int level = 0; level < 40; ++level) deep /= "d";
    fs::create_directories(deep);
    std::ofstream(deep / "bottom") << "x";
    for (int i = 0; i < 3000; ++i) std::ofstream(tree / ("file-" + std::to_string(i))).flush();
    fs::create_directory_symlink(outside, tree / "link-to-folder");
    fs::create_symlink(outside / "kept" / "file", deep / "link-to-file");
    ASSERT_EQ(::mkfifo((tree / "fifo").c_str(), 0600), 0);
    const fs::path single = root / "single";
    std::ofstream(single) << "x";

    for (const fs::path& path : {tree, single, root / "missing"}) {
        SCOPED_TRACE(path.string());
        run_to_end(remove_quietly(path));
        EXPECT_FALSE(fs::exists(fs::symlink_status(path)));
    }
    std::string kept;
    std::ifstream(outside / "kept" / "file") >> kept;
    EXPECT_EQ(kept, "kept");
    fs::remove_all(root);
}

}  // namespace
}  // namespace tw::proxy::lease
