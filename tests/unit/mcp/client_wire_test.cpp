// ProxyClient on the wire where the simple test server cannot go: replies cut off mid-body, a proxy
// that refuses or breaks an https tunnel, and TLS servers of a private certificate authority.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "run_async.hpp"
#include "tw/client/proxy_client.hpp"

using tw::client::HttpSettings;
using tw::client::ProxyClient;
using tw::test::run_to_end;

namespace {

// ---- a loopback listener that hands each connection to a function, one after the other ----

class Listener {
public:
    using Serve = std::function<void(int connection)>;

    explicit Listener(Serve serve) : serve_(std::move(serve)) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0 || ::listen(fd_, 16) != 0) {
            throw std::runtime_error("listener");
        }
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] {
            for (;;) {
                int connection = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
                if (connection < 0) {
                    if (stopping_) return;
                    continue;
                }
                timeval limit{5, 0};  // a stuck client cannot hold the test
                ::setsockopt(connection, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
                serve_(connection);
                ::close(connection);
            }
        });
    }

    ~Listener() {
        stopping_ = true;
        ::shutdown(fd_, SHUT_RDWR);
        ::close(fd_);
        thread_.join();
    }

    int port() const { return port_; }

private:
    Serve serve_;
    int fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

// Reads a request head (up to its blank line) from a plain socket.
void read_head(int connection) {
    std::string head;
    char byte;
    while (head.size() < 65536 && head.find("\r\n\r\n") == std::string::npos && ::recv(connection, &byte, 1, 0) == 1) {
        head.push_back(byte);
    }
}

void send_all(int connection, const std::string& bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        ssize_t n = ::send(connection, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return;
        sent += static_cast<std::size_t>(n);
    }
}

// Answers every request with the same bytes and closes the connection.
class CannedServer {
public:
    explicit CannedServer(std::string reply)
        : reply_(std::move(reply)), listener_([this](int connection) {
              read_head(connection);
              send_all(connection, reply_);
          }) {}

    std::string url() const { return "http://127.0.0.1:" + std::to_string(listener_.port()); }

private:
    std::string reply_;
    Listener listener_;
};

