// ProxyClient on libcurl.
#include "tw/client/proxy_client.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <stdexcept>

#include <curl/curl.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "transfer_loop.hpp"
#include "tw/client/client_testing.hpp"
#include "tw/client/off_loop.hpp"
#include "tw/json.hpp"
#include "tw/text.hpp"

namespace tw::client {

namespace asio = boost::asio;

namespace {

constexpr std::string_view builder_error = "builder error";

ClientError make_error(std::string message) {
    return ClientError{std::move(message), 0, {}};
}

// JSON as the client writes it: compact, keys in byte order, UTF-8 unescaped.
std::string compact(const Json& value) { return tw::json::write(value); }

bool is_scheme_char(char c, bool first) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
    if (first) return false;
    return (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

// The scheme of an absolute URL ("http"), or nothing when the text has none.
std::optional<std::string_view> url_scheme(std::string_view url) {
    for (std::size_t i = 0; i < url.size(); ++i) {
        if (url[i] == ':') {
            if (i == 0) return std::nullopt;
            return url.substr(0, i);
        }
        if (!is_scheme_char(url[i], i == 0)) return std::nullopt;
    }
    return std::nullopt;
}

// Checks that the request URL is an absolute http or https URL with a host.
std::optional<ClientError> check_url(const std::string& url) {
    auto scheme = url_scheme(url);
    if (!scheme) return make_error(std::string(builder_error));
    if (!tw::iequals_ascii(*scheme, "http") && !tw::iequals_ascii(*scheme, "https")) {
        return make_error(std::string(builder_error) + " for url (" + url + ")");
    }
    CURLU* handle = curl_url();
    if (!handle) return make_error(std::string(builder_error));
    bool ok = curl_url_set(handle, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK;
    if (ok) {
        char* host = nullptr;
        ok = curl_url_get(handle, CURLUPART_HOST, &host, 0) == CURLUE_OK && host && *host;
        curl_free(host);
    }
    curl_url_cleanup(handle);
    if (!ok) return make_error(std::string(builder_error));
    return std::nullopt;
}

std::string os_error_text(int error_number) {
    char buffer[256];
    const char* text = strerror_r(error_number, buffer, sizeof buffer);
    return std::string(text) + " (os error " + std::to_string(error_number) + ")";
}

constexpr std::string_view cancelled_text = "request cancelled";

ClientError not_a_regular_file(const std::string& path) { return make_error(path + " is not a regular file"); }

struct OpenFile {
    int fd = -1;
    std::size_t size = 0;  // as the file system tells it when opened
};

// Opens the file to upload without waiting on anything (a FIFO's writer, a device) and keeps it only
// when it is a regular file: a folder gives the system's "Is a directory (os error 21)"; a FIFO, a
// device or a socket is refused by its path, since reading it may never end, or give nothing.
ClientResult<OpenFile> open_regular_file(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        const int error_number = errno;
        // A socket cannot be opened at all (ENXIO).
        struct stat info {};
        if (error_number == ENXIO && ::stat(path.c_str(), &info) == 0 && S_ISSOCK(info.st_mode)) {
            return tw::err(not_a_regular_file(path));
        }
        return tw::err(make_error(os_error_text(error_number)));
    }
    struct stat info {};
    std::optional<ClientError> refusal;
    if (::fstat(fd, &info) != 0) refusal = make_error(os_error_text(errno));
    else if (S_ISDIR(info.st_mode)) refusal = make_error(os_error_text(EISDIR));
    else if (!S_ISREG(info.st_mode)) refusal = not_a_regular_file(path);
    if (refusal) {
        ::close(fd);
        return tw::err(std::move(*refusal));
    }
    return OpenFile{fd, static_cast<std::size_t>(std::max<off_t>(info.st_size, 0))};
}

// Reads a whole regular file into memory, piece by piece until its end, stopping at the next piece
// once `cancelled` holds.
ClientResult<std::string> read_whole_file(const std::string& path, const std::atomic<bool>& cancelled) {
    auto file = open_regular_file(path);
    if (!file) return tw::err(std::move(file).error());
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{file->fd};
    std::string data;
    // One allocation: the bytes then arrive without the string growing again.
    data.reserve(file->size);
    char buffer[1 << 16];
    for (;;) {
        if (cancelled.load()) return tw::err(make_error(std::string(cancelled_text)));
        ssize_t n = ::read(file->fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            return tw::err(make_error(os_error_text(errno)));
        }
        if (n == 0) break;
        data.append(buffer, static_cast<std::size_t>(n));
    }
    return data;
}

struct Exchange {
    std::string body;
    bool headers_done = false;  // the final reply's header block has been read
    long last_status = 0;
    CURL* easy = nullptr;       // the transfer's handle, for what its headers announced
};

// What a libcurl callback gives back: `callback`'s answer, or `abort` when it throws. No exception
// may pass through libcurl; the transfer then ends as a failed read or write.
template <class Answer, class Callback>
Answer or_abort(Answer abort, Callback&& callback) noexcept {
    try {
        return callback();
    } catch (...) {
        return abort;
    }
}

// Room that a body takes as it arrives: twice what it had, and no more than its headers announce while
// it keeps within that. The first piece takes the announced length up to `first_room`, so a reply that
// announces far more than it sends costs little, and a large one is copied a few times, not once per
// piece.
constexpr std::size_t first_room = std::size_t{4} << 20;

void make_room(Exchange& exchange, std::size_t more) {
    std::string& body = exchange.body;
    const std::size_t needed = body.size() + more;
    if (needed <= body.capacity()) return;
    curl_off_t announced = -1;
    const bool bounded = curl_easy_getinfo(exchange.easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced) == CURLE_OK &&
                         announced > 0 && static_cast<std::size_t>(announced) >= needed;
    std::size_t room = body.empty() ? (bounded ? first_room : needed) : 2 * body.capacity();
    if (bounded) room = std::min(room, static_cast<std::size_t>(announced));
    body.reserve(std::max(room, needed));
}

// A body that cannot be held (no memory for it) fails its transfer, and so its call.
std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    return or_abort<std::size_t>(CURL_WRITEFUNC_ERROR, [&] {
        auto* exchange = static_cast<Exchange*>(user);
        make_room(*exchange, size * count);
        exchange->body.append(data, size * count);
        return size * count;
    });
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
    return or_abort<std::size_t>(0, [&] {
        auto* exchange = static_cast<Exchange*>(user);
        std::string_view line(data, size * count);
        if (line.rfind("HTTP/", 0) == 0) {
            auto space = line.find(' ');
            if (space != std::string_view::npos) {
                exchange->last_status = std::atol(std::string(line.substr(space + 1, 3)).c_str());
            }
        } else if (line == "\r\n" || line == "\n") {
            if (exchange->last_status >= 200) exchange->headers_done = true;
        }
        return size * count;
    });
}

enum class Method { get, post, del };

// A request body. Not an aggregate: g++ 12 mis-copies an aggregate passed as a temporary to a
// coroutine's by-value parameter (the copy keeps pointers into the temporary).
struct Body {
    enum class Kind { none, empty, json, file };
    Body() = default;
    Body(Kind kind, std::string data, std::string file_name = {})
        : kind(kind), data(std::move(data)), file_name(std::move(file_name)) {}

