#include "tw/use_awaitable.hpp"
#include "server/server.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <exception>
#include <functional>
#include <iterator>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "server/accept_thread.hpp"
#include "server/framing.hpp"
#include "server/upgrade.hpp"
#include "tw/log.hpp"
#include "tw/quiet_trim.hpp"
#include "tw/text.hpp"

namespace tw::proxy::http {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

constexpr std::string_view log_target = "tw_proxy::server";
using tw::use_tuple;
constexpr std::size_t header_limit = 64 * 1024;
// The most the connection's buffer holds: a whole header or, while a body is read, framing that has not
// ended yet (a chunk-size line with its extensions, a trailer). Body bytes only pass through it to the
// reader, which counts them against the route's body limit, so framing has this bound of its own. Past
// it the read fails: a bare 400 for a header, the body reader's 400 for a body.
constexpr std::size_t connection_buffer_limit = 64 * 1024;
// The most fields a request header may have, and apart from it the trailer of a chunked body (the parser
// adds the trailer's fields to the header's). A parsed field costs well over a hundred bytes besides
// its text and the request keeps a copy of each header field, so a header or a trailer of thousands of
// tiny fields would cost many times its bytes while its handler waits; past this it is refused (431).
// Browsers send about 20 header fields, a tunnel adds about 15; Apache httpd allows 100 by default.
constexpr std::size_t max_fields = 100;
// A connection's buffer that grew past this (for a large header, a body's reads or a large trailer) is
// given back before the handler goes on: a waiting request then holds its header about twice (parsed,
// and the request's copy), not three times, and no room for reads that are over.
constexpr std::size_t kept_buffer_capacity = 8 * 1024;
// Room given to the connection's buffer before a body is read, or the body's announced size when that is
// smaller: a small body's request then waits without room it never needed. Beast sizes each read by the
// buffer's free capacity (at least 512 bytes, at most 64 KiB): after a header read that is only a few
// hundred bytes.
constexpr std::size_t body_read_room = 64 * 1024;
// The most empty lines (CRLF) taken before a request line, as Apache httpd does: a client may end a
// body with an extra CRLF. The parser takes no bare LF as a line's end anywhere, so none here either.
constexpr std::size_t max_empty_lines = 10;
// A connection that closes while the client may still be sending goes on taking its bytes after the
// answer (see close_in_stages): at most this long in all, and this long since the last bytes came.
// tw_remote_mcp, refused a 3 MB upload on loopback under load, sends the rest of it and closes within
// 130 ms of the answer, with pauses of 25 ms at most between its bytes: the bounds leave room for a
// slower network and still end a client that never stops, or stops without closing. There is no bound
// on the bytes: a client may have all of its upload in flight, and the time bound caps them anyway.
constexpr auto lingering_limit = std::chrono::seconds(2);
constexpr auto lingering_idle_limit = std::chrono::milliseconds(500);
// The room that takes the dropped bytes, in the connection's own buffer.
constexpr std::size_t discard_room = 16 * 1024;
static_assert(header_limit <= connection_buffer_limit && body_read_room <= connection_buffer_limit &&
              discard_room <= connection_buffer_limit);

// A header, or a chunked body's trailer, of `count` fields past the bound: the bare 431 the connection
// closes after. `reason` goes to the trace log.
std::optional<FramingRefusal> field_bound_refusal(std::size_t count, std::string_view reason) {
    if (count <= max_fields) return std::nullopt;
    return FramingRefusal{431, reason};
}

std::size_t field_count(const bhttp::fields& fields) {
    return static_cast<std::size_t>(std::distance(fields.begin(), fields.end()));
}

// Drops the fields past the first `kept` as they are parsed. Past the bound only that count matters
// (the request is refused): the parser keeps the framing it found in the fields on its own, and a
// burst of requests of thousands of tiny fields no longer holds them all while their bytes come in.
void drop_fields_past(bhttp::fields& fields, std::size_t kept) {
    auto field = fields.begin();
    for (std::size_t i = 0; i < kept && field != fields.end(); ++i) ++field;
    while (field != fields.end()) field = fields.erase(field);
}

void give_back_grown_room(beast::flat_buffer& buffer) {
    if (buffer.capacity() > kept_buffer_capacity) buffer.shrink_to_fit();
}

// Room for the body's bytes in the connection's buffer.
std::size_t body_room(boost::optional<std::uint64_t> announced) {
    if (announced && *announced < body_read_room) return static_cast<std::size_t>(*announced);
    return body_read_room;
}

// What a burst of requests took (thousands of waiting requests' buffers and frames, freed in every
// thread's malloc arena) goes back to the system once no request has been in flight for a second: a
// request counts from its header's arrival to its answer's end (a WebSocket session to its own end), so
// no request ever waits on the trim.
tw::QuietTrim& burst_trim() {
    static tw::QuietTrim trim;
    return trim;
}

// A limit on how long a read may wait for bytes that costs nothing per read. Each read only sets
// the deadline; one timer waits for it and, when it fires, waits again for the rest when the deadline
// moved meanwhile, or closes the socket (as a timed-out stream does) when a read is still waiting
// past it. Between reads nothing is timed. A timer armed and cancelled around every read would double
// the system calls of a large body.
class ReadDeadline {
public:
    ReadDeadline(beast::tcp_stream& stream, std::chrono::milliseconds limit)
        : state_(std::make_shared<State>(stream, limit)) {}
    ReadDeadline(const ReadDeadline&) = delete;
    ReadDeadline& operator=(const ReadDeadline&) = delete;
    ~ReadDeadline() {
        state_->socket = nullptr;  // a wait still pending finds nothing to close
        state_->timer.cancel();
    }

