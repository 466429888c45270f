#include "server/loops.hpp"

#include <optional>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/steady_timer.hpp>

#include "tw/runtime.hpp"

namespace tw::proxy::http {
namespace asio = boost::asio;

// One loop of its own: it runs until stopped, with or without work.
struct Loops::Own {
    asio::io_context context{1};
    std::optional<asio::executor_work_guard<LoopExecutor>> kept{std::in_place, context.get_executor()};
    std::thread thread;
};

Loops::Loops(asio::io_context& first, unsigned count, StartThread start_thread) : first_(first) {
    try {
        own_.reserve(count > 1 ? count - 1 : 0);
    } catch (...) {
        return;  // the caller's loop serves alone
    }
    for (unsigned i = 1; i < count; ++i) {
        try {
            auto loop = std::make_unique<Own>();
            // Its reactor (an epoll set, an event and a timer descriptor) now, not with the first connection
            // it is handed: the descriptors a burst leaves behind are then none at all.
            asio::steady_timer{loop->context};
            auto body = [context = &loop->context] { tw::run_io_thread(*context); };
            loop->thread = start_thread ? start_thread(body) : std::thread(body);
            own_.push_back(std::move(loop));
        } catch (...) {
            // No thread (or no memory) for this loop: it is left out, and the others serve.
        }
    }
}

Loops::~Loops() { stop(); }

void Loops::stop() {
    for (auto& loop : own_) {
        loop->kept.reset();
        loop->context.stop();
    }
    for (auto& loop : own_) {
        if (loop->thread.joinable()) loop->thread.join();
    }
}

std::vector<LoopExecutor> Loops::executors() const {
    std::vector<LoopExecutor> executors{first_.get_executor()};
    for (const auto& loop : own_) executors.push_back(loop->context.get_executor());
    return executors;
}

}  // namespace tw::proxy::http