    Kind kind = Kind::none;
    std::string data;        // JSON text or the file's bytes
    std::string file_name;   // for the multipart part
};

struct RawReply {
    long status = 0;
    std::string body;
    bool body_failed = false;  // the reply's head arrived but its body could not be read whole; `body` is empty
};

// Gives curl the bytes of an upload held in memory, so that they are not copied again for sending.
// Seeking lets curl rewind the body when it has to send it once more.
struct MemorySource {
    std::string_view bytes;
    std::size_t offset = 0;

    static std::size_t read(char* buffer, std::size_t size, std::size_t count, void* user) {
        return or_abort<std::size_t>(CURL_READFUNC_ABORT, [&] {
            auto& source = *static_cast<MemorySource*>(user);
            const std::size_t n = std::min(size * count, source.bytes.size() - source.offset);
            std::memcpy(buffer, source.bytes.data() + source.offset, n);
            source.offset += n;
            return n;
        });
    }

    static int seek(void* user, curl_off_t offset, int origin) {
        return or_abort<int>(CURL_SEEKFUNC_FAIL, [&] {
            auto& source = *static_cast<MemorySource*>(user);
            curl_off_t base = 0;
            if (origin == SEEK_CUR) base = static_cast<curl_off_t>(source.offset);
            else if (origin == SEEK_END) base = static_cast<curl_off_t>(source.bytes.size());
            else if (origin != SEEK_SET) return CURL_SEEKFUNC_CANTSEEK;
            const curl_off_t target = base + offset;
            if (target < 0 || target > static_cast<curl_off_t>(source.bytes.size())) return CURL_SEEKFUNC_FAIL;
            source.offset = static_cast<std::size_t>(target);
            return CURL_SEEKFUNC_OK;
        });
    }
};

// One request's libcurl state; the easy handle is cleaned up with it.
struct EasyRequest {
    CURL* handle = curl_easy_init();
    curl_slist* headers = nullptr;
    curl_mime* mime = nullptr;
    MemorySource upload;
    Exchange exchange;

