// The thread that accepts the front's connections.
//
// Asio keeps a record for each socket it watches and reuses those records, never freeing them, and the
// thread that accepts a connection allocates its record. Accepted on the loop's threads, each record
// lies among the connections' own buffers and coroutine frames in that thread's malloc arena; once a
// burst of connections has gone, each one still pins a page of the burst's freed memory (10,000
// connections kept 40 MiB after a trim). Accepted on a thread of its own, the records lie together in
// that thread's arena, and what a burst took can go back.
#pragma once

#include <optional>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>

namespace tw::proxy::http {

// Where to accept connections for `runtime`: the executor of a thread of its own, started on first use
// and stopped with `runtime`; nothing when that thread cannot start (accept on `runtime` then).
std::optional<boost::asio::io_context::executor_type> accepting_executor(const boost::asio::any_io_executor& runtime);

}  // namespace tw::proxy::http
