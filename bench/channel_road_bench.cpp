// Agent message chunks along the whole road to a channel plugin: ChannelBridgeHandler's
// session_notification (route lookup, ThreadReply built) into the plugin host, which routes each
// output to the stdio runtime of the chat's channel instance; the real stdio plugin bridge
// (make_stdio_plugin_bridge) runs its forwarder, which writes the "_qb/thread_reply"
// notification on the plugin's standard input. The plugin's pipes are a pair of pipes handed to
// the bridge as its ChildIo; the benchmark reads the other end, so no plugin process start-up or
// scheduling enters the figures.
//
// Set-up: bench/channel_setup.h (a plugin route and a browser route on one thread).
//
// Measured:
//   - latency: one chunk at a time, from the moment its notification is handed to the handler to
//     the moment its "_qb/thread_reply" line has been read back from the pipe (p50, p99, in
//     microseconds);
//   - throughput: `chunks` chunks sent back to back while the pipe is read (chunks/s).
//
//   channel_road_bench [chunks]     (default 10000)

#include <fcntl.h>
#include <unistd.h>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "bench/bench_util.h"
#include "bench/channel_setup.h"
#include "core/channels/transport_stdio/bridge.h"
#include "core/rt/watch.h"

namespace {

namespace asio = boost::asio;
using namespace qb;
using namespace qb::channels;
using Clock = std::chrono::steady_clock;

// The plugin's end of its standard input: reads whole lines and counts the thread replies.
class PluginStdin {
 public:
  PluginStdin(const asio::any_io_executor& ex, int fd) : pipe_(ex, fd) {}

  // Reads until one more "_qb/thread_reply" line has come; other lines are skipped.
  asio::awaitable<void> next_reply() {
    for (;;) {
      const std::size_t n = co_await asio::async_read_until(pipe_, asio::dynamic_buffer(buffer_),
                                                            '\n', asio::use_awaitable);
      const bool reply =
          std::string_view(buffer_).substr(0, n).find("\"_qb/thread_reply\"") != std::string::npos;
      buffer_.erase(0, n);
      if (reply) co_return;
    }
  }

 private:
  asio::posix::stream_descriptor pipe_;
  std::string buffer_;
};

std::array<int, 2> make_pipe() {
  std::array<int, 2> fds{};
  if (::pipe2(fds.data(), O_CLOEXEC) != 0) std::abort();
  return fds;
}

// Runs the bridge for the plugin's one generation; how it ended does not enter the figures.
asio::awaitable<void> serve(process::supervisor::ChildBridge& bridge,
                            process::supervisor::ChildIo io, rt::WatchReceiver<bool> stop) {
  (void)co_await bridge.run(std::move(io), std::move(stop));
}

asio::awaitable<void> read_replies(PluginStdin& plugin, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) co_await plugin.next_reply();
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t chunks = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 10'000;
  qb::bench::ChannelBenchSetup setup("channel-road-bench");
  auto& runtime = setup.runtime;
  const auto ex = runtime.executor();

  // The bridge writes to_plugin[1] and reads from_plugin[0]; the benchmark keeps the other ends.
  const auto to_plugin = make_pipe();
  const auto from_plugin = make_pipe();
  ChannelLaunchSpec spec;
  spec.kind = spec.actor_id = "telegram";
  spec.instance_id = "tg-1";
  spec.config = Json{{"allow_from", {"*"}}};
  auto bridge = transport_stdio::bridge::make_stdio_plugin_bridge(
      spec, rt::unbounded_channel<IngressEvent>().first, nullptr, *setup.host);
  auto [stop_tx, stop_rx] = rt::watch_channel(false);
  auto running =
      runtime.spawn(serve(*bridge,
                          process::supervisor::ChildIo{process::Pipe(ex, to_plugin[1]),
                                                       process::Pipe(ex, from_plugin[0])},
                          std::move(stop_rx)));
  PluginStdin plugin(ex, to_plugin[0]);
  setup.start_turn();
  auto& handler = setup.handler;

  // Latency, after a short warm-up.
  auto read_back = [&plugin]() -> asio::awaitable<bool> {
    co_await plugin.next_reply();
    co_return true;
  };
  (void)runtime.block_on(qb::bench::timed_chunks(handler, 200, read_back));
  const auto micros = runtime.block_on(qb::bench::timed_chunks(handler, chunks, read_back));
  setup.drain_web();

  // Throughput.
  const auto start = Clock::now();
  auto sender = runtime.spawn(qb::bench::send_chunks(handler, chunks));
  runtime.block_on(read_replies(plugin, chunks));
  (void)runtime.block_on(sender.join());
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();

  std::printf("channel road: %zu chunks, 2 routes each, stdio bridge to a pipe\n", chunks);
  std::printf(
      "  latency per chunk (handler call -> line read from the plugin's pipe): "
      "p50 %.1f us, p99 %.1f us\n",
      qb::bench::percentile(micros, 0.50), qb::bench::percentile(micros, 0.99));
  std::printf("  throughput: %.0f chunks/s (%.2f s)\n", static_cast<double>(chunks) / seconds,
              seconds);

  stop_tx.send(true);
  ::close(from_plugin[1]);
  (void)runtime.block_on(running.join());
  bridge.reset();
  return 0;
}