    // A read begins: it may wait for the limit from now.
    void begin_read() {
        state_->deadline = std::chrono::steady_clock::now() + state_->limit;
        state_->reading = true;
        if (!state_->waiting) wait_for(state_);
    }
    void end_read() { state_->reading = false; }
    // Whether the socket was closed because a read waited past the limit.
    bool expired() const { return state_->expired; }

private:
    struct State {
        State(beast::tcp_stream& stream, std::chrono::milliseconds limit)
            : socket(&stream.socket()), timer(stream.get_executor()), limit(limit) {}
        tcp::socket* socket;
        asio::steady_timer timer;
        std::chrono::milliseconds limit;
        std::chrono::steady_clock::time_point deadline{};
        bool reading = false;
        bool waiting = false;
        bool expired = false;
    };

    static void wait_for(const std::shared_ptr<State>& state) {
        state->waiting = true;
        state->timer.expires_at(state->deadline);
        state->timer.async_wait([state](const beast::error_code& error) {
            state->waiting = false;
            if (error || !state->socket || !state->reading) return;
            if (std::chrono::steady_clock::now() < state->deadline) return wait_for(state);
            state->expired = true;
            beast::error_code ignored;
            state->socket->close(ignored);
        });
    }

    std::shared_ptr<State> state_;
};

// The body of the request on one connection, read only when a handler asks for it.
class ConnectionBody final : public BodySource {
public:
    ConnectionBody(beast::tcp_stream& stream, beast::flat_buffer& buffer,
                   bhttp::request_parser<bhttp::empty_body>& header_parser, const Request& request,
                   const ConnectionLimits& limits, std::function<void()> on_finished)
        : stream_(stream), buffer_(buffer), header_parser_(header_parser), request_(request), limits_(limits),
          on_finished_(std::move(on_finished)) {}

    asio::awaitable<Result<std::size_t, BodyError>> read_some(std::span<char> out) override {
        if (!body_parser_) {
            if (header_parser_.is_done()) co_return std::size_t{0};
            if (auto length = header_parser_.content_length(); length && *length > request_.body_limit) {
                co_return err(BodyError{true, {}});
            }
            if (auto sent = co_await send_continue_if_expected(); !sent) co_return err(sent.error());
            header_fields_ = field_count(header_parser_.get());  // what the parser adds past these is the trailer
            body_parser_.emplace(std::move(header_parser_));
            body_parser_->body_limit(boost::none);
            buffer_.reserve(body_room(header_parser_.content_length()));
            // The stream's own timer would be armed around every read: the deadline takes its place.
            stream_.expires_never();
            deadline_.emplace(stream_, limits_.body_idle);
        }
        while (!body_parser_->is_done()) {
            auto& body = body_parser_->get().body();
            body.data = out.data();
            body.size = out.size();
            deadline_->begin_read();
            auto [error, ignored] = co_await bhttp::async_read_some(stream_, buffer_, *body_parser_, use_tuple);
            deadline_->end_read();
            drop_fields_past(body_parser_->get(), header_fields_ + max_fields + 1);   // a trailer's
            if (error == bhttp::error::need_buffer) error = {};
            std::size_t got = out.size() - body.size;
            if (error && deadline_->expired()) error = beast::error::timeout;
            if (error) co_return err(BodyError{false, error.message()});
            received_ += got;
            if (received_ > request_.body_limit) co_return err(BodyError{true, {}});
            if (body_parser_->is_done()) {
                refusal_ = end_of_body();
                if (refusal_) co_return err(BodyError{false, std::string(refusal_->reason)});
            }
            if (got > 0) co_return got;
        }
        co_return std::size_t{0};
    }

    std::optional<std::uint64_t> expected_size() const override {
        auto length = body_parser_ ? body_parser_->content_length() : header_parser_.content_length();
        if (!length) return std::nullopt;
        return *length;
    }

    // Whether the whole body has been read (so the connection can serve another request).
    bool finished() const { return body_parser_ ? body_parser_->is_done() : header_parser_.is_done(); }