    EasyRequest() = default;
    EasyRequest(const EasyRequest&) = delete;
    EasyRequest& operator=(const EasyRequest&) = delete;
    ~EasyRequest() {
        curl_easy_cleanup(handle);  // before the lists it may still point at
        curl_mime_free(mime);
        curl_slist_free_all(headers);
    }

    void add_header(const std::string& line) { headers = curl_slist_append(headers, line.c_str()); }
};

// The exchange of `perform` when a transport stands in for the network.
ClientResult<RawReply> answer_in_process(const Transport& transport, Method method, const std::string& url,
                                         const Headers& headers, const Body& body) {
    static constexpr std::string_view method_names[] = {"GET", "POST", "DELETE"};
    auto reply = transport(OutgoingRequest{method_names[static_cast<int>(method)], url, headers, body.data});
    if (!reply) return tw::err(std::move(reply).error());
    return RawReply{reply->status, std::move(reply->body)};
}

// ---- the certificates servers are verified against ----

struct StoreRelease {
    void operator()(X509_STORE* store) const { X509_STORE_free(store); }
};
using TrustStore = std::unique_ptr<X509_STORE, StoreRelease>;

// A certificate store holding the PEM certificates of `pem`, flagged as curl flags the store it builds
// itself; nothing when the store cannot be made.
TrustStore parse_trust_store(std::string_view pem) {
    TrustStore store(X509_STORE_new());
    BIO* input = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    if (!store || !input) {
        BIO_free(input);
        return nullptr;
    }
    while (X509* certificate = PEM_read_bio_X509(input, nullptr, nullptr, nullptr)) {
        X509_STORE_add_cert(store.get(), certificate);
        X509_free(certificate);
    }
    BIO_free(input);
    ERR_clear_error();  // the end of the text reads as a failed PEM read
    X509_STORE_set_flags(store.get(), X509_V_FLAG_TRUSTED_FIRST | X509_V_FLAG_PARTIAL_CHAIN);
    return store;
}

// The built-in roots, parsed once for the whole process: every TLS connection shares this one store,
// so a connection carries no copy of the roots and parses nothing.
X509_STORE* builtin_trust_store() {
    static X509_STORE* const store = parse_trust_store(builtin_root_certificates()).release();
    return store;
}

// The store of roots that tests trust in place of the built-in ones, parsed once per text and kept for
// the process's life (tests use a handful).
X509_STORE* test_trust_store(const std::string& roots) {
    static std::mutex mutex;
    static std::map<std::string, TrustStore, std::less<>> stores;
    std::lock_guard lock(mutex);
    auto& store = stores[roots];
    if (!store) store = parse_trust_store(roots);
    return store.get();
}

// curl's hook on each new TLS context, for a server and for a proxy reached over TLS alike: the
// context takes the shared store (a reference of its own) in place of the empty one curl gave it.
CURLcode use_trust_store(CURL*, void* context, void* store) {
    SSL_CTX_set1_cert_store(static_cast<SSL_CTX*>(context), static_cast<X509_STORE*>(store));
    return CURLE_OK;
}

// Servers, and a proxy reached over TLS, are verified against `store` alone: no certificate file or
// folder of the system is read, and no CA text is handed to curl (it would copy it into every
// connection). The store must outlive the transfer; each context holds a reference of its own.
// Connections are matched for reuse without regard to the store: the program uses the built-in store
// only, and a test's own roots are the only ones on its io_context.
void trust_only(CURL* handle, X509_STORE* store) {
    if (!store || curl_easy_setopt(handle, CURLOPT_SSL_CTX_FUNCTION, &use_trust_store) != CURLE_OK ||
        curl_easy_setopt(handle, CURLOPT_SSL_CTX_DATA, store) != CURLE_OK) {
        throw std::runtime_error("failed to build HTTP client");
    }
    for (CURLoption system_store : {CURLOPT_CAINFO, CURLOPT_CAPATH, CURLOPT_PROXY_CAINFO, CURLOPT_PROXY_CAPATH}) {
        curl_easy_setopt(handle, system_store, static_cast<const char*>(nullptr));
    }
}

// Sets up the easy handle for one request: URL, method, headers, body and the reply's sinks.
void prepare(EasyRequest& request, const HttpSettings& settings, Method method, const std::string& url,
             const Headers& headers, const Body& body) {
    CURL* handle = request.handle;
    for (const auto& [name, value] : headers) {
        // "name;" is libcurl's way to send a header with an empty value.
        request.add_header(value.empty() ? name + ";" : name + ": " + value);
    }
    if (body.kind == Body::Kind::json) request.add_header("content-type: application/json");
    // No "Expect: 100-continue" round trip and no default form content type.
    request.add_header("Expect:");
    if (body.kind == Body::Kind::empty) request.add_header("Content-Type:");

    curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
    curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(handle, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
    curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT, settings.connect_timeout_secs);
    curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 2L);
    trust_only(handle, settings.test_roots.empty() ? builtin_trust_store() : test_trust_store(settings.test_roots));
    // A proxy's answer to CONNECT is not the server's reply: its head never counts as the reply's.
    curl_easy_setopt(handle, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, on_body);
    request.exchange.easy = handle;
    curl_easy_setopt(handle, CURLOPT_WRITEDATA, &request.exchange);
    curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(handle, CURLOPT_HEADERDATA, &request.exchange);
    if (settings.fresh_connections) {
        curl_easy_setopt(handle, CURLOPT_FRESH_CONNECT, 1L);
        curl_easy_setopt(handle, CURLOPT_FORBID_REUSE, 1L);
    }

