#include "routes/upload.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <functional>
#include <memory>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "daemon/client.hpp"
#include "lease/manager.hpp"
#include "lease/temp_files.hpp"
#include "routes/lease.hpp"
#include "server/multipart.hpp"
#include "server/outlive.hpp"
#include "tw/log.hpp"
#include "tw/process.hpp"
#include "tw/text.hpp"
#include "tw/unicode.hpp"
#include "tw/uuid.hpp"

namespace tw::proxy::routes {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view log_target = "tw_proxy::routes::upload";

bool looks_like_bundle_identifier(std::string_view id) {
    if (id.empty() || id.size() > 255) return false;
    auto alnum = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); };
    if (!alnum(id.front())) return false;
    return std::all_of(id.begin(), id.end(), [&](char c) { return alnum(c) || c == '.' || c == '-'; });
}

// Takes the part "file" from the body; the parts before it are skipped unread.
boost::asio::awaitable<Result<multipart::PartHeaders, ApiError>> find_file_part(multipart::Reader& reader) {
    while (true) {
        auto part = co_await reader.next_part();
        if (!part) co_return err(ApiError::bad_request("multipart error: " + part.error()));
        if (!*part) co_return err(ApiError::bad_request("missing 'file' field in multipart body"));
        if ((*part)->name != "file") continue;
        // A NUL byte would cut the stored name short wherever it is used as a path.
        if ((*part)->filename && (*part)->filename->find('\0') != std::string::npos)
            co_return err(ApiError::bad_request("multipart error: " + std::string(multipart::parse_error_text)));
        co_return std::move(**part);
    }
}

// Reads the current part into `piece` until it holds a whole piece or the part ends; false at its end.
boost::asio::awaitable<Result<bool, ApiError>> gather_piece(multipart::Reader& reader, std::string& piece,
                                                           std::uint64_t& total, std::uint64_t limit) {
    while (piece.size() < lease::PooledFile::piece_size) {
        auto chunk = co_await reader.next_chunk();
        if (!chunk) co_return err(ApiError::bad_request("failed to read file: " + chunk.error()));
        if (chunk->empty()) co_return false;
        total += chunk->size();
        if (total > limit) co_return err(ApiError::payload_too_large());
        piece.append(*chunk);
    }
    co_return true;
}

// Writes the current part to `path` as it arrives, refusing more than `limit` bytes. One piece is
// written on the blocking pool while the next one is read.
boost::asio::awaitable<Result<Unit, ApiError>> store_part(multipart::Reader& reader, const fs::path& path,
                                                          std::uint64_t limit) {
    using namespace boost::asio::experimental::awaitable_operators;
    auto file = co_await lease::PooledFile::create(path);
    if (!file) co_return err(ApiError::internal("failed to write temp file"));
    std::string piece;
    std::uint64_t total = 0;
    auto first = co_await gather_piece(reader, piece, total, limit);
    if (!first) co_return err(std::move(first).error());
    bool more = *first;
    while (more) {
        file->take(piece);
        auto writing = file->write_taken();
        auto gathering = gather_piece(reader, piece, total, limit);
        auto [written, next] = co_await (std::move(writing) && std::move(gathering));
        if (!written) co_return err(ApiError::internal("failed to write temp file"));
        if (!next) co_return err(std::move(next).error());
        more = *next;
    }
    file->take(piece);
    if (!co_await file->write_taken()) co_return err(ApiError::internal("failed to write temp file"));
    co_return Unit{};
}

struct Extractor {
    std::string program;
    std::vector<std::string> args;
    std::string start_failure;   // followed by the operating system's text
    std::string exit_failure;
};

std::optional<Extractor> extractor_for(const std::string& lower_name, const fs::path& stored, const fs::path& into) {
    if (lower_name.ends_with(".tar.gz") || lower_name.ends_with(".tgz"))
        return Extractor{"tar", {"-xzf", stored.native(), "-C", into.native()}, "tar extraction failed: ",
                         "failed to extract .tar.gz archive"};
    if (lower_name.ends_with(".zip"))
        return Extractor{"unzip", {"-q", "-o", stored.native(), "-d", into.native()}, "unzip failed: ",
                         "failed to extract .zip archive"};
    return std::nullopt;
}

