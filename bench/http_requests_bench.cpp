// Small GET requests per second against the local web server: the real listener and route table
// (GET /qb/api/service/health, the public health route) on the runtime's one thread, driven by
// keep-alive clients on a separate io_context with four threads. Each client sends one request,
// reads the whole answer, then sends the next.
//
//   http_requests_bench [seconds]     (default 3; runs with 1 and with 64 connections)

#include <time.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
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
#include "server/routes.h"
#include "server/web_server/listener.h"
#include "server/web_server/state.h"

namespace {

namespace asio = boost::asio;
using namespace qb::server;

// Server errors count as failures; 501 (a route not built yet) does not.
bool not_a_server_error(const qb::bench::HttpAnswer& res) {
  return res.result_int() < 500 || res.result_int() == 501;
}

// The CPU time the runtime thread has used so far, read on that thread.
asio::awaitable<double> runtime_thread_cpu() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  co_return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

struct Figures {
  double rate = 0;
  // Microseconds of the server thread's CPU per answered request.
  double server_cpu_us = 0;
};

Figures run(qb::rt::Runtime& runtime, std::uint16_t port, int connections, double seconds) {
  const std::string request =
      "GET /qb/api/service/health HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
  asio::io_context io;
  std::atomic<bool> stop{false};
  std::atomic<long> done{0};
  std::atomic<long> failed{0};
  for (int i = 0; i < connections; ++i) {
    asio::co_spawn(
        io, qb::bench::keep_alive_client(port, request, stop, done, failed, not_a_server_error),
        [](std::exception_ptr e) {
          if (e) {
            try {
              std::rethrow_exception(e);
            } catch (const std::exception& ex) {
              std::fprintf(stderr, "client failed: %s\n", ex.what());
            }
          }
        });
  }
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back([&] { io.run(); });
  // Warm up, then count.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const double cpu_start = runtime.block_on(runtime_thread_cpu());
  const long start_count = done.load();
  const auto start = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  const long end_count = done.load();
  const double cpu_end = runtime.block_on(runtime_thread_cpu());
  const double elapsed =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  stop = true;
  for (auto& t : threads) t.join();
  if (failed.load() > 0) std::fprintf(stderr, "%ld failed answers\n", failed.load());
  const auto answered = static_cast<double>(end_count - start_count);
  return {answered / elapsed, (cpu_end - cpu_start) * 1e6 / answered};
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 3.0;
  qb::rt::Runtime runtime;
  auto bound = runtime.block_on(web_server::Listener::bind(runtime.executor(), 0));
  if (!bound) {
    std::fprintf(stderr, "%s\n", bound.error().c_str());
    return 1;
  }
  auto listener = *bound;
  web_server::WebServerState state;
  state.port = listener->port();
  web_server::RouterSetup setup;
  setup.tokens = {std::string(64, 'a'), std::string(64, 'b')};
  setup.builtin_index = true;
  listener->attach(web_server::make_router(state, setup, routes::table()));
  for (const int connections : {1, 64}) {
    const auto f = run(runtime, listener->port(), connections, seconds);
    std::printf(
        "GET /qb/api/service/health, keep-alive, %2d connection(s): %.0f requests/s "
        "(server thread: %.1f us CPU per request, %.0f requests per CPU second)\n",
        connections, f.rate, f.server_cpu_us, 1e6 / f.server_cpu_us);
  }
  listener->close();
  return 0;
}