    // libcurl reads the lower-case http_proxy only; the upper-case form is honoured here as well.
    // NO_PROXY still applies to a proxy set this way.
    if (auto scheme = url_scheme(url); scheme && tw::iequals_ascii(*scheme, "http") && !std::getenv("http_proxy")) {
        if (const char* upper = std::getenv("HTTP_PROXY"); upper && *upper) curl_easy_setopt(handle, CURLOPT_PROXY, upper);
    }

    switch (method) {
        case Method::get: curl_easy_setopt(handle, CURLOPT_HTTPGET, 1L); break;
        case Method::del: curl_easy_setopt(handle, CURLOPT_CUSTOMREQUEST, "DELETE"); break;
        case Method::post:
            if (body.kind == Body::Kind::file) {
                request.mime = curl_mime_init(handle);
                curl_mimepart* part = curl_mime_addpart(request.mime);
                curl_mime_name(part, "file");
                curl_mime_filename(part, body.file_name.c_str());
                curl_mime_type(part, "application/octet-stream");
                request.upload.bytes = body.data;
                curl_mime_data_cb(part, static_cast<curl_off_t>(body.data.size()), &MemorySource::read,
                                  &MemorySource::seek, nullptr, &request.upload);
                curl_easy_setopt(handle, CURLOPT_MIMEPOST, request.mime);
                curl_easy_setopt(handle, CURLOPT_UPLOAD_BUFFERSIZE, 1L << 20);
            } else {
                curl_easy_setopt(handle, CURLOPT_POST, 1L);
                curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.data.size()));
                curl_easy_setopt(handle, CURLOPT_POSTFIELDS, body.data.c_str());
            }
            break;
    }
    curl_easy_setopt(handle, CURLOPT_HTTPHEADER, request.headers);
}

