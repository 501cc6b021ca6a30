// Throughput of the dev-server proxy: the node dev server of the proxy's tests answered
// directly and through the proxy (the real listener with the proxy as its router, on the
// runtime's one thread), in one run, for small and large bodies. Keep-alive clients on a separate
// io_context with four threads each send a GET, read the whole answer, then send the next.
//
//   preview_proxy_bench [seconds] [connections]     (default 3 s and 16 connections)

#include <pthread.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>

#include "bench/http_load.h"
#include "core/rt/runtime.h"
#include "core/testing/node_server.h"
#include "server/preview/proxy/preview_proxy.h"
#include "server/web_server/listener.h"

namespace {

namespace asio = boost::asio;
namespace proxy = qb::server::preview::proxy;
namespace web_server = qb::server::web_server;
using namespace std::chrono_literals;

class ProxyRouter final : public web_server::RequestRouter {
 public:
  explicit ProxyRouter(proxy::ProxyTarget target) : target_(std::move(target)) {}
  asio::awaitable<web_server::Response> handle(web_server::Request& request) override {
    co_return co_await proxy_.forward(target_, request);
  }
  asio::awaitable<web_server::WsAnswer> upgrade(web_server::Request& request) override {
    co_return co_await proxy_.forward_websocket(target_, request);
  }

 private:
  proxy::PreviewProxy proxy_;
  proxy::ProxyTarget target_;
};

struct Figures {
  double rate = 0;
  double mb_per_s = 0;
  long failed = 0;
};

Figures run(std::uint16_t port, std::size_t size, int connections, double seconds) {
  const std::string request = "GET /bytes?n=" + std::to_string(size) +
                              " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                              "\r\nAccept: */*\r\n\r\n";
  asio::io_context io;
  std::atomic<bool> stop{false};
  std::atomic<long> done{0};
  std::atomic<long> failed{0};
  for (int i = 0; i < connections; ++i) {
    const auto whole = [size](const qb::bench::HttpAnswer& res) {
      return res.result_int() == 200 && res.body().size() == size;
    };
    asio::co_spawn(io,
                   qb::bench::keep_alive_client(port, request, stop, done, failed, whole, size + 1),
                   [&](std::exception_ptr e) {
                     if (e) failed.fetch_add(1);
                   });
  }
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back([&] { io.run(); });
  // A short warm-up, then the measured window.
  std::this_thread::sleep_for(300ms);
  const long before = done.load();
  const auto start = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  const long after = done.load();
  const double elapsed =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  stop = true;
  for (auto& t : threads) t.join();
  Figures f;
  f.rate = static_cast<double>(after - before) / elapsed;
  f.mb_per_s = f.rate * static_cast<double>(size) / 1e6;
  f.failed = failed.load();
  return f;
}

// The CPU time the calling thread has used, in seconds.
double thread_cpu_seconds() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// The runtime thread's CPU time; the first call also names the thread, for perf and top.
asio::awaitable<double> runtime_cpu_seconds() {
  ::pthread_setname_np(::pthread_self(), "qb-runtime");
  co_return thread_cpu_seconds();
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 3.0;
  const int connections = argc > 2 ? std::atoi(argv[2]) : 16;

  std::optional<qb::testing::NodeServer> dev;
  try {
    dev.emplace(std::filesystem::path(QB_TESTS_DIR) / "integration/preview_dev_server.mjs");
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  const auto dev_port = dev->port();

  qb::rt::Runtime runtime;
  auto bound = runtime.block_on(web_server::Listener::bind(runtime.executor(), 0));
  if (!bound) {
    std::fprintf(stderr, "bind: %s\n", bound.error().c_str());
    return 1;
  }
  auto listener = *bound;
  proxy::ProxyTarget target;
  target.port = dev_port;
  listener->attach(std::make_shared<ProxyRouter>(target));

  std::printf("%-8s %10s %12s %10s %12s %10s %8s %8s %8s\n", "body", "direct/s", "direct MB/s",
              "proxy/s", "proxy MB/s", "ratio", "failed", "conns", "rt cpu");
  bool ok = true;
  for (const std::size_t size : {std::size_t{1024}, std::size_t{1u << 20}}) {
    const auto direct = run(dev_port, size, connections, seconds);
    // The runtime thread's share of one CPU while it served the proxied run (warm-up included).
    const double cpu_before = runtime.block_on(runtime_cpu_seconds());
    const auto wall_before = std::chrono::steady_clock::now();
    const auto proxied = run(listener->port(), size, connections, seconds);
    const double cpu = runtime.block_on(runtime_cpu_seconds()) - cpu_before;
    const double wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_before).count();
    const double ratio = proxied.rate / direct.rate;
    std::printf("%-8s %10.0f %12.1f %10.0f %12.1f %9.0f%% %8ld %8d %7.0f%%\n",
                size == 1024 ? "1 KiB" : "1 MiB", direct.rate, direct.mb_per_s, proxied.rate,
                proxied.mb_per_s, ratio * 100, direct.failed + proxied.failed, connections,
                cpu / wall * 100);
    ok = ok && direct.failed + proxied.failed == 0;
  }
  listener->close();
  runtime.stop();
  return ok ? 0 : 1;
}