    // Why the request is refused after all, though its handler runs: its trailer.
    const std::optional<FramingRefusal>& refusal() const { return refusal_; }

private:
    // The body has been read to its end. Its trailer is dropped (nobody reads it) and the room it took
    // in the buffer given back, as a large header's is; one of more fields than the bound refuses the
    // request.
    std::optional<FramingRefusal> end_of_body() {
        auto& message = body_parser_->get();
        auto refusal = field_bound_refusal(field_count(message) - header_fields_, "too many trailer fields");
        for (auto field = std::next(message.begin(), static_cast<std::ptrdiff_t>(header_fields_));
             field != message.end();)
            field = message.erase(field);
        give_back_grown_room(buffer_);
        if (!refusal) on_finished_();
        return refusal;
    }

    // The interim reply is HTTP/1.1's: an HTTP/1.0 request's expectation is ignored (RFC 9110 10.1.1).
    asio::awaitable<Result<Unit, BodyError>> send_continue_if_expected() {
        if (request_.version < 11) co_return Unit{};
        auto expect = request_.header("expect");
        if (!expect || !iequals_ascii(*expect, "100-continue")) co_return Unit{};
        static constexpr std::string_view interim = "HTTP/1.1 100 Continue\r\n\r\n";
        stream_.expires_after(limits_.send_idle);
        auto [error, written] = co_await asio::async_write(stream_, asio::buffer(interim), use_tuple);
        if (error) co_return err(BodyError{false, error.message()});
        co_return Unit{};
    }

    beast::tcp_stream& stream_;
    beast::flat_buffer& buffer_;
    bhttp::request_parser<bhttp::empty_body>& header_parser_;
    std::optional<bhttp::request_parser<bhttp::buffer_body>> body_parser_;
    const Request& request_;
    const ConnectionLimits& limits_;
    std::optional<ReadDeadline> deadline_;   // from the first read of the body
    std::size_t header_fields_ = 0;       // counted when the body's reading starts
    std::function<void()> on_finished_;   // once the last byte of the body has been read
    std::uint64_t received_ = 0;
    std::optional<FramingRefusal> refusal_;
};

Request make_request(const bhttp::request<bhttp::empty_body>& header) {
    Request request;
    request.method = std::string(header.method_string());
    request.version = header.version();
    request.target = std::string(header.target());
    auto [path, query] = split_target(request.target);
    request.path = std::move(path);
    request.query = std::move(query);
    request.headers.reserve(16);
    for (const auto& field : header) {
        request.headers.push_back({std::string(field.name_string()), std::string(field.value())});
    }
    return request;
}

// Writes the whole message; a write that sends nothing within `send_idle` ends the connection.
template <class Serializer>
asio::awaitable<beast::error_code> write_message(beast::tcp_stream& stream, Serializer& serializer,
                                                 std::chrono::milliseconds send_idle) {
    while (!serializer.is_done()) {
        stream.expires_after(send_idle);
        auto [error, written] = co_await bhttp::async_write_some(stream, serializer, use_tuple);
        if (error) co_return error;
    }
    co_return beast::error_code{};
}

asio::awaitable<beast::error_code> write_response(beast::tcp_stream& stream, Response& response, bool head,
                                                  bool keep_alive, unsigned version, std::chrono::milliseconds send_idle) {
    auto fill = [&](auto& message) {
        message.version(version);
        message.result(response.status);
        for (auto& header : response.headers) message.set(header.name, header.value);
        message.keep_alive(keep_alive);
    };
    if (head) {
        bhttp::response<bhttp::empty_body> message;
        fill(message);
        message.content_length(response.body.size());
        bhttp::response_serializer<bhttp::empty_body> serializer(message);
        serializer.split(false);
        co_return co_await write_message(stream, serializer, send_idle);
    }
    bhttp::response<bhttp::string_body> message;
    fill(message);
    message.body() = std::move(response.body);
    message.prepare_payload();
    bhttp::response_serializer<bhttp::string_body> serializer(message);
    co_return co_await write_message(stream, serializer, send_idle);
}

// The ERROR event of a request whose handler or WebSocket session ended by an exception.
void log_failed_request(const Request& request, const std::exception_ptr& failure) {
    log::error(log_target, "request failed",
               {{"method", request.method}, log::string_value("path", request.path), {"error", exception_text(failure)}});
}

// The router's answer, or, when the handler ends by an exception (it has written nothing then),
// 500 and the ERROR event; the connection closes after that answer.
struct Answer {
    Response response;
    bool failed = false;
    bool dropped = false;   // its client went away: nothing to answer
};

asio::awaitable<Answer> answer(const Router& router, Request& request) {
    std::exception_ptr failure;
    try {
        // Not Answer{co_await ...}: g++ 12 destroys a temporary of a braced initialiser twice there.
        Response response = co_await router.handle(request);
        co_return Answer{std::move(response)};
    } catch (...) {
        failure = std::current_exception();
    }
    // Dropped because its client went away (see DepartureWatch): nobody to answer, nothing failed.
    if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none)
        co_return Answer{Response::empty(500), true, true};
    log_failed_request(request, failure);
    co_return Answer{api_error_into_response(ApiError::internal("handler ended by an exception")), true};
}

