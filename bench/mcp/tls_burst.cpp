// The client's side of bench/mcp/concurrency.py figure 6: <count> device commands ("back") started at
// once over https, each on a connection of its own as tw_remote_mcp's lease-bound clients send them,
// through the ProxyClient of the build it is linked with. The stand-in's certificate is trusted through
// the client's test seam, beside the built-in roots (the same set a connection carries in production).
//
//   tw_bench_tls_burst <https url> <authority.pem> <count>
//       prints "wall_ns <ns> ok <commands answered> failed <others>"
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "tw/client/proxy_client.hpp"
#include "tw/runtime.hpp"

namespace asio = boost::asio;

namespace {

asio::awaitable<void> one_command(const tw::client::ProxyClient* client, std::atomic<int>* ok, std::atomic<int>* failed) {
    auto reply = co_await client->send_command("back", {}, tw::client::Json::object());
    (reply ? ok : failed)->fetch_add(1);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: tw_bench_tls_burst <https url> <authority.pem> <count>\n");
        return 2;
    }
    std::stringstream authority;
    authority << std::ifstream(argv[2]).rdbuf();
    tw::client::HttpSettings settings;
    settings.fresh_connections = true;
    settings.test_roots = std::string(tw::client::builtin_root_certificates()) + "\n" + authority.str();
    const tw::client::ProxyClient client(argv[1], "bench", "mcp-server", std::string("L1"), settings);
    const int count = std::atoi(argv[3]);

    asio::io_context context;
    std::atomic<int> ok{0}, failed{0};
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < count; ++i) {
        asio::co_spawn(tw::client::transfer_executor(context), one_command(&client, &ok, &failed), asio::detached);
    }
    std::vector<std::thread> threads;
    for (unsigned i = 1; i < tw::runtime_thread_count(); ++i) threads.emplace_back([&] { context.run(); });
    context.run();
    for (auto& thread : threads) thread.join();
    const auto wall = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start);
    std::printf("wall_ns %lld ok %d failed %d\n", static_cast<long long>(wall.count()), ok.load(), failed.load());
    return failed == 0 ? 0 : 1;
}
