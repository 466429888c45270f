// What a live stream puts on the wire, read from a plain socket: each message is one WebSocket
// frame, however large; frames that a viewer sends with its opening handshake are its session's first.
#include <arpa/inet.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <nlohmann/json.hpp>

#include "http_client.hpp"
#include "live/ws.hpp"
#include "live_fixture.hpp"
#include "server/server.hpp"
#include "tw/base64.hpp"

namespace tw::live_test {
namespace {

namespace asio = boost::asio;
using proxy::live::CaptureTiming;
using namespace std::chrono_literals;

struct WireFrame {
    bool fin = false;
    int opcode = 0;
    std::string payload;
};

constexpr int continuation = 0x0, text = 0x1, close = 0x8, ping = 0x9, pong = 0xa;

// The head of a client frame (always masked) for a payload of `size` bytes, the mask key included.
std::string client_frame_head(bool fin, int opcode, std::uint64_t size) {
    std::string head;
    head += static_cast<char>((fin ? 0x80 : 0x00) | opcode);
    // The length in its shortest form, as the protocol requires.
    int length_bytes = size < 126 ? 0 : size < 65536 ? 2 : 8;
    head += static_cast<char>(0x80 | (length_bytes == 0 ? size : length_bytes == 2 ? 126 : 127));
    for (int shift = 8 * length_bytes - 8; shift >= 0; shift -= 8) head += static_cast<char>((size >> shift) & 0xff);
    head += "\x12\x34\x56\x78";
    return head;
}

std::string client_frame(bool fin, int opcode, std::string_view payload) {
    auto frame = client_frame_head(fin, opcode, payload.size());
    const std::string mask = frame.substr(frame.size() - 4);
    for (std::size_t i = 0; i < payload.size(); ++i) frame += static_cast<char>(payload[i] ^ mask[i % 4]);
    return frame;
}

// One text message as frames of at most `fragment` bytes each.
std::vector<std::string> client_message(std::string_view payload, std::size_t fragment) {
    std::vector<std::string> frames;
    std::size_t at = 0;
    do {
        auto piece = payload.substr(at, fragment);
        const int opcode = at == 0 ? text : continuation;
        at += piece.size();
        frames.push_back(client_frame(at == payload.size(), opcode, piece));
    } while (at < payload.size());
    return frames;
}

std::string joined(const std::vector<std::string>& pieces) {
    std::string whole;
    for (const auto& piece : pieces) whole += piece;
    return whole;
}

// A close frame's payload: the status code, then the reason.
std::string close_payload(int code, std::string_view reason = {}) {
    std::string payload{static_cast<char>(code >> 8), static_cast<char>(code & 0xff)};
    return payload.append(reason);
}

constexpr std::string_view sample_key = "dGhlIHNhbXBsZSBub25jZQ==";

// An opening handshake for `target` with the key and the `fields` (each ending in CRLF) given.
std::string opening_handshake(const std::string& target, std::string_view key = sample_key,
                              std::string_view fields = "Connection: Upgrade\r\n") {
    return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + std::string(fields) +
           "Upgrade: websocket\r\nSec-WebSocket-Version: 13\r\nSec-WebSocket-Key: " + std::string(key) + "\r\n\r\n";
}

// A WebSocket client that sees the frames themselves, not only the messages they make up.
class RawViewer {
public:
    // Sends the opening handshake for `target` and, in the same write, `sent_with_request`.
    RawViewer(asio::io_context& io, int port, const std::string& target, std::string_view sent_with_request = {})
        : socket_(io) {
        socket_.connect({asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)});
        send(opening_handshake(target).append(sent_with_request));
    }

    // The server's answer to the handshake, read when first asked for.
    const std::string& head() {
        if (!head_.empty()) return head_;
        while (received_.find("\r\n\r\n") == std::string::npos) read_more();
        auto end = received_.find("\r\n\r\n") + 4;
        head_ = received_.substr(0, end);
        received_.erase(0, end);
        return head_;
    }

    // Sends the bytes as they are; false when the server no longer takes them.
    bool send(std::string_view bytes) {
        boost::system::error_code error;
        asio::write(socket_, asio::buffer(bytes), error);
        return !error;
    }

    // Sends one message as masked client frames of at most `fragment` bytes each, one write each; stops
    // quietly when the server no longer takes them.
    void send_message(std::string_view payload, std::size_t fragment) {
        for (const auto& frame : client_message(payload, fragment)) {
            if (!send(frame)) return;
        }
    }

    // Bytes sent that the other end has not taken into its socket yet.
    int unacknowledged() {
        int queued = 0;
        ::ioctl(socket_.native_handle(), SIOCOUTQ, &queued);
        return queued;
    }
    unsigned short local_port() const { return socket_.local_endpoint().port(); }