// Sets one environment variable, or removes it, for one scope.
class ScopedEnv {
public:
    ScopedEnv(std::string name, const std::optional<std::string>& value) : name_(std::move(name)) {
        if (const char* old = std::getenv(name_.c_str())) old_ = old;
        if (value) ::setenv(name_.c_str(), value->c_str(), 1);
        else ::unsetenv(name_.c_str());
    }
    ~ScopedEnv() {
        if (old_) ::setenv(name_.c_str(), old_->c_str(), 1);
        else ::unsetenv(name_.c_str());
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string name_;
    std::optional<std::string> old_;
};

std::string free_port_url(const std::string& scheme) {
    int port;
    {
        Listener closed([](int) {});
        port = closed.port();
    }
    return scheme + "://127.0.0.1:" + std::to_string(port);
}

// ---- certificates of a private authority, made with OpenSSL at test time ----

struct KeyDeleter {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct CertDeleter {
    void operator()(X509* cert) const { X509_free(cert); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyDeleter>;
using Cert = std::unique_ptr<X509, CertDeleter>;

void add_extension(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    X509V3_set_ctx(&context, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
    if (!extension) throw std::runtime_error("certificate extension");
    X509_add_ext(cert, extension, -1);
    X509_EXTENSION_free(extension);
}

// A certificate for `key` named `common_name`, signed by the issuer (self-signed without one).
Cert make_certificate(EVP_PKEY* key, const char* common_name, X509* issuer, EVP_PKEY* issuer_key, bool authority) {
    static std::atomic<long> serial{1};
    Cert cert(X509_new());
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial++);
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 86400);
    X509_set_pubkey(cert.get(), key);
    X509_NAME_add_entry_by_txt(X509_get_subject_name(cert.get()), "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(common_name), -1, -1, 0);
    X509* signer = issuer ? issuer : cert.get();
    X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
    if (authority) {
        add_extension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
        add_extension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
        add_extension(cert.get(), signer, NID_subject_key_identifier, "hash");
    } else {
        add_extension(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
        add_extension(cert.get(), signer, NID_ext_key_usage, "serverAuth");
        add_extension(cert.get(), signer, NID_subject_alt_name, "IP:127.0.0.1");
    }
    if (X509_sign(cert.get(), issuer_key ? issuer_key : key, EVP_sha256()) == 0) throw std::runtime_error("sign");
    return cert;
}

std::string pem_of(X509* cert) {
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, cert);
    char* data = nullptr;
    long size = BIO_get_mem_data(bio, &data);
    std::string pem(data, static_cast<std::size_t>(size));
    BIO_free(bio);
    return pem;
}

// A private certificate authority and a server certificate for 127.0.0.1 that it signed.
struct PrivateAuthority {
    Key authority_key{EVP_EC_gen("P-256")};
    Cert authority = make_certificate(authority_key.get(), "tw test authority", nullptr, nullptr, true);
    Key server_key{EVP_EC_gen("P-256")};
    Cert server = make_certificate(server_key.get(), "127.0.0.1", authority.get(), authority_key.get(), false);

    std::string authority_pem() const { return pem_of(authority.get()); }
    // The file name under which an OpenSSL certificate folder finds the authority.
    std::string hashed_name() const {
        char name[32];
        std::snprintf(name, sizeof name, "%08lx.0", X509_subject_name_hash(authority.get()));
        return name;
    }
};

// An HTTPS server on 127.0.0.1 with the authority's server certificate; answers every request with
// {"ok":true} and counts the handshakes that succeeded.
class TlsServer {
public:
    explicit TlsServer(const PrivateAuthority& pki)
        : context_(SSL_CTX_new(TLS_server_method())), listener_([this](int connection) { serve(connection); }) {
        if (!context_ || SSL_CTX_use_certificate(context_, pki.server.get()) != 1 ||
            SSL_CTX_use_PrivateKey(context_, pki.server_key.get()) != 1) {
            throw std::runtime_error("TLS server");
        }
    }
    ~TlsServer() { SSL_CTX_free(context_); }

    std::string url() const { return "https://127.0.0.1:" + std::to_string(listener_.port()); }
    int handshakes() const { return handshakes_; }

private:
    void serve(int connection) {
        SSL* tls = SSL_new(context_);
        SSL_set_fd(tls, connection);
        if (SSL_accept(tls) == 1) {
            ++handshakes_;
            std::string head;
            char buffer[4096];
            while (head.find("\r\n\r\n") == std::string::npos) {
                int n = SSL_read(tls, buffer, sizeof buffer);
                if (n <= 0) break;
                head.append(buffer, static_cast<std::size_t>(n));
            }
            const std::string reply =
                "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 11\r\nConnection: close\r\n\r\n"
                "{\"ok\":true}";
            SSL_write(tls, reply.data(), static_cast<int>(reply.size()));
            SSL_shutdown(tls);
        }
        SSL_free(tls);
    }

    SSL_CTX* context_;
    std::atomic<int> handshakes_{0};
    Listener listener_;  // last: stopped before the context goes
};

std::string temp_dir() {
    char pattern[] = "/tmp/tw-mcp-wire-test-XXXXXX";
    return ::mkdtemp(pattern);
}

void write_file(const std::string& path, const std::string& content) {
    std::ofstream(path, std::ios::binary) << content;
}

std::string read_file(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

std::string devices_result(const ProxyClient& client) {
    auto reply = run_to_end(client.get_devices());
    return reply.ok() ? reply->dump() : reply.error().message;
}

}  // namespace

// A reply whose body stops short, and a proxy that refuses or breaks the tunnel to an https address.
// Only the head of the final reply counts as the server's: a tunnel that fails is a failure to send.
TEST(McpClientWire, CutOffRepliesAndFailedTunnels) {
    const std::string cut_off_409 = "HTTP/1.1 409 Conflict\r\nContent-Length: 100\r\n\r\n{\"ok\":false";
    const std::string cut_off_200 = "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"ok\":";
    const std::string cut_off_404 = "HTTP/1.1 404 Not Found\r\nContent-Length: 100\r\n\r\n{\"ok\":false";
    const std::string connect_refused = "HTTP/1.1 403 Forbidden\r\nContent-Length: 2\r\n\r\n{}";
    const std::string connect_needs_auth =
        "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=\"x\"\r\nContent-Length: 0\r\n\r\n";
    const std::string tunnel_not_tls = "HTTP/1.1 200 Connection established\r\n\r\nthis is not TLS\r\n";
    enum class Call { screenshot, devices, command };
    struct Row {
        const char* name;
        std::string reply;
        bool through_proxy;  // the canned server is the HTTPS proxy of an https address
        Call call;
        std::string expected;  // "{url}" stands for the request's URL
    };
    const Row rows[] = {
        {"409 cut off", cut_off_409, false, Call::screenshot, "screenshot failed (HTTP 409 Conflict): "},
        {"200 cut off, screenshot", cut_off_200, false, Call::screenshot, "request or response body error"},
        {"200 cut off, JSON", cut_off_200, false, Call::devices, "request or response body error"},
        {"404 cut off, JSON", cut_off_404, false, Call::command, "request or response body error"},
        {"CONNECT refused", connect_refused, true, Call::devices, "error sending request for url ({url})"},
        {"CONNECT needs authentication", connect_needs_auth, true, Call::devices,
         "error sending request for url ({url})"},
        {"no TLS inside the tunnel", tunnel_not_tls, true, Call::screenshot, "error sending request for url ({url})"},
    };
    ScopedEnv no_proxy("no_proxy", std::nullopt);
    ScopedEnv no_proxy_upper("NO_PROXY", std::nullopt);
    ScopedEnv https_proxy("https_proxy", std::nullopt);
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        CannedServer server(row.reply);
        std::string base = row.through_proxy ? free_port_url("https") : server.url();
        ScopedEnv proxy("HTTPS_PROXY", row.through_proxy ? std::optional(server.url()) : std::nullopt);
        ProxyClient client(base, "tok", "mcp-server", std::string("L1"));
        std::string url;
        std::string message;
        switch (row.call) {
            case Call::screenshot:
                url = base + "/api/screenshot";
                message = run_to_end(client.fetch_screenshot()).error().message;
                break;
            case Call::devices:
                url = base + "/api/devices";
                message = run_to_end(client.get_devices()).error().message;
                break;
            case Call::command:
                url = base + "/api/command";
                message = run_to_end(client.send_command("home", {}, tw::client::Json::object())).error().message;
                break;
        }
        std::string expected = row.expected;
        if (auto at = expected.find("{url}"); at != std::string::npos) expected.replace(at, 5, url);
        EXPECT_EQ(message, expected);
    }
}

// Servers are verified against the built-in roots only: a private authority is not trusted because the
// usual variables name it; only the tests' own seam adds it, and then the server is accepted.
TEST(McpClientTls, OnlyTheBuiltInRootsOrTheTestSeamAreTrusted) {
    PrivateAuthority pki;
    PrivateAuthority stranger;  // an authority that did not sign the server's certificate
    TlsServer server(pki);
    const std::string dir = temp_dir();
    const std::string bundle = dir + "/ca.pem";
    write_file(bundle, pki.authority_pem());
    write_file(dir + "/" + pki.hashed_name(), pki.authority_pem());
    const std::string refused = "error sending request for url (" + server.url() + "/api/devices)";

    // The same server as the HTTPS proxy of a plain http address: it answers the request it is handed.
    const std::string plain_base = free_port_url("http");
    const std::string refused_proxy = "error sending request for url (" + plain_base + "/api/devices)";

    struct Row {
        const char* name;
        bool environment_names_the_authority;  // SSL_CERT_FILE, SSL_CERT_DIR, CURL_CA_BUNDLE
        std::string test_roots;
        std::string expected;
        bool through_proxy = false;  // the server is the HTTPS proxy of `plain_base`
    };
    const Row rows[] = {
        {"built-in roots", false, "", refused},
        {"built-in roots, authority in SSL_CERT_FILE", true, "", refused},
        {"seam with the authority", false, pki.authority_pem(), R"({"ok":true})"},
        {"seam with another authority", true, stranger.authority_pem(), refused},
        {"HTTPS proxy, built-in roots, authority in SSL_CERT_FILE", true, "", refused_proxy, true},
        {"HTTPS proxy, seam with the authority", false, pki.authority_pem(), R"({"ok":true})", true},
        {"HTTPS proxy, seam with another authority", false, stranger.authority_pem(), refused_proxy, true},
    };
    ScopedEnv no_proxy("no_proxy", std::nullopt);
    ScopedEnv no_proxy_upper("NO_PROXY", std::nullopt);
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto named = [&](const std::string& path) {
            return row.environment_names_the_authority ? std::optional(path) : std::nullopt;
        };
        ScopedEnv cert_file("SSL_CERT_FILE", named(bundle));
        ScopedEnv cert_dir("SSL_CERT_DIR", named(dir));
        ScopedEnv curl_bundle("CURL_CA_BUNDLE", named(bundle));
        ScopedEnv proxy("http_proxy", row.through_proxy ? std::optional(server.url()) : std::nullopt);
        HttpSettings settings;
        settings.test_roots = row.test_roots;
        ProxyClient client(row.through_proxy ? plain_base : server.url(), "tok", "mcp-server", std::nullopt, settings);
        const int handshakes_before = server.handshakes();
        EXPECT_EQ(devices_result(client), row.expected);
        EXPECT_EQ(server.handshakes() - handshakes_before, row.expected == refused || row.expected == refused_proxy ? 0 : 1);
    }
    std::remove(bundle.c_str());
    std::remove((dir + "/" + pki.hashed_name()).c_str());
    ::rmdir(dir.c_str());
}

// The system's certificate store holding the private authority changes nothing either. The store is
// replaced only inside a mount namespace of a child process (the machine's /etc/ssl stays untouched):
// there, curl with its own defaults trusts the server, and the client still refuses it. The child is
// forked before the server's thread starts, so that it inherits no lock another thread holds; it
// learns the server's address through a pipe.
TEST(McpClientTls, TheSystemStoreIsNotConsulted) {
    PrivateAuthority pki;
    const std::string store = temp_dir();
    write_file(store + "/ca-certificates.crt", pki.authority_pem());
    write_file(store + "/" + pki.hashed_name(), pki.authority_pem());
    int address_pipe[2];
    ASSERT_EQ(::pipe(address_pipe), 0);

    enum Outcome { passed = 0, no_namespace = 10, store_not_in_use = 11, client_trusted = 12, wrong_text = 13,
                   no_server = 14 };
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(address_pipe[1]);
        std::string base;
        char piece[256];
        for (ssize_t got; (got = ::read(address_pipe[0], piece, sizeof piece)) > 0;) base.append(piece, got);
        if (base.empty()) ::_exit(no_server);
        const std::string url = base + "/api/devices";
        // Nothing is mounted unless the namespace is this process's own and private.
        if (::unshare(CLONE_NEWNS) != 0) ::_exit(no_namespace);
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) ::_exit(no_namespace);
        if (::mount(store.c_str(), "/etc/ssl/certs", nullptr, MS_BIND, nullptr) != 0) ::_exit(no_namespace);

