// The loop that drives every HTTP transfer of one io_context: libcurl's multi-socket interface, with
// Asio watching curl's sockets and keeping curl's timer. A transfer costs its easy handle and the
// awaiting coroutine's frame, never a thread.
#pragma once

#include <curl/curl.h>

#include <boost/asio/awaitable.hpp>

namespace tw::client {

// Where a transfer's connection comes from.
enum class ConnectionUse {
    pooled,  // the io_context's one pool: an idle connection to the same server is taken, and kept after
    own,     // a connection of the transfer's own (the easy handle asks for a fresh one, not kept)
};

// Runs `easy` to its end and gives libcurl's result. The easy handle must stay alive until then; the
// loop adds it to, and takes it off, one of the io_context's multi handles: for a pooled transfer the
// one that holds the pool, else the lane the awaiting coroutine runs on.
//
// Cancelling the awaiting coroutine (its cancellation slot) takes the transfer off the multi handle at
// once: a request not yet sent is never sent, one under way ends with its connection closed, and the
// result is CURLE_ABORTED_BY_CALLBACK. A name lookup still running then, or at the connect time-out,
// is left to finish on its own thread (the loop sets CURLOPT_QUICK_EXIT on `easy`).
//
// The loop makes and closes the sockets of `easy`'s connections itself (it sets curl's open and close
// socket hooks on `easy`): the caller sets neither.
//
// The awaiting coroutine must run on an io_context (or a strand of one).
boost::asio::awaitable<CURLcode> run_transfer(CURL* easy, ConnectionUse use);

// curl_global_init, once per process; throws std::runtime_error("failed to build HTTP client") when
// libcurl cannot start.
void ensure_curl_initialised();

}  // namespace tw::client