// Reads the connection while its request's handler runs, once the request's body has been read, and
// drops the request when the client goes away: at the end of its stream (a half-closed client counts as
// gone) or a failed read it emits the connection task's cancellation, which ends the handler's wait.
// The bytes that come meanwhile are the next request's: they are kept for it, up to the room left in
// the connection's buffer; once that is full, reading stops and so does the watch. Reading begins when
// the connection's one timer next fires, at most `first_read_delay` later: a handler that answers in the
// meantime (most do) costs no read, no post and no timer of its own.
class DepartureWatch {
public:
    DepartureWatch(tcp::socket& socket, asio::cancellation_signal& drop)
        : state_(std::make_shared<State>(socket, drop)) {}
    DepartureWatch(const DepartureWatch&) = delete;
    DepartureWatch& operator=(const DepartureWatch&) = delete;
    ~DepartureWatch() {
        state_->active = false;
        state_->timer.cancel();
    }

    // Watches from now on; `room` is how many bytes of the next request may be kept.
    void start(std::size_t room) {
        if (state_->active) return;
        state_->active = true;
        state_->room = room;
        if (state_->timer_waiting) return;
        state_->timer_waiting = true;
        state_->timer.expires_after(first_read_delay);
        state_->timer.async_wait([state = state_](const beast::error_code& error) {
            state->timer_waiting = false;
            if (!error) read_next(state);
        });
    }

    bool client_gone() const { return state_->gone; }

    // Ends the watch (waiting for a read in flight) and appends the bytes it kept to `buffer`.
    asio::awaitable<void> stop(beast::flat_buffer& buffer) {
        state_->active = false;
        if (state_->reading) {
            state_->read_ended.emplace(state_->socket.get_executor(), asio::steady_timer::time_point::max());
            beast::error_code ignored;
            state_->socket.cancel(ignored);
            co_await state_->read_ended->async_wait(use_tuple);
        }
        if (state_->kept.empty()) co_return;
        auto room = buffer.prepare(state_->kept.size());
        buffer.commit(asio::buffer_copy(room, asio::buffer(state_->kept)));
        state_->kept.clear();
    }

private:
    static constexpr std::size_t read_step = 16 * 1024;
    static constexpr auto first_read_delay = std::chrono::milliseconds(50);

    struct State {
        State(tcp::socket& socket, asio::cancellation_signal& drop)
            : socket(socket), drop(drop), timer(socket.get_executor()) {}
        tcp::socket& socket;
        asio::cancellation_signal& drop;
        asio::steady_timer timer;
        bool timer_waiting = false;
        std::string kept;
        std::size_t room = 0;
        bool active = false;    // watching wanted
        bool reading = false;   // a read in flight
        bool gone = false;
        std::optional<asio::steady_timer> read_ended;   // cancelled when the read in flight ends
    };

    static void read_next(const std::shared_ptr<State>& state) {
        if (!state->active || state->reading || state->kept.size() >= state->room) return;
        const std::size_t at = state->kept.size();
        state->kept.resize(at + std::min(read_step, state->room - at));
        state->reading = true;
        state->socket.async_read_some(asio::buffer(state->kept.data() + at, state->kept.size() - at),
                                      [state, at](const beast::error_code& error, std::size_t got) {
                                          state->reading = false;
                                          state->kept.resize(at + got);
                                          if (state->read_ended) state->read_ended->cancel();
                                          if (!state->active) return;
                                          if (!error) return read_next(state);
                                          state->gone = true;
                                          state->active = false;
                                          state->drop.emit(asio::cancellation_type::terminal);
                                      });
    }

    std::shared_ptr<State> state_;
};

void shut_write_side(beast::tcp_stream& stream) {
    beast::error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
}

// Closes a connection whose client may still be sending: a body left unread, a request that could not
// be read. Closed at once with bytes unread, the socket would answer them with a reset, and a client
// still sending meets that reset before it reads the answer, which is then lost. So the write side is
// shut first (the client reads the answer, then the end of the stream), and what still arrives is read
// and dropped until the client closes or a bound is reached. A timer on the stream bounds each read.
asio::awaitable<void> close_in_stages(beast::tcp_stream& stream, beast::flat_buffer& buffer) {
    shut_write_side(stream);
    const auto deadline = std::chrono::steady_clock::now() + lingering_limit;
    buffer.clear();
    const auto room = buffer.prepare(discard_room);
    for (auto now = std::chrono::steady_clock::now(); now < deadline; now = std::chrono::steady_clock::now()) {
        stream.expires_at(std::min(deadline, now + lingering_idle_limit));
        auto [error, ignored] = co_await stream.async_read_some(room, use_tuple);
        if (error) break;  // the client's end, a reset, or a bound
    }
}