        CURL* plain = curl_easy_init();
        curl_easy_setopt(plain, CURLOPT_URL, url.c_str());
        curl_easy_setopt(plain, CURLOPT_WRITEFUNCTION, +[](char*, std::size_t size, std::size_t count, void*) {
            return size * count;
        });
        const CURLcode control = curl_easy_perform(plain);
        curl_easy_cleanup(plain);
        if (control != CURLE_OK) ::_exit(store_not_in_use);

        ProxyClient client(base, "tok", "mcp-server", std::nullopt);
        auto reply = run_to_end(client.get_devices());
        if (reply.ok()) ::_exit(client_trusted);
        ::_exit(reply.error().message == "error sending request for url (" + url + ")" ? passed : wrong_text);
    }
    ::close(address_pipe[0]);
    int status = 0;
    {
        TlsServer server(pki);
        const std::string base = server.url();
        const bool told = ::write(address_pipe[1], base.data(), base.size()) == static_cast<ssize_t>(base.size());
        ::close(address_pipe[1]);
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        EXPECT_TRUE(told);
        if (WIFEXITED(status) && WEXITSTATUS(status) == passed) {
            EXPECT_EQ(server.handshakes(), 1);  // the control's
        }
    }
    std::remove((store + "/ca-certificates.crt").c_str());
    std::remove((store + "/" + pki.hashed_name()).c_str());
    ::rmdir(store.c_str());
    ASSERT_TRUE(WIFEXITED(status)) << status;
    if (WEXITSTATUS(status) == no_namespace) GTEST_SKIP() << "no private mount namespace here (needs root)";
    EXPECT_EQ(WEXITSTATUS(status), passed) << "10 no namespace, 11 store not used by curl, 12 client trusted the "
                                              "server, 13 another text, 14 no server address";
}

