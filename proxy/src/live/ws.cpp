#include "tw/use_awaitable.hpp"
#include "live/ws.hpp"

#include <array>
#include <chrono>
#include <string>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket.hpp>

#include "auth.hpp"
#include "lease/manager.hpp"
#include "live/capturer.hpp"
#include "server/extract.hpp"
#include "server/upgrade.hpp"
#include "tw/log.hpp"
#include "tw/text.hpp"

namespace tw::proxy::live {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using namespace asio::experimental::awaitable_operators;

namespace {

// The connection as a session reads it: first the bytes the front read past the handshake (a client
// may send its first frames in the same packet as the request), then the socket. Once those bytes are
// taken, their memory goes back and each read goes to the socket directly, into the WebSocket layer's
// own buffer.
class HandedOverStream : public beast::buffered_read_stream<beast::tcp_stream, beast::flat_buffer> {
public:
    HandedOverStream(beast::tcp_stream&& stream, beast::flat_buffer&& read_ahead)
        : buffered_read_stream(std::move(stream)) {
        buffer() = std::move(read_ahead);
        release_read_ahead_once_taken();
    }

    template <class MutableBuffers, class ReadToken>
    auto async_read_some(const MutableBuffers& buffers, ReadToken&& token) {
        if (buffer().size() > 0) return buffered_read_stream::async_read_some(buffers, std::forward<ReadToken>(token));
        release_read_ahead_once_taken();
        return next_layer().async_read_some(buffers, std::forward<ReadToken>(token));
    }

private:
    void release_read_ahead_once_taken() {
        if (buffer().size() == 0 && buffer().capacity() > 0) buffer().shrink_to_fit();
    }
};

// The WebSocket layer's closing handshake ends the socket itself (the sessions only read and write
// asynchronously, so only the asynchronous form is needed).
template <class TeardownHandler>
void async_teardown(beast::role_type role, HandedOverStream& stream, TeardownHandler&& handler) {
    using websocket::async_teardown;
    async_teardown(role, stream.next_layer(), std::forward<TeardownHandler>(handler));
}

using WsStream = websocket::stream<HandedOverStream>;
using tw::use_tuple;

// A viewer whose writes stall this long is dropped; silence from a viewer for this long is
// answered with a ping, and a viewer that still says nothing after as long again is dropped.
constexpr std::chrono::seconds write_time_limit{30};
constexpr std::chrono::seconds idle_time_limit{30};
// A viewer's messages are read only to be discarded: one larger than this ends the connection.
constexpr std::size_t viewer_message_limit = 64 * 1024;

constexpr std::string_view lease_not_found_message = R"({"message":"lease not found","type":"error"})";

std::string lower_ascii(std::string_view text) {
    std::string out(text);
    for (auto& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

// The WebSocket opening handshake as the framework checks it, in its order and with its texts.
std::optional<http::Response> refuse_handshake(const http::Request& request) {
    if (request.method != "GET") return http::Response::text(405, "Request method must be `GET`");
    auto connection = request.text_header("connection");
    if (!connection || lower_ascii(*connection).find("upgrade") == std::string::npos)
        return http::Response::text(400, "Connection header did not include 'upgrade'");
    auto upgrade = request.header("upgrade");
    if (!upgrade || !iequals_ascii(*upgrade, "websocket"))
        return http::Response::text(400, "`Upgrade` header did not include 'websocket'");
    if (!request.header("sec-websocket-key")) return http::Response::text(400, "`Sec-WebSocket-Key` header missing");
    auto version = request.header("sec-websocket-version");
    if (!version || *version != "13")
        return http::Response::text(400, "`Sec-WebSocket-Version` header did not include '13'");
    // Only an HTTP/1.1 connection can be taken over.
    if (request.version != 11)
        return http::Response::text(426, "WebSocket request couldn't be upgraded since no upgrade state was present");
    return std::nullopt;
}

// RFC 6455 4.2.1: the key is 16 bytes in Base64, so 22 characters of its alphabet and the padding "==".
bool is_sixteen_byte_key(std::string_view key) {
    constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    return key.size() == 24 && key.substr(22) == "==" &&
           key.substr(0, 22).find_first_not_of(alphabet) == std::string_view::npos;
}

// Whether the request announces a body: any Transfer-Encoding, or a Content-Length above 0 (the front
// has checked that it is a number).
bool announces_body(const http::Request& request) {
    if (request.header("transfer-encoding")) return true;
    auto length = request.header("content-length");
    return length && length->find_first_not_of('0') != std::string_view::npos;
}

// What the framework lets through but the protocol does not: an opening handshake carries no content
// (its body would be read as the viewer's first frames), and its key decodes to 16 bytes. Checked after
// every other rule, so that only a handshake that would have been taken over gets these answers. The
// body is never read: no interim 100 goes out, and the front closes the connection after the answer.
std::optional<http::Response> refuse_handshake_content(const http::Request& request) {
    if (announces_body(request)) return http::Response::text(400, "WebSocket request must not have a body");
    auto key = request.header("sec-websocket-key");
    if (!key || !is_sixteen_byte_key(*key))
        return http::Response::text(400, "`Sec-WebSocket-Key` header is not 16 bytes in Base64");
    return std::nullopt;
}

// The parts of a frame message: {"data":"<base64>","lease_id":<id>,"timestamp":<ms>,"type":"frame"}.
// The Base64 text is written from the shared frame, never copied.
struct FrameMessage {
    explicit FrameMessage(const LiveFrame& frame)
        : data(frame.data),
          tail("\",\"lease_id\":" + json_text(frame.lease_id) + ",\"timestamp\":" + std::to_string(frame.timestamp) +
               ",\"type\":\"frame\"}") {}

    std::array<asio::const_buffer, 3> buffers() const {
        static constexpr std::string_view head = "{\"data\":\"";
        return {asio::buffer(head), asio::buffer(*data), asio::buffer(tail)};
    }

    std::shared_ptr<const std::string> data;
    std::string tail;
};

// Sends one text message; false when the send failed or did not finish in time.
template <class Buffers>
asio::awaitable<bool> send_text(WsStream& ws, const Buffers& buffers) {
    asio::steady_timer limit(ws.get_executor(), write_time_limit);
    auto outcome = co_await (ws.async_write(buffers, use_tuple) || limit.async_wait(use_tuple));
    if (outcome.index() != 0) co_return false;
    auto [error, written] = std::get<0>(outcome);
    co_return !error;
}

// Reads and discards whatever the viewer sends; returns when the viewer closes or goes away.
// A failed read (a protocol error included) ends the connection in the WebSocket layer.
asio::awaitable<void> discard_viewer_messages(WsStream& ws) {
    beast::flat_buffer buffer;
    while (true) {
        auto [error, size] = co_await ws.async_read(buffer, use_tuple);
        if (error) co_return;
        buffer.consume(buffer.size());
    }
}

// Writes every frame the receiver yields until the channel closes or a send fails.
// `lease_id` names the lease in the lag event of per-lease sessions; empty for all-leases sessions.
asio::awaitable<void> forward_frames(WsStream& ws, FrameChannel::Receiver& frames, const std::string& lease_id) {
    while (true) {
        auto next = co_await frames.recv();
        if (auto* frame = std::get_if<LiveFrame>(&next)) {
            FrameMessage message(*frame);
            if (!co_await send_text(ws, message.buffers())) co_return;
        } else if (auto* lagged = std::get_if<FrameChannel::Lagged>(&next)) {
            if (!lease_id.empty())
                log::debug("tw_proxy::live::ws", "viewer lagged, skipping frames",
                           {{"lease_id", lease_id}, {"skipped", std::to_string(lagged->skipped)}});
        } else {
            co_return;
        }
    }
}

// Both directions at once; the session ends with whichever ends first.
asio::awaitable<void> run_forwarding(WsStream& ws, FrameChannel::Receiver& frames, const std::string& lease_id) {
    co_await (discard_viewer_messages(ws) || forward_frames(ws, frames, lease_id));
}

// Ends the connection without a Close frame.
void drop_connection(WsStream& ws) {
    beast::error_code ignored;
    auto& socket = beast::get_lowest_layer(ws).socket();
    socket.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    socket.close(ignored);
}

asio::awaitable<void> run_live_ws_lease(WsStream& ws, AppState state, std::string lease_id) {
    std::optional<FrameChannel::Receiver> frames;
    {
        auto lease = co_await state.lease_manager->validate(lease_id);
        if (!lease) {
            co_await send_text(ws, asio::buffer(lease_not_found_message));
            co_return;
        }
        auto receiver = co_await start_and_subscribe(*state.live, state.lease_manager, lease_id,
                                                     std::move(lease->state_dir), std::move(lease->session));
        frames.emplace(std::move(receiver));
    }
    co_await run_forwarding(ws, *frames, lease_id);
}

asio::awaitable<void> run_live_ws_all(WsStream& ws, AppState state) {
    auto leases = co_await state.lease_manager->list_all();
    for (auto& lease : leases) {
        co_await get_or_start_capturer(*state.live, state.lease_manager, lease.lease_id, std::move(lease.state_dir),
                                       std::move(lease.session));
    }
    leases.clear();
    auto frames = state.live->frames.subscribe();
    co_await run_forwarding(ws, frames, std::string());
}

// Answers the handshake (101) and runs the session on the connection; nothing is logged when it
// ends, and the connection is dropped without a Close frame.
using Session = std::function<asio::awaitable<void>(WsStream&)>;

asio::awaitable<void> take_over(http::UpgradeContext& context, Session session) {
    // Checked already by the route's own rules; Beast's stricter reading must not refuse it again.
    auto request = context.request;
    request.set(beast::http::field::connection, "upgrade");
    if (request.find(beast::http::field::host) == request.end()) request.set(beast::http::field::host, "");

    WsStream ws(std::move(context.stream), std::move(context.buffer));
    beast::get_lowest_layer(ws).expires_never();
    websocket::stream_base::timeout timeouts{};
    timeouts.handshake_timeout = std::chrono::seconds(30);
    timeouts.idle_timeout = idle_time_limit;
    timeouts.keep_alive_pings = true;
    ws.set_option(timeouts);
    ws.read_message_max(viewer_message_limit);
    auto [accept_error] = co_await ws.async_accept(request, use_tuple);
    if (accept_error) co_return;
    ws.text(true);
    // One WebSocket frame per message: the layer would otherwise cut every message into 4 KB
    // frames, each its own write and system call.
    ws.auto_fragment(false);
    co_await session(ws);
    drop_connection(ws);
}

http::Response upgrade_with(Session session) {
    http::Response response;
    response.status = 101;
    response.upgrade = [session = std::move(session)](http::UpgradeContext& context) -> asio::awaitable<void> {
        co_await take_over(context, session);
    };
    return response;
}

}  // namespace

std::optional<http::Response> refuse_live_request(const AppState& state, const http::Request& request) {
    auto query = decode_token_query(request.query);
    if (!query) return http::Response::text(query.error().status, query.error().body);
    if (auto refused = refuse_handshake(request)) return refused;
    if (!query->token || !constant_time_eq(*query->token, *state.token)) return http::Response::empty(401);
    return refuse_handshake_content(request);
}

asio::awaitable<http::HandlerResult> live_lease_ws_handler(AppState state, http::Request& request) {
    if (auto refused = refuse_live_request(state, request)) co_return std::move(*refused);
    std::string lease_id(request.param("lease_id"));
    co_return upgrade_with([state = std::move(state), lease_id = std::move(lease_id)](WsStream& ws) {
        return run_live_ws_lease(ws, state, lease_id);
    });
}

asio::awaitable<http::HandlerResult> live_all_ws_handler(AppState state, http::Request& request) {
    if (auto refused = refuse_live_request(state, request)) co_return std::move(*refused);
    co_return upgrade_with([state = std::move(state)](WsStream& ws) { return run_live_ws_all(ws, state); });
}

}  // namespace tw::proxy::live