// Whether a header read ended because the client went away or ran out of time: nothing to answer then.
bool client_went_away(const beast::error_code& error) {
    return error == bhttp::error::end_of_stream || error == asio::error::eof ||
           error == asio::error::connection_reset || error == beast::error::timeout;
}

// Answers a request whose header cannot be read, or whose body cannot be delimited, with a bare status;
// the connection closes after it. Gives whether the answer went out (the client may still be sending).
asio::awaitable<bool> refuse_unreadable(beast::tcp_stream& stream, unsigned status, std::string reason,
                                        const ConnectionLimits& limits) {
    log::trace(log_target, "unreadable request", {{"error", std::move(reason)}});
    Response refusal = Response::empty(status);
    auto write_error = co_await write_response(stream, refusal, false, false, 11, limits.send_idle);
    co_return !write_error;
}

asio::awaitable<bool> refuse_unreadable(beast::tcp_stream& stream, const FramingRefusal& refusal,
                                        const ConnectionLimits& limits) {
    return refuse_unreadable(stream, refusal.status, std::string(refusal.reason), limits);
}

using HeaderParser = bhttp::request_parser<bhttp::empty_body>;

// Reads until `parser` has a whole header, as Beast's own read does (the same errors), but hands each
// read's bytes to the parser at once and drops the fields past the bound after each: a header's fields
// are parsed as they come, and while thousands of tiny ones of a request past the bound arrive, the
// connection holds a bounded number of them, not all (with a burst of such requests, all at once).
asio::awaitable<beast::error_code> read_header_into(beast::tcp_stream& stream, beast::flat_buffer& buffer,
                                                    HeaderParser& parser) {
    while (true) {
        if (buffer.size() > 0) {
            beast::error_code error;
            buffer.consume(parser.put(buffer.data(), error));
            drop_fields_past(parser.get(), max_fields + 1);
            if (!error && parser.is_header_done()) co_return error;
            if (error && error != bhttp::error::need_more) co_return error;
        }
        const std::size_t room = beast::read_size(buffer, 64 * 1024);
        if (room == 0) co_return bhttp::error::buffer_overflow;
        auto [error, got] = co_await stream.async_read_some(buffer.prepare(room), use_tuple);
        if (error == asio::error::eof) {
            if (!parser.got_some()) co_return bhttp::error::end_of_stream;
            beast::error_code eof_error;
            parser.put_eof(eof_error);
            co_return eof_error ? eof_error : beast::error_code(bhttp::error::partial_message);
        }
        if (error) co_return error;
        buffer.commit(got);
    }
}

// Reads the next request's header into a new parser. Empty lines before its request line are taken
// (RFC 9112 2.2), up to the bound; the parser refuses whatever else comes first, as it refuses an
// empty line (a method cannot begin with CR), without taking a byte. `parser` holds the last parser.
asio::awaitable<beast::error_code> read_request_header(beast::tcp_stream& stream, beast::flat_buffer& buffer,
                                                       std::optional<HeaderParser>& parser) {
    for (std::size_t empty_lines = 0;;) {
        parser.emplace();
        parser->header_limit(header_limit);
        parser->body_limit(boost::none);
        const auto error = co_await read_header_into(stream, buffer, *parser);
        if (error != bhttp::error::bad_method) co_return error;
        const std::string_view bytes(static_cast<const char*>(buffer.data().data()), buffer.size());
        if (bytes == "\r") {   // its line feed is still on the way
            auto [read_error, got] = co_await stream.async_read_some(buffer.prepare(beast::read_size(buffer, 512)),
                                                                     use_tuple);
            if (read_error) co_return read_error;
            buffer.commit(got);
            continue;
        }
        if (!bytes.starts_with("\r\n") || empty_lines == max_empty_lines) co_return error;
        buffer.consume(2);
        ++empty_lines;
    }
}