    // The next text frame, past the server's pings and pongs.
    WireFrame next_text_frame() {
        while (true) {
            auto frame = next_frame();
            if (frame.opcode == text) return frame;
        }
    }

    // Whether the server ends the connection within the time (whatever it sends before).
    bool ends_within(std::chrono::milliseconds wait) {
        auto deadline = std::chrono::steady_clock::now() + wait;
        while (std::chrono::steady_clock::now() < deadline) {
            pollfd ready{socket_.native_handle(), POLLIN, 0};
            if (::poll(&ready, 1, 100) != 1) continue;
            char chunk[65536];
            boost::system::error_code error;
            socket_.read_some(asio::buffer(chunk), error);
            if (error) return true;
        }
        return false;
    }

    WireFrame next_frame() {
        head();
        auto header = take(2);
        WireFrame frame;
        frame.fin = (header[0] & 0x80) != 0;
        frame.opcode = header[0] & 0x0f;
        std::uint64_t length = header[1] & 0x7f;   // a server's frames are not masked
        int extended = length == 126 ? 2 : length == 127 ? 8 : 0;
        if (extended > 0) {
            length = 0;
            for (unsigned char byte : take(extended)) length = (length << 8) | byte;
        }
        frame.payload = take(static_cast<std::size_t>(length));
        return frame;
    }

private:
    void read_more() {
        pollfd ready{socket_.native_handle(), POLLIN, 0};
        if (::poll(&ready, 1, 5000) != 1) throw std::runtime_error("nothing to read within 5 s");
        char chunk[65536];
        auto size = socket_.read_some(asio::buffer(chunk));
        received_.append(chunk, size);
    }

    std::string take(std::size_t size) {
        while (received_.size() < size) read_more();
        auto taken = received_.substr(0, size);
        received_.erase(0, size);
        return taken;
    }

    asio::ip::tcp::socket socket_;
    std::string received_;
    std::string head_;
};

// This process's end of the loopback connection between `port` here and `peer_port`; -1 when none.
int socket_between(unsigned short port, unsigned short peer_port) {
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        const int fd = std::stoi(entry.path().filename().string());
        sockaddr_in mine{}, peer{};
        socklen_t mine_size = sizeof mine, peer_size = sizeof peer;
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&mine), &mine_size) != 0 || mine.sin_family != AF_INET) continue;
        if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_size) != 0) continue;
        if (ntohs(mine.sin_port) == port && ntohs(peer.sin_port) == peer_port) return fd;
    }
    return -1;
}

// Bytes that have arrived on a socket and that nobody has read yet.
int unread_bytes(int fd) {
    int unread = -1;
    ::ioctl(fd, FIONREAD, &unread);
    return unread;
}

class LiveWireTest : public LiveFixture {};

TEST_F(LiveWireTest, AFrameMessageOfManyKilobytesIsOneWebSocketFrame) {
    start(CaptureTiming{std::chrono::milliseconds(50), 4, std::chrono::milliseconds(30000)}, true);
    set_mode("big");
    auto lease = allocate();
    asio::io_context io;
    RawViewer viewer(io, port(), "/ws/live/" + lease.lease_id + "?token=" + token);
    ASSERT_EQ(viewer.head().rfind("HTTP/1.1 101", 0), 0u) << viewer.head();

    auto expected_data = base64_encode(big_fake_png());
    for (int i = 0; i < 2; ++i) {
        auto frame = viewer.next_frame();
        EXPECT_TRUE(frame.fin);
        EXPECT_EQ(frame.opcode, 1);   // text
        auto message = nlohmann::json::parse(frame.payload, nullptr, false);
        ASSERT_FALSE(message.is_discarded()) << frame.payload.size() << " bytes in the first frame";
        EXPECT_EQ(message["type"], "frame");
        EXPECT_EQ(message["lease_id"], lease.lease_id);
        EXPECT_EQ(message["data"], expected_data);
    }
}

