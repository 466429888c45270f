// An awaited operation that cannot start completes the coroutine with the error; one that started
// completes it once, as it would have.
#include <gtest/gtest.h>

#include <exception>
#include <new>
#include <optional>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "tw/use_awaitable.hpp"

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

// How the stand-in operation goes when it is started.
enum class Start {
    fine,                  // it completes later with 7
    throws_holding_it,     // it throws before taking the handler
    throws_having_taken,   // it takes the handler (as an operation's state would), then throws
    throws_having_posted,  // it hands the handler on to complete later, then throws
    completion_lost,       // it starts, but its completion throws on the way to the handler
};

template <class Token>
auto async_operation(Start start, Token&& token) {
    return asio::async_initiate<Token, void(error_code, int)>(
        [](auto&& handler, Start start) {
            auto executor = asio::get_associated_executor(handler);
            switch (start) {
                case Start::fine:
                    asio::post(executor, [handler = std::move(handler)]() mutable { std::move(handler)(error_code(), 7); });
                    return;
                case Start::throws_holding_it:
                    throw std::bad_alloc();
                case Start::throws_having_taken: {
                    auto state = std::move(handler);
                    throw std::bad_alloc();
                }
                case Start::throws_having_posted:
                    asio::post(executor, [handler = std::move(handler)]() mutable { std::move(handler)(error_code(), 7); });
                    throw std::bad_alloc();
                case Start::completion_lost:
                    // As Asio's completion does when it finds no memory to queue the handler where it runs.
                    asio::post(executor, [handler = std::move(handler)]() mutable {
                        auto on_the_way = std::move(handler);
                        throw std::bad_alloc();
                    });
                    return;
            }
        },
        token, start);
}

struct Outcome {
    int completions = 0;
    error_code error;
    int value = 0;
    bool ended = false;
};

}  // namespace

TEST(UseAwaitable, AnOperationThatCannotStartCompletesWithItsError) {
    struct Row {
        const char* name;
        Start start;
        error_code error;
        int value;
    };
    const Row rows[] = {
        {"started", Start::fine, {}, 7},
        {"thrown before taking the handler", Start::throws_holding_it, asio::error::no_memory, 0},
        {"thrown after taking it", Start::throws_having_taken, asio::error::no_memory, 0},
        {"thrown after handing it on", Start::throws_having_posted, {}, 7},
        {"completion lost on the way", Start::completion_lost, asio::error::no_memory, 0},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        asio::io_context runtime;
        Outcome as_tuple;
        Outcome as_exception;
        asio::co_spawn(
            runtime,
            [&]() -> asio::awaitable<void> {
                auto [error, value] = co_await async_operation(row.start, tw::use_tuple);
                ++as_tuple.completions;
                as_tuple.error = error;
                as_tuple.value = value;
                try {
                    as_exception.value = co_await async_operation(row.start, tw::use_awaitable);
                } catch (const boost::system::system_error& error) {
                    as_exception.error = error.code();
                }
                ++as_exception.completions;
                as_exception.ended = true;
            },
            [](std::exception_ptr) {});
        // The loop goes on after a handler that throws, as every loop thread of both programs does.
        int thrown = 0;
        for (;;) {
            try {
                runtime.run();
                break;
            } catch (const std::bad_alloc&) {
                ++thrown;
            }
        }
        EXPECT_EQ(thrown, row.start == Start::completion_lost ? 2 : 0);
        EXPECT_EQ(as_tuple.completions, 1);
        EXPECT_EQ(as_tuple.error, row.error);
        EXPECT_EQ(as_tuple.value, row.value);
        EXPECT_TRUE(as_exception.ended);
        EXPECT_EQ(as_exception.completions, 1);
        EXPECT_EQ(as_exception.error, row.error);
        EXPECT_EQ(as_exception.value, row.value);
    }
}