// Sends one request and reads the whole reply. The arguments are the coroutine's own copies.
Pending<RawReply> perform(HttpSettings settings, Method method, std::string url, Headers headers, Body body) {
    if (auto problem = check_url(url)) co_return tw::err(std::move(*problem));
    if (settings.transport) co_return answer_in_process(settings.transport, method, url, headers, body);

    EasyRequest request;
    if (!request.handle) throw std::runtime_error("failed to build HTTP client");
    prepare(request, settings, method, url, headers, body);
    const CURLcode code = co_await run_transfer(
        request.handle, settings.fresh_connections ? ConnectionUse::own : ConnectionUse::pooled);
    if (code == CURLE_ABORTED_BY_CALLBACK) co_return tw::err(make_error(std::string(cancelled_text)));
    if (code != CURLE_OK && !request.exchange.headers_done) {
        co_return tw::err(make_error("error sending request for url (" + url + ")"));
    }
    RawReply reply;
    curl_easy_getinfo(request.handle, CURLINFO_RESPONSE_CODE, &reply.status);
    if (code == CURLE_OK) reply.body = std::move(request.exchange.body);
    else reply.body_failed = true;
    co_return reply;
}

constexpr std::string_view body_error_text = "request or response body error";
constexpr std::string_view undecodable_body_text = "error decoding response body";

// The proxy's error code word from its error body {"ok":false,"error":{"code":...}}.
std::string proxy_code_of(const Json& body) {
    if (!body.is_object()) return {};
    auto error = body.find("error");
    if (error == body.end() || !error->is_object()) return {};
    auto code = error->find("code");
    if (code == error->end() || !code->is_string()) return {};
    return code->get<std::string>();
}

// Steps 4 to 7 of the JSON operations: decode first, then judge the status.
ClientResult<Json> decode_json_reply(ClientResult<RawReply> raw, std::string_view operation) {
    if (!raw) return tw::err(std::move(raw).error());
    if (raw->body_failed) return tw::err(make_error(std::string(body_error_text)));
    auto decoded = decode_reply_body(raw->body);
    if (!decoded) return tw::err(std::move(decoded).error());
    Json value = std::move(*decoded);
    long status = raw->status;
    if (status < 200 || status > 299) {
        const tw::json::DismantleOnExit dropped(value);
        ClientError error;
        error.message = std::string(operation) + " failed (HTTP " + status_line(static_cast<int>(status)) +
                        "): " + compact(value);
        error.status = static_cast<int>(status);
        error.proxy_code = proxy_code_of(value);
        return tw::err(std::move(error));
    }
    return value;
}

// What a reply's tree takes, per byte of its body, at the least: measured at 7.7 for a list of objects
// of short fields; a reply of a few long strings takes less than one.
constexpr std::size_t tree_bytes_per_body_byte = 8;

std::atomic<bool> tree_room_refused{false};  // test seam (tw/client/client_testing.hpp)

// Whether the memory the tree of a body of `body_bytes` would take is there now: a block that size can
// be had (it is given back at once, never touched, so it costs an address range for a moment).
bool room_for_tree(std::size_t body_bytes) {
    if (tree_room_refused.load(std::memory_order_relaxed)) return false;
    if (body_bytes > std::numeric_limits<std::size_t>::max() / tree_bytes_per_body_byte) return false;
    void* probe = std::malloc(body_bytes * tree_bytes_per_body_byte);
    if (!probe) return false;
    std::free(probe);
    return true;
}

// A large body's decode, unless its tree cannot fit: then it fails at once, as a decode that ran out of
// memory would after building most of the tree.
ClientResult<Json> decode_large_reply(ClientResult<RawReply> raw, std::string_view operation) {
    if (!room_for_tree(raw->body.size())) return tw::err(make_error(std::string(undecodable_body_text)));
    return decode_json_reply(std::move(raw), operation);
}

// decode_json_reply where it holds up nothing else: off the loop for a large body, whose tree is
// built there. Without the memory for the tree, it fails fast: before it is queued for a thread of the
// pool, and again when its turn comes (the decodes ahead of it may have taken what there was).
Pending<Json> json_reply(ClientResult<RawReply> raw, std::string_view operation) {
    if (!raw || raw->body.size() < off_loop_bytes) co_return decode_json_reply(std::move(raw), operation);
    if (!room_for_tree(raw->body.size())) co_return tw::err(make_error(std::string(undecodable_body_text)));
    co_return co_await off_loop_value([&] { return decode_large_reply(std::move(raw), operation); });
}

