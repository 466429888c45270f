// POST /api/upload: an app package or an archive holding an app bundle, stored in a private
// temporary folder as it arrives, unpacked, and installed (or opened) for the lease.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "server/router.hpp"
#include "state.hpp"

namespace tw::proxy::routes {

boost::asio::awaitable<http::HandlerResult> upload_handler(AppState state, http::Request& request);

// The text after the last "/" or "\" of a part's file name; "upload" when that is empty or absent.
std::string upload_base_name(const std::optional<std::string>& filename);

// The stored name in full Unicode lower case, the form whose end tells the kind of upload
// (".ipa", ".apk", ".tar.gz", ".tgz", ".zip").
std::string lower_stored_name(std::string_view stored_name);

// The first directory named "*.app" of a depth-first walk in listing order, an ".app" directory
// being taken without looking inside. Symbolic links are never followed, the walk stays below
// `root` and goes at most `max_app_search_depth` levels deep.
inline constexpr int max_app_search_depth = 32;
std::optional<std::filesystem::path> find_app_bundle(const std::filesystem::path& root);

// The text between the first "<string>" after the first "CFBundleIdentifier" and the next
// "</string>", trimmed; nothing when a piece is missing, the text is empty, or it does not look
// like a bundle identifier (letters, digits, "." and "-", starting with a letter or digit, at most
// 255 bytes).
std::optional<std::string> bundle_identifier_from_plist(std::string_view plist_text);

}  // namespace tw::proxy::routes