asio::awaitable<void> serve_connection(tcp::socket socket, std::shared_ptr<const Router> router,
                                       ConnectionLimits limits, std::shared_ptr<asio::cancellation_signal> drop) {
    beast::tcp_stream stream(std::move(socket));
    beast::flat_buffer buffer(connection_buffer_limit);
    DepartureWatch watch(stream.socket(), *drop);
    bool input_left = false;  // the connection closes with request bytes unread, more perhaps on the way
    while (true) {
        std::optional<HeaderParser> parser;
        // From the connection's start or the end of the previous answer; a timed-out read closes the stream.
        stream.expires_after(limits.header);
        const auto read_error = co_await read_request_header(stream, buffer, parser);
        if (read_error) {
            if (!client_went_away(read_error)) {
                input_left = co_await refuse_unreadable(stream, 400, read_error.message(), limits);
            }
            break;
        }
        auto& header_parser = *parser;
        auto& header = header_parser.get();
        // Until answered or dropped; a WebSocket session that takes the connection over counts to its end,
        // so what its viewer took goes back once the last session has gone.
        tw::WorkInFlight in_flight(burst_trim());
        if (auto refusal = field_bound_refusal(field_count(header), "too many header fields")) {
            input_left = co_await refuse_unreadable(stream, *refusal, limits);
            break;
        }
        give_back_grown_room(buffer);
        Request request = make_request(header);
        if (auto refusal = transfer_coding_refusal(request, header_parser.chunked())) {
            input_left = co_await refuse_unreadable(stream, *refusal, limits);
            break;
        }
        auto watch_from_here = [&watch, &buffer] { watch.start(connection_buffer_limit - buffer.size()); };
        ConnectionBody body(stream, buffer, header_parser, request, limits, watch_from_here);
        request.body = &body;
        // Read before the handler runs: reading the body moves the header out of its parser.
        const bool wants_keep_alive = header.keep_alive();
        const unsigned version = header.version();

        // No limit runs while the handler works: only reads and writes on the connection are timed.
        // A client that goes away meanwhile drops its request: the handler's wait is cancelled (a
        // device tool it started runs on by itself) and the connection closes at once.
        if (body.finished()) watch_from_here();
        Answer answered = co_await answer(*router, request);
        if (answered.dropped || watch.client_gone()) co_return;
        co_await watch.stop(buffer);
        if (auto refusal = body.refusal()) {
            input_left = co_await refuse_unreadable(stream, *refusal, limits);
            break;
        }
        Response& response = answered.response;
        if (response.upgrade && response.status == 101) {
            // The session keeps its own time rules from here on.
            stream.expires_never();
            // The session has answered on the connection already: a failure can only be logged.
            UpgradeContext context(stream, header, buffer);
            std::exception_ptr failure;
            try {
                co_await response.upgrade(context);
            } catch (...) {
                failure = std::current_exception();
            }
            if (failure) log_failed_request(request, failure);
            co_return;
        }
        // A body left unread would be taken for the next request: close instead.
        bool keep_alive = wants_keep_alive && body.finished() && !answered.failed;
        auto write_error = co_await write_response(stream, response, request.method == "HEAD", keep_alive, version,
                                                   limits.send_idle);
        if (write_error) break;
        if (!keep_alive) {
            input_left = !body.finished() || buffer.size() > 0;
            break;
        }
    }
    if (input_left) {
        co_await close_in_stages(stream, buffer);
    } else {
        shut_write_side(stream);
    }
}

// A connection task that ended by an exception outside any handler (reading a header, writing an answer).
void log_connection_failure(const std::exception_ptr& failure) {
    if (failure) log::error(log_target, "connection failed", {{"error", exception_text(failure)}});
}

// Starts a connection's task on the loop it was accepted for (the caller's). The signal outlives the
// task: its completion handler holds the last owner.
void start_connection(tcp::socket socket, std::shared_ptr<const Router> router, ConnectionLimits limits) {
    auto drop = std::make_shared<asio::cancellation_signal>();
    auto slot = drop->slot();
    auto executor = socket.get_executor();
    asio::co_spawn(executor, serve_connection(std::move(socket), std::move(router), limits, drop),
                   asio::bind_cancellation_slot(slot, [drop](std::exception_ptr failure) {
                       log_connection_failure(failure);
                   }));
}

// At most this many connections handed to one loop wait there for their tasks to start. A loop busy
// with a burst thus holds few accepted sockets it has not begun on, and accepting waits for room rather
// than taking connections in faster than the loops start on them. Below the bound a hand-over costs
// one post and no answer back.
constexpr int max_handed_over = 32;

// The loops that serve connections, each with the count of connections handed to it whose tasks have
// not started. Shared by the accepting task and the hand-overs in flight.
class Handover : public std::enable_shared_from_this<Handover> {
public:
    explicit Handover(const std::vector<LoopExecutor>& loops, asio::any_io_executor accepting)
        : accepting_(std::move(accepting)) {
        for (const auto& loop : loops) loops_.push_back(std::make_unique<Loop>(loop));
    }

    struct Loop {
        explicit Loop(LoopExecutor executor) : executor(std::move(executor)) {}
        LoopExecutor executor;
        std::atomic<int> waiting{0};
    };

    // The next loop in turn that has room, or none when every loop is full. The turn moves on with
    // hand_over().
    Loop* next_with_room() {
        for (std::size_t tried = 0; tried < loops_.size(); ++tried) {
            Loop& loop = *loops_[(next_ + tried) % loops_.size()];
            if (loop.waiting.load() < max_handed_over) {
                next_ = (next_ + tried) % loops_.size();
                return &loop;
            }
        }
        return nullptr;
    }

