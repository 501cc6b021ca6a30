// Agent message chunks through the bridge handler: ChannelBridgeHandler::session_notification
// (host protocol owner, route lookup in the attachment store, ThreadReply built) into the plugin
// host, which routes each output to the stdio runtime of the chat's channel instance; measured
// until the item is taken out of that runtime's queue (where the plugin's forwarder takes it).
//
// Set-up: bench/channel_setup.h (a plugin route and a browser route on one thread).
//
// Measured:
//   - latency: one chunk at a time, from the call to the moment its output for the plugin route
//     is taken from the queue (p50, p99, in microseconds);
//   - throughput: `chunks` chunks sent back to back while a reader drains the queue (chunks/s).
//
// channel_road_bench carries the measurement on through the stdio bridge to the plugin's pipe.
//
//   bridge_handler_bench [chunks]     (default 10000)

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "bench/bench_util.h"
#include "bench/channel_setup.h"

namespace {

namespace asio = boost::asio;
using namespace qb;
using namespace qb::channels;
using Clock = std::chrono::steady_clock;

asio::awaitable<void> drain(rt::Receiver<StdioBridgeItem>& queue, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i)
    if (!co_await queue.recv()) std::abort();
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t chunks = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 10'000;
  qb::bench::ChannelBenchSetup setup("bridge-bench");
  auto& runtime = setup.runtime;
  auto generation = setup.host->commands().register_acp_generation("tg-1");
  setup.start_turn();
  auto& handler = setup.handler;

  // Latency, after a short warm-up.
  auto taken = [&queue = generation.output]() -> asio::awaitable<bool> {
    co_return (co_await queue.recv()).has_value();
  };
  (void)runtime.block_on(qb::bench::timed_chunks(handler, 200, taken));
  const auto micros = runtime.block_on(qb::bench::timed_chunks(handler, chunks, taken));
  setup.drain_web();

  // Throughput.
  const auto start = Clock::now();
  auto sender = runtime.spawn(qb::bench::send_chunks(handler, chunks));
  runtime.block_on(drain(generation.output, chunks));
  (void)runtime.block_on(sender.join());
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();

  std::printf("bridge handler: %zu chunks, 2 routes each\n", chunks);
  std::printf("  latency per chunk (call -> plugin queue): p50 %.1f us, p99 %.1f us\n",
              qb::bench::percentile(micros, 0.50), qb::bench::percentile(micros, 0.99));
  std::printf("  throughput: %.0f chunks/s (%.2f s)\n", static_cast<double>(chunks) / seconds,
              seconds);
  return 0;
}
