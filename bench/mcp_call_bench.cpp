// Round trips of MCP tools/call requests over HTTP: the real listener, route table, token guard
// and MCP endpoint on the runtime's one thread, one keep-alive client on a separate io_context
// sending one request at a time. Reports p50/p99 latency per request kind.
//
//   mcp_call_bench [requests]     (default 2000 per kind, after 200 warm-up requests)

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>

#include "bench/bench_util.h"
#include "core/channels/monitor/monitor_test_support.h"
#include "core/config/settings.h"
#include "core/rt/runtime.h"
#include "core/testing/env.h"
#include "core/testing/temp_dir.h"
#include "server/routes.h"
#include "server/web_server/listener.h"
#include "server/web_server/state.h"

namespace {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using namespace qb::server;

// One constant serves both the client's Authorization header and the token pair handed to the
// router, so the two sides cannot drift apart; a mismatch would end the run at the first answer
// that is not 200.
const std::string kMcpToken(64, 'b');

// Content-Length comes from the finished body, so it counts bytes as sent: the tools/list body
// gives 46. HTTP/1.1 without a Connection header keeps the socket open for the next request.
std::string post(std::uint16_t port, const std::string& body) {
  return "POST /qb/mcp HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
         "\r\nAuthorization: Bearer " + kMcpToken +
         "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\n\r\n" + body;
}

// Microseconds of each of `count` round trips of `request` (after `warmup` unmeasured ones).
std::vector<double> round_trips(std::uint16_t port, const std::string& request, int count,
                                int warmup) {
  // Never run: the connect, write and read below are synchronous and block the calling thread
  // while the runtime's own thread serves them.
  asio::io_context io;
  asio::ip::tcp::socket socket(io);
  socket.connect({asio::ip::make_address("127.0.0.1"), port});
  // Turns off Nagle's algorithm, so that a small request is not held back waiting for an
  // acknowledgement, which would show up as latency.
  socket.set_option(asio::ip::tcp::no_delay(true));
  // Lives as long as the connection, because a read may take in bytes past the end of one response
  // and the next read must start with them.
  boost::beast::flat_buffer buffer;
  std::vector<double> samples;
  for (int i = 0; i < warmup + count; ++i) {
    const auto start = std::chrono::steady_clock::now();
    asio::write(socket, asio::buffer(request));
    bhttp::response<bhttp::string_body> res;
    bhttp::read(socket, buffer, res);
    const auto took = std::chrono::steady_clock::now() - start;
    // A JSON-RPC failure can arrive with status 200, so the body is searched too. One bad answer
    // ends the process rather than mixing error timings into the percentiles.
    if (res.result_int() != 200 || res.body().find("\"error\"") != std::string::npos) {
      std::fprintf(stderr, "unexpected answer %u: %s\n", res.result_int(), res.body().c_str());
      std::exit(1);
    }
    // With 200 warm-up requests and a count of 2000, rounds 0 to 199 are dropped and 200 to 2199
    // kept.
    if (i >= warmup) samples.push_back(std::chrono::duration<double, std::micro>(took).count());
  }
  return samples;
}

}  // namespace

int main(int argc, char** argv) {
  const int count = argc > 1 ? std::atoi(argv[1]) : 2000;
  qb::testing::TempDir data("mcp-bench");
  // Set before the runtime exists and, as locals are destroyed in reverse order, restored only
  // after the runtime is gone; the directory is removed last.
  qb::testing::ScopedEnv data_env("QUILLBAY_DATA_DIR", data.path().string());
  qb::config::clear_settings_cache();
  qb::rt::Runtime runtime;
  // Port 0 lets the system pick a free port, which is read back from the listener below.
  auto bound = runtime.block_on(web_server::Listener::bind(runtime.executor(), 0));
  if (!bound) {
    std::fprintf(stderr, "%s\n", bound.error().c_str());
    return 1;
  }
  auto listener = *bound;
  web_server::WebServerState state;
  state.port = listener->port();
  auto started = qb::channels::monitor::start_test_channels(runtime.executor());
  state.channels = std::make_shared<web_server::ChannelsRuntime>(web_server::ChannelsRuntime{
      started.channels.plugin_host,
      qb::workspace::manager::WorkspaceManager::create(runtime.executor()),
      started.channels.ingress, started.channels.monitor});
  web_server::RouterSetup setup;
  setup.tokens = {std::string(64, 'a'), kMcpToken};
  setup.builtin_index = true;
  listener->attach(web_server::make_router(state, setup, routes::table()));
  const std::string workspace = (data.path() / "workspaces").string();
  struct Kind {
    const char* label;
    std::string body;
  };
  // The workspace path is pasted into the JSON unescaped, so it must hold no quotes or
  // backslashes.
  const std::vector<Kind> kinds = {
      {"tools/call qb_mcp_get_session_id (session_id given)",
       R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"qb_mcp_get_session_id","arguments":{"session_id":"s-1"}}})"},
      {"tools/call qb_mcp_register_workspace (already registered, settings read on the pool)",
       R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"qb_mcp_register_workspace","arguments":{"cwd":")" +
           workspace + R"("}}})"},
      {"tools/list (catalog with agent enumerations)",
       R"({"jsonrpc":"2.0","id":3,"method":"tools/list"})"},
  };
  std::filesystem::create_directories(workspace);
  for (const auto& kind : kinds) {
    const auto samples =
        round_trips(listener->port(), post(listener->port(), kind.body), count, 200);
    std::printf("%s: p50 %.1f us, p99 %.1f us over %d round trips\n", kind.label,
                qb::bench::percentile(samples, 0.5), qb::bench::percentile(samples, 0.99), count);
  }
  listener->close();
  return 0;
}