    // Hands the accepted connection to its loop: its socket is registered with that loop (here, on the
    // accepting thread) and its task starts there. Accepting thread only.
    void hand_over(Loop& loop, int fd, const tcp& protocol, const std::shared_ptr<const Router>& router,
                   const ConnectionLimits& limits) {
        next_ = (next_ + 1) % loops_.size();
        std::optional<tcp::socket> socket;
        try {
            socket.emplace(loop.executor, protocol, fd);
        } catch (...) {
            ::close(fd);  // not taken: that connection closes unanswered
            return;
        }
        loop.waiting.fetch_add(1);
        try {
            asio::post(loop.executor, [socket = std::move(*socket), router, limits, self = shared_from_this(),
                                       &loop]() mutable {
                try {
                    start_connection(std::move(socket), std::move(router), limits);
                } catch (...) {
                    // No memory to serve it: that connection closes unanswered, and accepting goes on.
                }
                self->started(loop);
            });
        } catch (...) {
            loop.waiting.fetch_sub(1);  // not handed over: the socket closes here
        }
    }

    bool any_room() const {
        for (const auto& loop : loops_) {
            if (loop->waiting.load() < max_handed_over) return true;
        }
        return false;
    }

    // Waits on the accepting thread until some loop has room (or, should a wake-up have found no memory
    // to be posted, a moment passes).
    asio::awaitable<void> wait_for_room() {
        asio::steady_timer room(accepting_, std::chrono::milliseconds(50));
        room_ = &room;
        struct Forget {
            Handover& handover;
            ~Forget() { handover.room_ = nullptr; }
        } forget{*this};
        accepting_waits_.store(true);
        // A loop that made room before the flag was up is seen here; one after it wakes the timer.
        if (!any_room()) co_await room.async_wait(use_tuple);
        accepting_waits_.store(false);
    }

private:
    // A loop has started a task handed to it. When accepting waits for room, it is woken.
    void started(Loop& loop) {
        loop.waiting.fetch_sub(1);
        if (!accepting_waits_.exchange(false)) return;
        try {
            asio::post(accepting_, [self = shared_from_this()] {
                if (self->room_) self->room_->cancel();
            });
        } catch (...) {
            // No memory for the wake-up: the wait for room ends by its own bound.
        }
    }

    asio::any_io_executor accepting_;
    std::vector<std::unique_ptr<Loop>> loops_;
    std::size_t next_ = 0;                    // accepting thread only
    asio::steady_timer* room_ = nullptr;      // accepting thread only: the wait for room, while it lasts
    std::atomic<bool> accepting_waits_{false};
};

}  // namespace