TEST_F(LiveWireTest, AViewersMessageIsDiscardedUpToItsLimitAndEndsTheConnectionPastIt) {
    start(CaptureTiming{std::chrono::milliseconds(50), 4, std::chrono::milliseconds(30000)}, true);
    set_mode("png");
    auto lease = allocate();
    struct Case {
        std::string name;
        std::size_t size, fragment;
        bool ends;
    } cases[] = {
        {"a short text", 5, 5, false},
        {"64 KiB in one frame", 64 * 1024, 64 * 1024, false},
        {"64 KiB in 4 KiB fragments", 64 * 1024, 4 * 1024, false},
        {"1 MiB in one frame", 1 << 20, 1 << 20, true},
        {"1 MiB in 16 KiB fragments", 1 << 20, 16 * 1024, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        asio::io_context io;
        RawViewer viewer(io, port(), "/ws/live/" + lease.lease_id + "?token=" + token);
        ASSERT_EQ(viewer.head().rfind("HTTP/1.1 101", 0), 0u) << viewer.head();
        viewer.next_text_frame();
        viewer.send_message(std::string(c.size, 'm'), c.fragment);
        if (c.ends) {
            EXPECT_TRUE(viewer.ends_within(5s));
        } else {
            for (int i = 0; i < 3; ++i) EXPECT_EQ(nlohmann::json::parse(viewer.next_text_frame().payload)["type"], "frame");
        }
    }
}

// A viewer may send its first frames right behind its opening handshake, in the same packet: they
// are its session's first bytes, read before whatever comes later. An all-leases session without any
// lease sends nothing of its own, so the first frame from the server is the WebSocket layer's answer.
TEST_F(LiveWireTest, FramesSentWithTheHandshakeAreTheSessionsFirst) {
    start(CaptureTiming{std::chrono::milliseconds(50), 4, std::chrono::milliseconds(30000)}, true);
    const auto ping_frame = client_frame(true, ping, "early");
    struct Case {
        std::string name;
        std::string with_request;
        std::string after_answer;    // sent once the handshake has been answered
        int answer_opcode;
        std::string answer_begins;   // a close frame's status code; a pong's whole payload
    } cases[] = {
        {"a ping", ping_frame, "", pong, "early"},
        {"a close", client_frame(true, close, close_payload(1000, "bye")), "", close, close_payload(1000)},
        {"the head of a text message past the viewer's limit", client_frame_head(true, text, 64 * 1024 + 1), "",
         close, close_payload(1009)},
        {"a text message, then a ping", client_frame(true, text, "hello") + ping_frame, "", pong, "early"},
        {"4 KiB of text in fragments, then a ping", joined(client_message(std::string(4096, 't'), 1000)) + ping_frame,
         "", pong, "early"},
        {"half a ping, the rest after the answer", ping_frame.substr(0, 5), ping_frame.substr(5), pong, "early"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        asio::io_context io;
        RawViewer viewer(io, port(), "/ws/live/all?token=" + token, c.with_request);
        ASSERT_EQ(viewer.head().rfind("HTTP/1.1 101", 0), 0u) << viewer.head();
        viewer.send(c.after_answer);
        WireFrame answer;
        EXPECT_NO_THROW(answer = viewer.next_frame());
        EXPECT_EQ(answer.opcode, c.answer_opcode);
        EXPECT_EQ(answer.payload.substr(0, c.answer_begins.size()), c.answer_begins);
    }
}

// Bytes that arrive while the handshake's handler still runs are read by the front (which watches
// for a client that leaves) and kept: they too are the session's first. The handler waits at a gate
// until they have left the socket's queue; nothing but the front's watch reads the socket meanwhile.
TEST_F(LiveWireTest, FramesKeptWhileTheHandshakeWaitedAreTheSessionsFirst) {
    start(CaptureTiming{std::chrono::milliseconds(50), 4, std::chrono::milliseconds(30000)});
    struct Gate {
        std::atomic<bool> reached = false;
        std::atomic<bool> open = false;
    } gate;
    proxy::http::RouteGroup group;
    group.route("GET", "/ws/live/all",
                [this, &gate](proxy::http::Request& request) -> asio::awaitable<proxy::http::HandlerResult> {
                    gate.reached = true;
                    asio::steady_timer pause(co_await asio::this_coro::executor);
                    while (!gate.open) {
                        pause.expires_after(std::chrono::milliseconds(10));
                        co_await pause.async_wait(asio::use_awaitable);
                    }
                    co_return co_await proxy::live::live_all_ws_handler(state_, request);
                });
    auto router = std::make_shared<proxy::http::Router>();
    router->merge(std::move(group));
    asio::ip::tcp::acceptor acceptor(io_, {asio::ip::make_address("127.0.0.1"), 0});
    const auto gated_port = acceptor.local_endpoint().port();
    asio::co_spawn(io_, proxy::http::serve(std::move(acceptor), router), asio::detached);

    asio::io_context io;
    RawViewer viewer(io, gated_port, "/ws/live/all?token=" + token);
    ASSERT_TRUE(eventually([&] { return gate.reached.load(); }));
    ASSERT_TRUE(viewer.send(client_frame(true, ping, "kept")));
    const int server_end = socket_between(gated_port, viewer.local_port());
    ASSERT_GE(server_end, 0);
    ASSERT_TRUE(eventually([&] { return viewer.unacknowledged() == 0 && unread_bytes(server_end) == 0; }));
    gate.open = true;
    ASSERT_EQ(viewer.head().rfind("HTTP/1.1 101", 0), 0u) << viewer.head();
    auto answer = viewer.next_frame();
    EXPECT_EQ(answer.opcode, pong);
    EXPECT_EQ(answer.payload, "kept");
}

}  // namespace
}  // namespace tw::live_test

