/*
 * Sends requests as exact bytes over a fresh loopback connection, reads until the server closes or
 * a deadline passes, and splits what came into status, headers and body. http_request composes the
 * request text and hands it to http_raw, which opens an OpenConnection, sends, and calls
 * read_reply. read_reply records how reading ended and leaves the parsing to parse_reply.
 * OpenConnection also lets a test send in steps, check whether the server has acted, and close its
 * own sending side.
 */
#include "http_client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

namespace tw::test {
namespace {

// Lower-cases both sides byte by byte, so "Content-Length" matches "content-length".
bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
    }
    return true;
}

// Gives -1 on failure, which every OpenConnection method treats as having no connection.
int connect_loopback(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

// Returns the first match, so a repeated header yields its first value.
std::optional<std::string> HttpReply::header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
        if (iequals(key, name)) return value;
    }
    return std::nullopt;
}

HttpReply parse_reply(std::string raw, bool head_request) {
    HttpReply reply;
    auto end_of_head = raw.find("\r\n\r\n");
    // Text that does not start with a status line, or has no blank line after the head, is kept
    // only in raw, with status 0.
    if (raw.rfind("HTTP/1.", 0) != 0 || end_of_head == std::string::npos) {
        reply.raw = std::move(raw);
        return reply;
    }
    // Offset 9 skips "HTTP/1.1 ", so "HTTP/1.1 404 Not Found" gives 404.
    reply.status = std::atoi(raw.c_str() + 9);
    std::size_t line_start = raw.find("\r\n") + 2;
    while (line_start < end_of_head) {
        auto line_end = raw.find("\r\n", line_start);
        std::string line = raw.substr(line_start, line_end - line_start);
        auto colon = line.find(':');
        std::string value = line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.erase(0, 1);
        reply.headers.emplace_back(line.substr(0, colon), value);
        line_start = line_end + 2;
    }
    std::string rest = raw.substr(end_of_head + 4);
    // A reply to HEAD may announce a Content-Length with no body after it, so its body is forced
    // empty.
    if (head_request) {
        rest.clear();
    } else if (auto length = reply.header("content-length")) {
        // Bytes past Content-Length are cut off; without the header, the body runs to the end of
        // what was read.
        rest = rest.substr(0, std::stoul(*length));
    }
    reply.body = std::move(rest);
    reply.raw = std::move(raw);
    return reply;
}

OpenConnection::OpenConnection(int port) : fd_(connect_loopback(port)) {}

OpenConnection::~OpenConnection() {
    if (fd_ >= 0) ::close(fd_);
}

bool OpenConnection::send(std::string_view bytes) {
    std::size_t sent = 0;
    while (fd_ >= 0 && sent < bytes.size()) {
        ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return false;  // the server may answer and close early (401 before the body)
        sent += static_cast<std::size_t>(n);
    }
    // False when the connection never opened.
    return fd_ >= 0;
}

// With no connection this counts as acted. Pending data and the server's close both make poll
// return non-zero.
bool OpenConnection::server_acted(std::chrono::milliseconds wait) {
    if (fd_ < 0) return true;
    pollfd waiting{fd_, POLLIN, 0};
    return ::poll(&waiting, 1, static_cast<int>(wait.count())) != 0;
}

void OpenConnection::end_sending() {
    if (fd_ >= 0) ::shutdown(fd_, SHUT_WR);
}

HttpReply OpenConnection::read_reply(std::chrono::milliseconds timeout, bool head_request) {
    std::string raw;
    char buffer[65536];
    // Starts as timed_out; only a read of 0 or a failed read changes it.
    auto end = HttpReply::End::timed_out;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (fd_ >= 0) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd waiting{fd_, POLLIN, 0};
        if (::poll(&waiting, 1, static_cast<int>(left.count())) <= 0) break;
        ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
        if (n <= 0) {
            end = n == 0 ? HttpReply::End::closed : HttpReply::End::failed;
            break;
        }
        raw.append(buffer, static_cast<std::size_t>(n));
    }
    auto reply = parse_reply(std::move(raw), head_request);
    reply.end = end;
    return reply;
}

HttpReply http_raw(int port, std::string_view request, std::chrono::milliseconds timeout) {
    OpenConnection connection(port);
    // A refused connection gives a default reply: status 0 and End::closed.
    if (!connection.connected()) return {};
    connection.send(request);
    // A request starting with "HEAD " is parsed with an empty body.
    return connection.read_reply(timeout, request.rfind("HEAD ", 0) == 0);
}

HttpReply http_request(int port, std::string_view method, std::string_view target, const Headers& headers,
                       std::string_view body) {
    std::string request = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\n";
    request += "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
    for (const auto& [name, value] : headers) request += name + ": " + value + "\r\n";
    // A POST always gets Content-Length, 0 for an empty body; other methods get it only when there
    // is a body.
    if (!body.empty() || method == "POST") request += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    request += "Connection: close\r\n\r\n";
    request += body;
    return http_raw(port, request);
}

}  // namespace tw::test