namespace {

// Connections taken from the listener before its next wait: a burst is taken in batches, and the
// accepting thread looks at its other work between them.
constexpr int accept_batch = 64;

// Why an accept failed, when that was no passing condition (a connection that went away before it was
// taken, an interrupted call); nothing when no connection waits any longer.
std::optional<boost::system::error_code> accept_failure(int error) {
    if (error == EAGAIN || error == EWOULDBLOCK) return std::nullopt;
    if (error == EINTR || error == ECONNABORTED || error == EPROTO) return boost::system::error_code{};
    return boost::system::error_code(error, boost::system::system_category());
}

// Takes the connections that wait on the listener, each for the next loop in turn that has room, until
// none waits, no loop has room or the batch is full. Gives a failure that is worth a pause.
boost::system::error_code accept_waiting(tcp::acceptor& acceptor, const tcp& protocol, Handover& handover,
                                         const std::shared_ptr<const Router>& router, const ConnectionLimits& limits) {
    for (int taken = 0; taken < accept_batch;) {
        auto* loop = handover.next_with_room();
        if (!loop) break;
        const int fd = ::accept4(acceptor.native_handle(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            auto failure = accept_failure(errno);
            if (!failure) break;
            if (*failure) return *failure;
            continue;
        }
        ++taken;
        const int on = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        handover.hand_over(*loop, fd, protocol, router, limits);
    }
    return {};
}

// What the accepting keeps across its restarts.
struct Accepting {
    Accepting(tcp::acceptor listener, const std::vector<LoopExecutor>& loops, std::shared_ptr<const Router> router,
              ConnectionLimits limits)
        : acceptor(std::move(listener)), home(acceptor.get_executor()), router(std::move(router)), limits(limits),
          handover(std::make_shared<Handover>(loops, home)), pause(home) {
        protocol = acceptor.local_endpoint(error).protocol();
        if (!error) acceptor.non_blocking(true, error);
    }
    tcp::acceptor acceptor;
    asio::any_io_executor home;   // where the accepting runs: one thread
    std::shared_ptr<const Router> router;
    ConnectionLimits limits;
    std::shared_ptr<Handover> handover;
    asio::steady_timer pause;
    tcp protocol = tcp::v4();
    boost::system::error_code error;   // a failure the next round pauses for
    // Starts since the last round that went through. An io_context destroyed without being stopped drops
    // each task it is handed while it shuts down, the accepting's new one too: this bounds that.
    int restarts = 0;
};

constexpr int restarts_at_most = 100;

asio::awaitable<void> accept_connections(std::shared_ptr<Accepting> accepting);

// Starts the accepting task anew after its task was torn down by a failed allocation, trying a few times.
void restart_accepting(const std::shared_ptr<Accepting>& accepting) noexcept {
    for (int attempt = 0; attempt < 100; ++attempt) {
        try {
            asio::co_spawn(accepting->home, accept_connections(accepting), asio::detached);
            return;
        } catch (...) {
        }
    }
}

// Whether the io_context behind `executor` has been stopped (it is ending, or has ended); true for an
// executor of anything else.
bool context_stopped(const asio::any_io_executor& executor) {
    const auto* io = executor.target<asio::io_context::executor_type>();
    return !io || io->context().stopped();
}

// Asio starts an operation that a coroutine awaits only once the coroutine has suspended; when that start
// finds no memory, the handler that held the task is dropped and the task's frames are destroyed later
// (posted to its executor), without an answer. This guard, in the accepting task, starts the accepting
// again when its task goes that way, and not when its io_context has been stopped and drops its tasks.
class AcceptingGuard {
public:
    explicit AcceptingGuard(std::shared_ptr<Accepting> accepting) : accepting_(std::move(accepting)) {}
    AcceptingGuard(const AcceptingGuard&) = delete;
    AcceptingGuard& operator=(const AcceptingGuard&) = delete;
    ~AcceptingGuard() {
        if (!context_stopped(accepting_->home) && accepting_->restarts++ < restarts_at_most) {
            restart_accepting(accepting_);
        }
    }

private:
    std::shared_ptr<Accepting> accepting_;
};

// Accepts connections on one thread (the accepting thread, or the first loop) and hands each to the next
// loop in turn that has room, where its task starts: its coroutine frame is allocated on that loop's
// thread, its socket's record on the accepting thread (see accept_thread.hpp). It never ends while its
// io_context runs.
asio::awaitable<void> accept_connections(std::shared_ptr<Accepting> accepting) {
    AcceptingGuard guard(accepting);
    auto& error = accepting->error;
    while (true) {
        try {
            if (!error && !accepting->handover->any_room()) {
                co_await accepting->handover->wait_for_room();
                continue;
            }
            if (!error) std::tie(error) = co_await accepting->acceptor.async_wait(tcp::acceptor::wait_read, use_tuple);
            if (!error) {
                error = accept_waiting(accepting->acceptor, accepting->protocol, *accepting->handover, accepting->router,
                                       accepting->limits);
            }
            if (error) log::warn(log_target, "accept failed", {{"error", error.message()}});
            accepting->restarts = 0;
        } catch (...) {
            // No memory for what this round needed: the connections it took close unanswered.
            error = asio::error::no_memory;
        }
        if (error) {
            // Out of descriptors or memory: wait a moment instead of spinning.
            accepting->pause.expires_after(std::chrono::milliseconds(50));
            co_await accepting->pause.async_wait(use_tuple);
            error = {};
        }
    }
}

// The io_context behind an acceptor's executor: the one loop when serve() is given none.
LoopExecutor loop_of(const asio::any_io_executor& executor) {
    if (const auto* io = executor.target<LoopExecutor>()) return *io;
    throw std::invalid_argument("the listener is not on an io_context");
}

}  // namespace

asio::awaitable<void> serve(tcp::acceptor acceptor, std::shared_ptr<const Router> router, ConnectionLimits limits) {
    auto loop = loop_of(acceptor.get_executor());
    return serve(std::move(acceptor), std::move(router), {loop}, limits);
}

asio::awaitable<void> serve(tcp::acceptor acceptor, std::shared_ptr<const Router> router,
                            std::vector<LoopExecutor> loops, ConnectionLimits limits) {
    auto runtime = acceptor.get_executor();
    std::shared_ptr<Accepting> accepting;
    if (auto thread = accepting_executor(runtime)) {
        boost::system::error_code error;
        const auto protocol = acceptor.local_endpoint(error).protocol();
        const auto listener = error ? tcp::acceptor::native_handle_type(-1) : acceptor.release(error);
        if (!error) {
            accepting = std::make_shared<Accepting>(tcp::acceptor(*thread, protocol, listener), loops, router, limits);
        }
    }
    // No accepting thread: accept on the acceptor's own loop.
    if (!accepting) accepting = std::make_shared<Accepting>(std::move(acceptor), loops, router, limits);
    asio::co_spawn(accepting->home, accept_connections(accepting), asio::detached);
    // The accepting task alone owns what it uses, so it all goes with the task's io_context (the accepting
    // thread's, which ends before the runtime's).
    accepting.reset();
    // The accepting never ends: serving goes on until the process ends.
    asio::steady_timer forever(runtime, asio::steady_timer::time_point::max());
    co_await forever.async_wait(use_tuple);
}

}  // namespace tw::proxy::http