// Runs tar or unzip; their output goes where the proxy's own goes. GNU tar and Info-ZIP unzip
// strip leading "/" and refuse ".." members by default; no option that changes that is given.
boost::asio::awaitable<Result<Unit, ApiError>> extract(Extractor extractor) {
    process::Command command;
    command.program = extractor.program;
    command.args = std::move(extractor.args);
    command.out = process::Stream::inherit;
    command.err = process::Stream::inherit;
    auto finished = co_await process::run(std::move(command));
    if (!finished) co_return err(ApiError::internal(extractor.start_failure + finished.error().message));
    if (!finished->success()) co_return err(ApiError::bad_request(extractor.exit_failure));
    co_return Unit{};
}

struct CloseDirectory {
    void operator()(DIR* directory) const { ::closedir(directory); }
};

// Read with opendir and readdir: libstdc++'s directory_iterator makes its entries inside a noexcept
// function, so an entry that finds no memory ends the program there.
std::optional<fs::path> search_app_bundle(const fs::path& dir, int depth_left) {
    std::unique_ptr<DIR, CloseDirectory> directory(::opendir(dir.c_str()));
    if (!directory) return std::nullopt;
    while (const dirent* entry = ::readdir(directory.get())) {
        const std::string_view name = entry->d_name;
        if (name == "." || name == "..") continue;
        struct stat status {};
        if (::fstatat(::dirfd(directory.get()), entry->d_name, &status, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (!S_ISDIR(status.st_mode)) continue;  // links are never followed
        fs::path path = dir / name;
        if (lossy_utf8(name).ends_with(".app")) return path;
        if (depth_left > 1)
            if (auto found = search_app_bundle(path, depth_left - 1)) return found;
    }
    return std::nullopt;
}

bool is_inside(const fs::path& path, const fs::path& root) {
    std::error_code error;
    fs::path real = fs::canonical(path, error);
    if (error) return false;
    fs::path real_root = fs::canonical(root, error);
    if (error) return false;
    auto [root_end, ignored] = std::mismatch(real_root.begin(), real_root.end(), real.begin(), real.end());
    return root_end == real_root.end();
}

// The bundle identifier of the Info.plist in the install path, if it has a usable one.
boost::asio::awaitable<std::optional<std::string>> read_bundle_identifier(const fs::path& install_path) {
    fs::path plist = install_path / "Info.plist";
    std::error_code error;
    if (!fs::is_regular_file(fs::symlink_status(plist, error))) co_return std::nullopt;
    auto text = co_await lease::read_whole_file(plist);
    if (!text || !is_valid_utf8(*text)) co_return std::nullopt;
    co_return bundle_identifier_from_plist(*text);
}

}  // namespace

std::string lower_stored_name(std::string_view stored_name) { return unicode::to_lower(stored_name); }

std::string upload_base_name(const std::optional<std::string>& filename) {
    if (!filename) return "upload";
    std::string_view name = *filename;
    if (auto slash = name.rfind('/'); slash != std::string_view::npos) name.remove_prefix(slash + 1);
    if (auto backslash = name.rfind('\\'); backslash != std::string_view::npos) name.remove_prefix(backslash + 1);
    return name.empty() ? "upload" : std::string(name);
}

std::optional<fs::path> find_app_bundle(const fs::path& root) {
    auto found = search_app_bundle(root, max_app_search_depth);
    if (!found || !is_inside(*found, root)) return std::nullopt;
    return found;
}

std::optional<std::string> bundle_identifier_from_plist(std::string_view text) {
    auto key = text.find("CFBundleIdentifier");
    if (key == std::string_view::npos) return std::nullopt;
    auto open = text.find("<string>", key);
    if (open == std::string_view::npos) return std::nullopt;
    open += std::string_view("<string>").size();
    auto close = text.find("</string>", open);
    if (close == std::string_view::npos) return std::nullopt;
    std::string_view id = trim_unicode_space(text.substr(open, close - open));
    if (!looks_like_bundle_identifier(id)) return std::nullopt;
    return std::string(id);
}

// find_app_bundle on the blocking pool.
boost::asio::awaitable<std::optional<fs::path>> find_app_bundle_blocking(fs::path root) {
    auto found = std::make_shared<std::optional<fs::path>>();
    std::function<void()> search = [found, root = std::move(root)] { *found = find_app_bundle(root); };
    co_await lease::run_blocking(std::move(search));
    co_return std::move(*found);
}

// g++ 12 pairs Asio's frame allocation (aligned_alloc) with the frame's operator delete (which frees
// with free) once it inlines the start of the two coroutines below, and warns of a mismatch that is
// not there: GCC bug 109224 (-Wmismatched-new-delete false positive for coroutine frames).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

// Unpacks the stored file when it is an archive and installs the app it holds.
boost::asio::awaitable<http::HandlerResult> install_upload(const fs::path& upload_dir, const std::string& stored_name,
                                                           const lease::Lease& lease) {
    fs::path stored = upload_dir / stored_name;
    std::string lower_name = lower_stored_name(stored_name);
    fs::path install_path = stored;
    if (!lower_name.ends_with(".ipa") && !lower_name.ends_with(".apk")) {
        fs::path extract_dir = upload_dir / "extracted";
        auto made = co_await lease::make_private_dir_blocking(extract_dir);
        if (!made) co_return err(ApiError::internal("failed to create extract dir: " + made.error()));
        if (auto extractor = extractor_for(lower_name, stored, extract_dir)) {
            auto extracted = co_await extract(std::move(*extractor));
            if (!extracted) co_return err(std::move(extracted).error());
            auto bundle = co_await find_app_bundle_blocking(extract_dir);
            if (!bundle) co_return err(ApiError::bad_request("no .app bundle found in archive"));
            install_path = *bundle;
        }
    }

    log::info(log_target, "installing uploaded app",
              {{"install_path", lossy_utf8(install_path.native())}, {"filename", stored_name}});
    if (!is_valid_utf8(install_path.native())) co_return err(ApiError::internal("invalid install path"));
    std::string install_text = install_path.native();

    auto bundle_id = co_await read_bundle_identifier(install_path);
    std::string command;
    std::vector<std::string> args;
    nlohmann::json flags = nlohmann::json::object();
    if (bundle_id) {
        log::info(log_target, "installing with bundle ID", {{"bundle_id", *bundle_id}});
        command = "install";
        args = {*bundle_id, install_text};
    } else {
        log::info(log_target, "no bundle ID found, using open to install");
        command = "open";
        args = {install_text};
        flags["platform"] = lower_name.ends_with(".apk") ? "android" : "ios";
    }
    auto run = daemon::run_tool_cli(std::move(command), std::move(args), std::move(flags), lease.state_dir,
                                    lease.session);
    auto answer = co_await std::move(run);
    if (!answer) co_return err(std::move(answer).error());

    nlohmann::json reply = nlohmann::json::object();  // not null made one by []: see json.hpp
    reply["ok"] = true;
    reply["result"] = std::move(*answer);
    co_return json_reply(reply);
}

// install_upload, then the removal of the upload folder, whatever the answer is.
boost::asio::awaitable<http::HandlerResult> install_then_clean_up(fs::path upload_dir, std::string stored_name,
                                                                  lease::Lease lease) {
    lease::RemoveOnExit cleanup(upload_dir);
    auto reply = co_await install_upload(upload_dir, stored_name, lease);
    co_await cleanup.remove_now();  // gone before the answer leaves
    co_return reply;
}

boost::asio::awaitable<http::HandlerResult> upload_handler(AppState state, http::Request& request) {
    auto content_type = request.header("content-type");
    auto boundary = content_type ? multipart::boundary_from_content_type(*content_type) : std::nullopt;
    if (!boundary) co_return http::Response::text(400, std::string(multipart::invalid_boundary_text));

    auto lease_id = extract_lease_id(request);
    if (!lease_id) co_return err(std::move(lease_id).error());
    auto lease = co_await state.lease_manager->validate(std::move(*lease_id));
    if (!lease) co_return err(std::move(lease).error());

    multipart::Reader reader(request.body, std::move(*boundary));
    auto part = co_await find_file_part(reader);
    if (!part) co_return err(std::move(part).error());
    std::string stored_name = new_uuid_v4() + "-" + upload_base_name(part->filename);

    fs::path upload_dir = lease::temp_dir() / ("tw-upload-" + new_uuid_v4());
    auto made = co_await lease::make_private_dir_blocking(upload_dir);
    if (!made) co_return err(ApiError::internal("failed to create temp dir: " + made.error()));

    {
        lease::RemoveOnExit cleanup(upload_dir);  // also covers a request that is dropped
        auto received = co_await store_part(reader, upload_dir / stored_name, state.config->max_upload_bytes);
        if (!received) {
            co_await cleanup.remove_now();  // gone before the answer leaves
            co_return err(std::move(received).error());
        }
        cleanup.hand_over();
    }
    // A request dropped from here on leaves tar, unzip or the tool running by itself: the folder is
    // removed once they have ended.
    co_return co_await http::finish_even_if_dropped(
        install_then_clean_up(std::move(upload_dir), std::move(stored_name), std::move(*lease)));
}
#pragma GCC diagnostic pop

}  // namespace tw::proxy::routes
