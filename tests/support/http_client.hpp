// A small blocking HTTP/1.1 client for tests: exact bytes out, the whole reply back.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tw::test {

struct HttpReply {
    int status = 0;                                            // 0 when no reply came
    std::vector<std::pair<std::string, std::string>> headers;  // in order
    std::string body;
    std::string raw;
    // How OpenConnection::read_reply's reading ended: the server's end of the stream (a read gave 0),
    // a failed read (a reset), or the time-out.
    enum class End { closed, failed, timed_out };
    End end = End::closed;

    std::optional<std::string> header(std::string_view name) const;  // first, any letter case
};

using Headers = std::vector<std::pair<std::string, std::string>>;

// A connection the test keeps between steps: send, look whether the server is still there, read.
class OpenConnection {
public:
    explicit OpenConnection(int port);
    ~OpenConnection();
    OpenConnection(const OpenConnection&) = delete;
    OpenConnection& operator=(const OpenConnection&) = delete;

    bool connected() const { return fd_ >= 0; }
    // Sends the bytes as they are; stops early when the server no longer takes them (false then).
    bool send(std::string_view bytes);
    // Whether the server sent something or closed the connection within the wait (nothing is read).
    bool server_acted(std::chrono::milliseconds wait);
    // Ends the sending side: the server reads the end of the stream.
    void end_sending();
    // Reads until the server closes (or the timeout) and parses what came.
    HttpReply read_reply(std::chrono::milliseconds timeout, bool head_request = false);

private:
    int fd_ = -1;
};

// Sends the bytes as they are and reads until the server closes (or the timeout).
HttpReply http_raw(int port, std::string_view request, std::chrono::milliseconds timeout = std::chrono::seconds(30));

// One request with Host, Content-Length (when there is a body) and Connection: close added.
HttpReply http_request(int port, std::string_view method, std::string_view target, const Headers& headers = {},
                       std::string_view body = {});

// Parses a reply (status line, headers, body by Content-Length or up to the end).
HttpReply parse_reply(std::string raw, bool head_request = false);

}  // namespace tw::test
