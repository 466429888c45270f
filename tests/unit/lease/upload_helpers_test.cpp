/*
 * Checks the pure helpers of the upload and command routes: how a client-given file name is cut to
 * its base and lower-cased, how a bundle identifier is pulled from plist text, how an unpacked
 * folder is searched for an app bundle, and the exact allow-list of commands.
 */
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "routes/command.hpp"
#include "routes/upload.hpp"

namespace tw::proxy::routes {
namespace {

namespace fs = std::filesystem;

// Both slash kinds count as separators, whichever comes last. A missing, empty or separator-ended
// name falls back to upload, while .. is kept as it is.
TEST(UploadNames, BaseNameIsTheTextAfterTheLastSlashOrBackslash) {
    const std::pair<std::optional<std::string>, std::string> cases[] = {
        {"C:\\Users\\me\\App.IPA", "App.IPA"}, {"dir/sub\\x.zip", "x.zip"}, {"dir\\sub/x.zip", "x.zip"},
        {std::nullopt, "upload"},             {"", "upload"},              {"dir/", "upload"},
        {"dir\\", "upload"},                   {"..", ".."},                {"plain.apk", "plain.apk"},
    };
    for (const auto& [filename, base] : cases) EXPECT_EQ(upload_base_name(filename), base) << filename.value_or("(none)");
}

TEST(UploadNames, KindIsReadFromTheFullyLowerCasedName) {
    const std::pair<std::string, std::string> cases[] = {
        {"App.IPA", "app.ipa"},
        {"GAME.AP\u212A", "game.apk"},         // KELVIN SIGN lower-cases to k
        {"ÄPFEL.TGZ", "äpfel.tgz"},
        {"\u0130.ZIP", "i\u0307.zip"},        // one character becomes two
        {"\xff.Zip", "\uFFFD.zip"},            // invalid bytes do not stop the mapping
    };
    for (const auto& [stored, lower] : cases) EXPECT_EQ(lower_stored_name(stored), lower) << stored;
}

// The first <string> after the CFBundleIdentifier text is used, even when that text sits in a
// comment or other elements come between. The trimmed value must be 1 to 255 characters of
// letters, digits, dots and dashes, not starting with a dash. An unclosed string gives nothing.
TEST(UploadPlist, BundleIdentifierIsTakenOnlyWhenItLooksLikeOne) {
    const std::pair<std::string, std::optional<std::string>> cases[] = {
        {"<key>CFBundleIdentifier</key> \n<string>  com.example.app\t</string>", "com.example.app"},
        {"<key>CFBundleIdentifier</key><other/><string>a-b.c9</string>", "a-b.c9"},
        {"<!-- CFBundleIdentifier --><string>com.comment</string>", "com.comment"},
        {"<key>CFBundleIdentifier</key><string>   </string>", std::nullopt},
        {"<key>CFBundleIdentifier</key><string>evil; rm -rf /</string>", std::nullopt},
        {"<key>CFBundleIdentifier</key><string>-starts.with.dash</string>", std::nullopt},
        {"<key>CFBundleIdentifier</key><string>" + std::string(256, 'a') + "</string>", std::nullopt},
        {"<key>CFBundleIdentifier</key><string>" + std::string(255, 'a') + "</string>", std::string(255, 'a')},
        {"<key>CFBundleIdentifier</key><string>com.open", std::nullopt},
        {"<string>com.before</string><key>CFBundleName</key>", std::nullopt},
    };
    for (const auto& [text, id] : cases) EXPECT_EQ(bundle_identifier_from_plist(text), id) << text.substr(0, 60);
}

TEST(UploadAppSearch, FirstBundleWithoutFollowingLinksOrLeavingTheFolder) {
    char pattern[] = "/tmp/app-search-XXXXXX";
    fs::path root = ::mkdtemp(pattern);
    auto make = [&](const fs::path& relative) { fs::create_directories(root / relative); };
    make("x/Inner.app/Nested.app");
    std::ofstream(root / "File.app") << "not a directory";
    make("y/Wrong.APP");
    fs::create_directory_symlink("/", root / "Root.app");
    fs::create_directory_symlink(".", root / "loop");
    fs::create_directory_symlink("..", root / "up");
    // The outer Inner.app is found, not Nested.app inside it. File.app is a file, Wrong.APP
    // differs in case, and Root.app, loop and up are directory links; none of these counts.
    EXPECT_EQ(find_app_bundle(root), root / "x/Inner.app");

    fs::remove_all(root / "x");
    EXPECT_EQ(find_app_bundle(root), std::nullopt) << "links, files and other letter cases are not bundles";

    fs::path deep = root;
    // max_app_search_depth + 2 levels of d put Deep.app past the bound, so the walk stops before
    // reaching it.
    for (int i = 0; i < max_app_search_depth + 2; ++i) deep /= "d";
    fs::create_directories(deep / "Deep.app");
    EXPECT_EQ(find_app_bundle(root), std::nullopt) << "the walk has a depth bound";
    fs::remove_all(root);
}

TEST(CommandAllowList, ExactWordsOnly) {
    // Pins the list at 46 entries, so adding or removing a command must change this count.
    EXPECT_EQ(allowed_commands.size(), 46u);
    for (auto word : {"boot", "keyboard", "trigger-app-event", "scrollintoview", "ensure-simulator"})
        EXPECT_TRUE(is_allowed_command(word)) << word;
    for (auto word : {"Boot", "boot ", "", "rm", "bo", "install\n"}) EXPECT_FALSE(is_allowed_command(word)) << word;
}

}  // namespace
}  // namespace tw::proxy::routes