// The built-in set is the Mozilla set of the ca-certificates package the program was built with:
// every certificate of that folder, and nothing else.
TEST(McpClientTls, BuiltInRootsAreTheMozillaSet) {
    const std::string_view roots = tw::client::builtin_root_certificates();
    std::vector<std::string> files;
    if (DIR* folder = ::opendir(TW_MOZILLA_ROOTS_DIR)) {
        while (dirent* entry = ::readdir(folder)) {
            std::string name = entry->d_name;
            if (name.size() > 4 && name.substr(name.size() - 4) == ".crt") files.push_back(name);
        }
        ::closedir(folder);
    }
    ASSERT_GT(files.size(), 100u);
    for (const auto& name : files) {
        std::string pem = read_file(std::string(TW_MOZILLA_ROOTS_DIR) + "/" + name);
        while (!pem.empty() && (pem.back() == '\n' || pem.back() == '\r')) pem.pop_back();
        EXPECT_NE(roots.find(pem), std::string_view::npos) << name;
    }
    std::size_t count = 0;
    for (auto at = roots.find("-----BEGIN CERTIFICATE-----"); at != std::string_view::npos;
         at = roots.find("-----BEGIN CERTIFICATE-----", at + 1)) {
        ++count;
    }
    EXPECT_EQ(count, files.size());
}
