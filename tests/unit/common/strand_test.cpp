// A strand whose next turn finds no memory to be queued still runs its waiting handlers.
#include <limits>
#include <new>

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include "short_of_memory.hpp"

namespace asio = boost::asio;

// The strand runs its first handler; the second waits meanwhile, so the strand must queue another turn
// for it when the first returns. That turn finds no memory: the program used to end there.
TEST(Strand, RunsWaitingHandlersWhenItsNextTurnCannotBeQueued) {
    asio::io_context runtime;
    asio::io_context elsewhere;  // never run: holds what is posted to it
    auto strand = asio::make_strand(runtime);
    bool second_ran = false;
    asio::post(strand, [&] {
        tw::test::refused_from = 1;
        // The blocks this thread keeps for reuse go to these, so the next turn must allocate.
        for (int i = 0; i < 16; ++i) {
            try {
                asio::post(elsewhere, [] {});
            } catch (const std::bad_alloc&) {
            }
        }
    });
    asio::post(strand, [&] {
        tw::test::refused_from = std::numeric_limits<std::size_t>::max();
        second_ran = true;
    });
    runtime.run();
    tw::test::refused_from = std::numeric_limits<std::size_t>::max();
    EXPECT_TRUE(second_ran);
}