std::string strip_trailing_slashes(std::string url) {
    while (!url.empty() && url.back() == '/') url.pop_back();
    return url;
}

}  // namespace

ClientResult<Json> decode_reply_body(std::string_view body) {
    const auto undecodable = [] { return tw::err(make_error(std::string(undecodable_body_text))); };
    try {
        auto value = tw::json::parse(body);
        if (!value) return undecodable();
        return std::move(*value);
    } catch (const std::bad_alloc&) {
        return undecodable();  // a tree too large for the memory there is
    }
}

bool is_valid_header_value(std::string_view value) {
    for (unsigned char c : value) {
        if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
    }
    return true;
}

std::string percent_encode_segment(std::string_view text) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (unsigned char c : text) {
        bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                          c == '.' || c == '_' || c == '~';
        if (unreserved) {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 0x0F]);
        }
    }
    return out;
}

std::string redact_url(std::string_view url) {
    std::string_view rest = url;
    std::string prefix;
    if (auto scheme_end = url.find("://"); scheme_end != std::string_view::npos && url_scheme(url)) {
        prefix = std::string(url.substr(0, scheme_end + 3));
        rest = url.substr(scheme_end + 3);
        auto authority_end = rest.find_first_of("/?#");
        std::string_view authority = rest.substr(0, authority_end);
        if (auto at = authority.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
    }
    rest = rest.substr(0, rest.find_first_of("?#"));
    return prefix + std::string(rest);
}

std::string upload_file_name(std::string_view path) {
    // The last component under POSIX rules: trailing slashes and "." components do not count,
    // and a path ending in ".." or made of the root alone has none.
    std::string_view rest = path;
    for (;;) {
        while (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
        auto slash = rest.rfind('/');
        std::string_view last = slash == std::string_view::npos ? rest : rest.substr(slash + 1);
        if (last == ".") {
            rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(0, slash);
            if (rest.empty()) return "app";
            continue;
        }
        if (last.empty() || last == ".." || !tw::is_valid_utf8(last)) return "app";
        return std::string(last);
    }
}

std::string encode_lease_request(std::string_view agent_id, std::string_view platform) {
    Json body = Json::object();
    body["agent_id"] = std::string(agent_id);
    if (!platform.empty()) body["platform"] = std::string(platform);
    return compact(body);
}

// Written as text around its values, with no tree of its own: a tree with members takes memory again to
// be torn down, and without it its destructor ends the process (also while a failed allocation unwinds
// the building of it).
std::string encode_command_request(std::string_view command, const std::vector<std::string>& positionals,
                                   const Json& flags) {
    std::string body = R"({"command":)";
    body += tw::json::write(Json(command));
    body += R"(,"positionals":[)";
    for (std::size_t i = 0; i < positionals.size(); ++i) {
        if (i) body += ',';
        body += tw::json::write(Json(positionals[i]));
    }
    body += R"(],"flags":)";
    body += flags.is_object() ? tw::json::write(flags) : std::string("{}");
    body += R"(,"session":null})";
    return body;
}

ProxyClient::ProxyClient(std::string base_url, std::string token, std::string agent_id,
                         std::optional<std::string> lease_id, HttpSettings settings)
    : base_url_(strip_trailing_slashes(std::move(base_url))),
      token_(std::move(token)),
      agent_id_(std::move(agent_id)),
      lease_id_(std::move(lease_id)),
      settings_(std::move(settings)) {
    ensure_curl_initialised();
}

ClientResult<Headers> ProxyClient::build_auth_headers() const {
    if (!is_valid_header_value(token_)) return tw::err(make_error("invalid token characters"));
    return Headers{{"authorization", "Bearer " + token_}};
}

ClientResult<Headers> ProxyClient::build_agent_headers() const {
    auto headers = build_auth_headers();
    if (!headers) return headers;
    if (!is_valid_header_value(agent_id_)) return tw::err(make_error("invalid agent_id characters"));
    headers->emplace_back("x-agent-id", agent_id_);
    return headers;
}

ClientResult<Headers> ProxyClient::build_lease_headers() const {
    auto headers = build_auth_headers();
    if (!headers) return headers;
    if (!lease_id_) return tw::err(make_error("no lease id set on this client"));
    if (!is_valid_header_value(*lease_id_)) {
        return tw::err(make_error("invalid lease id: failed to parse header value"));
    }
    headers->emplace_back("x-lease-id", *lease_id_);
    return headers;
}

Pending<Json> ProxyClient::list_leases() const {
    auto headers = build_agent_headers();
    if (!headers) co_return tw::err(std::move(headers).error());
    co_return co_await json_reply(
        co_await perform(settings_, Method::get, base_url_ + "/api/lease", std::move(*headers), Body{}), "list leases");
}

Pending<Json> ProxyClient::release_lease(std::string lease_id) const {
    auto headers = build_agent_headers();
    if (!headers) co_return tw::err(std::move(headers).error());
    std::string url = base_url_ + "/api/lease/" + percent_encode_segment(lease_id);
    co_return co_await json_reply(co_await perform(settings_, Method::del, std::move(url), std::move(*headers), Body{}),
                                  "release lease");
}

Pending<Json> ProxyClient::allocate_lease(std::string platform) const {
    auto headers = build_auth_headers();
    if (!headers) co_return tw::err(std::move(headers).error());
    Body body(Body::Kind::json, encode_lease_request(agent_id_, platform));
    co_return co_await json_reply(
        co_await perform(settings_, Method::post, base_url_ + "/api/lease", std::move(*headers), std::move(body)),
        "allocate lease");
}

Pending<Json> ProxyClient::send_command(std::string command, std::vector<std::string> positionals, Json flags) const {
    auto headers = build_lease_headers();
    if (!headers) co_return tw::err(std::move(headers).error());
    Body body(Body::Kind::json, encode_command_request(command, positionals, flags));
    co_return co_await json_reply(
        co_await perform(settings_, Method::post, base_url_ + "/api/command", std::move(*headers), std::move(body)),
        "command");
}

Pending<Json> ProxyClient::get_devices() const {
    auto headers = build_auth_headers();
    if (!headers) co_return tw::err(std::move(headers).error());
    co_return co_await json_reply(
        co_await perform(settings_, Method::get, base_url_ + "/api/devices", std::move(*headers), Body{}),
        "devices request");
}

Pending<std::string> ProxyClient::fetch_screenshot() const {
    auto headers = build_lease_headers();
    if (!headers) co_return tw::err(std::move(headers).error());
    Body body(Body::Kind::empty, {});
    auto raw =
        co_await perform(settings_, Method::post, base_url_ + "/api/screenshot", std::move(*headers), std::move(body));
    if (!raw) co_return tw::err(std::move(raw).error());
    if (raw->status >= 200 && raw->status <= 299) {
        if (raw->body_failed) co_return tw::err(make_error(std::string(body_error_text)));
        co_return std::move(raw->body);
    }
    // An error body that could not be read whole counts as empty.
    ClientError error;
    error.message = "screenshot failed (HTTP " + status_line(static_cast<int>(raw->status)) +
                    "): " + tw::lossy_utf8(raw->body);
    error.status = static_cast<int>(raw->status);
    if (auto body = tw::json::parse(raw->body)) {
        const tw::json::DismantleOnExit dropped(*body);
        error.proxy_code = proxy_code_of(*body);
    }
    co_return tw::err(std::move(error));
}

Pending<Json> ProxyClient::upload_file(std::string path) const {
    auto headers = build_lease_headers();
    if (!headers) co_return tw::err(std::move(headers).error());
    // Read off the loop: a large file, or a slow disk, holds up no other call.
    auto data = co_await off_loop_file_read_value([&](const std::atomic<bool>& cancelled) -> ClientResult<std::string> {
        try {
            return read_whole_file(path, cancelled);
        } catch (...) {
            return tw::err(make_error("background task failed"));
        }
    });
    if (!data) co_return tw::err(std::move(data).error());
    Body body(Body::Kind::file, std::move(*data), upload_file_name(path));
    co_return co_await json_reply(
        co_await perform(settings_, Method::post, base_url_ + "/api/upload", std::move(*headers), std::move(body)),
        "upload");
}

namespace testing {

void refuse_tree_room(bool on) { tree_room_refused.store(on, std::memory_order_relaxed); }

}  // namespace testing

}  // namespace tw::client