namespace tw::live_test {
namespace {

const std::string body_refused = "WebSocket request must not have a body";
const std::string key_refused = "`Sec-WebSocket-Key` header is not 16 bytes in Base64";

// An opening handshake carries no content, and its key is 16 bytes in Base64: otherwise 400 before any
// 101, with no interim 100 for a body the client waits to send. A handshake with a body closes its
// connection after the answer (its body is never read); a refused key leaves it open, as the other
// handshake refusals do (these rows ask for the close themselves). An empty body and a 16-byte key
// still upgrade: a Close frame behind them ends the session, and so the reading.
TEST_F(LiveWireTest, AHandshakeWithABodyOrAKeyNotOf16BytesIsRefusedBeforeAny101) {
    start(CaptureTiming{std::chrono::milliseconds(50), 4, std::chrono::milliseconds(30000)}, true);
    const std::string target = "/ws/live/all?token=" + token;
    const auto ping_frame = client_frame(true, ping, "early");   // 11 bytes
    const auto close_frame = client_frame(true, close, close_payload(1000));
    const std::string upgrade = "Connection: Upgrade\r\n", upgrade_then_close = "Connection: Upgrade, close\r\n";
    struct Case {
        std::string name;
        std::string key;
        std::string fields;
        std::string after_header;
        int status;
        std::string refusal;   // the 400's body
    } cases[] = {
        {"a body by its length", std::string(sample_key), upgrade + "Content-Length: 11\r\n", ping_frame, 400,
         body_refused},
        {"a chunked body", std::string(sample_key), upgrade + "Transfer-Encoding: chunked\r\n",
         "b\r\n" + ping_frame + "\r\n0\r\n\r\n", 400, body_refused},
        {"a body it waits to send on 100-continue", std::string(sample_key),
         upgrade + "Content-Length: 11\r\nExpect: 100-continue\r\n", "", 400, body_refused},
        {"an empty body by its length", std::string(sample_key), upgrade + "Content-Length: 0\r\n", close_frame,
         101, ""},
        {"a key of 0 characters", "", upgrade_then_close, "", 400, key_refused},
        {"a key of 1 character", "A", upgrade_then_close, "", 400, key_refused},
        {"a key of 4 characters", "abc=", upgrade_then_close, "", 400, key_refused},
        {"a key of 20 characters (15 bytes)", "AAAAAAAAAAAAAAAAAAAA", upgrade_then_close, "", 400, key_refused},
        {"a key of 24 characters (16 bytes)", std::string(sample_key), upgrade, close_frame, 101, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::OpenConnection connection(port());
        ASSERT_TRUE(connection.send(opening_handshake(target, c.key, c.fields) + c.after_header));
        // A bound that only catches a connection left open.
        auto reply = connection.read_reply(std::chrono::seconds(20));
        EXPECT_EQ(reply.status, c.status) << reply.raw.substr(0, 300);
        EXPECT_EQ(reply.end, test::HttpReply::End::closed);
        if (c.status != 400) continue;
        EXPECT_EQ(reply.raw.rfind("HTTP/1.1 400 Bad Request\r\n", 0), 0u) << reply.raw;   // no 100 before it
        EXPECT_EQ(reply.header("content-type"), "text/plain; charset=utf-8");
        EXPECT_EQ(reply.header("connection"), "close");
        EXPECT_EQ(reply.body, c.refusal);
    }
}

// A handshake refused while its client still sends a body of 200 KB: the client reads the whole answer
// and then the end of the stream, never a reset (the proxy takes in and drops the rest of the body).
TEST_F(LiveWireTest, AHandshakeRefusedWhileItsBodyStillArrivesIsReadToItsEnd) {
    start(CaptureTiming{std::chrono::milliseconds(50), 4, std::chrono::milliseconds(30000)}, true);
    constexpr std::size_t body_size = 200 * 1000, piece_size = 4096;
    test::OpenConnection connection(port());
    std::thread sender([&] {
        if (!connection.send(opening_handshake("/ws/live/all?token=" + token, sample_key,
                                               "Connection: Upgrade\r\nContent-Length: " + std::to_string(body_size) +
                                                   "\r\n")))
            return;
        const std::string piece(piece_size, 'b');
        for (std::size_t sent = 0; sent < body_size; sent += piece.size()) {
            if (!connection.send(piece)) return;
        }
        connection.end_sending();
    });
    auto reply = connection.read_reply(std::chrono::seconds(30));
    connection.end_sending();   // wakes the sender if it still waits for room
    sender.join();
    EXPECT_EQ(reply.status, 400) << reply.raw.substr(0, 300);
    EXPECT_EQ(reply.body, body_refused);
    EXPECT_EQ(reply.end, test::HttpReply::End::closed);
}

}  // namespace
}  // namespace tw::live_test
