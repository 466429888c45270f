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

}  // namespace
}  // namespace tw::live_test
