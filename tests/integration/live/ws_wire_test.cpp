// What a live stream puts on the wire, read from a plain socket: each message is one WebSocket
// frame, however large.
#include <poll.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <nlohmann/json.hpp>

#include "live_fixture.hpp"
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

// A WebSocket client that sees the frames themselves, not only the messages they make up.
class RawViewer {
public:
    RawViewer(asio::io_context& io, int port, const std::string& target) : socket_(io) {
        socket_.connect({asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)});
        std::string request = "GET " + target +
                              " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
                              "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n";
        asio::write(socket_, asio::buffer(request));
        while (received_.find("\r\n\r\n") == std::string::npos) read_more();
        auto end = received_.find("\r\n\r\n") + 4;
        head_ = received_.substr(0, end);
        received_.erase(0, end);
    }

    const std::string& head() const { return head_; }

    // Sends one message as masked client frames of at most `fragment` bytes each; stops quietly when the
    // server no longer takes them.
    void send_message(std::string_view payload, std::size_t fragment) {
        const unsigned char mask[4] = {0x12, 0x34, 0x56, 0x78};
        std::size_t at = 0;
        do {
            auto piece = payload.substr(at, fragment);
            at += piece.size();
            std::string frame;
            frame += static_cast<char>((at == payload.size() ? 0x80 : 0x00) | (at == piece.size() ? 0x1 : 0x0));
            // The length in its shortest form, as the protocol requires.
            int length_bytes = piece.size() < 126 ? 0 : piece.size() < 65536 ? 2 : 8;
            frame += static_cast<char>(0x80 | (length_bytes == 0 ? piece.size() : length_bytes == 2 ? 126 : 127));
            for (int shift = 8 * length_bytes - 8; shift >= 0; shift -= 8)
                frame += static_cast<char>((piece.size() >> shift) & 0xff);
            frame.append(reinterpret_cast<const char*>(mask), 4);
            for (std::size_t i = 0; i < piece.size(); ++i) frame += static_cast<char>(piece[i] ^ mask[i % 4]);
            boost::system::error_code error;
            asio::write(socket_, asio::buffer(frame), error);
            if (error) return;
        } while (at < payload.size());
    }

    // The next text frame, past the server's pings and pongs.
    WireFrame next_text_frame() {
        while (true) {
            auto frame = next_frame();
            if (frame.opcode == 1) return frame;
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

}  // namespace
}  // namespace tw::live_test
