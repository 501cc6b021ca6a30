// Agent message chunks through the bridge handler: ChannelBridgeHandler::session_notification
// (host protocol owner, route lookup in the attachment store, ThreadReply built) into the plugin
// host, which routes each output to the stdio runtime of the chat's channel instance; measured
// until the item is taken out of that runtime's queue (where the plugin's forwarder takes it).
//
// Set-up: a workspace manager over a temporary data folder, one thread with a plugin route (the
// prompt's origin, attached) and a browser route attached beside it, so every chunk leaves twice.
//
// Measured:
//   - latency: one chunk at a time, from the call to the moment its output for the plugin route
//     is taken from the queue (p50, p99, in microseconds);
//   - throughput: `chunks` chunks sent back to back while a reader drains the queue (chunks/s).
//
// Logging: the filter of QUILLBAY_LOG ("warn" when unset), without any output, so the figures
// hold the program's own work and not a terminal's.
//
//   bridge_handler_bench [chunks]     (default 10000)

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/bench_util.h"
#include "core/channels/bridge_handler.h"
#include "core/log/setup.h"
#include "core/rt/runtime.h"
#include "core/testing/env.h"
#include "core/testing/temp_dir.h"
#include "core/workspace/manager/manager.h"

namespace {

namespace asio = boost::asio;
namespace stdfs = std::filesystem;
using namespace qb;
using namespace qb::channels;
using Clock = std::chrono::steady_clock;

Json chunk(std::size_t i) {
  return message_chunk_value("sess-1", "chunk " + std::to_string(i) + " of the agent's answer ",
                             ChunkRole::Agent);
}

// Sends `n` chunks one at a time, each waited for at the plugin's queue; the microseconds each.
asio::awaitable<std::vector<double>> one_at_a_time(std::shared_ptr<ChannelBridgeHandler> handler,
                                                   rt::Receiver<StdioBridgeItem>& queue,
                                                   std::size_t n) {
  std::vector<double> micros;
  micros.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    const auto start = Clock::now();
    auto sending = handler->session_notification(chunk(i));
    auto sent = co_await std::move(sending);
    if (!sent) std::abort();
    auto item = co_await queue.recv();
    if (!item) std::abort();
    micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  co_return micros;
}

asio::awaitable<void> send_all(std::shared_ptr<ChannelBridgeHandler> handler, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    auto sending = handler->session_notification(chunk(i));
    if (!co_await std::move(sending)) std::abort();
  }
}

asio::awaitable<void> drain(rt::Receiver<StdioBridgeItem>& queue, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i)
    if (!co_await queue.recv()) std::abort();
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t chunks = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 10'000;
  const char* filter = std::getenv(log::kFilterEnvVar);
  log::install(log::filter_from(filter != nullptr ? filter : "warn"), {});
  qb::testing::TempDir tmp("bridge-bench");
  qb::testing::ScopedEnv env;
  env.set("QUILLBAY_DATA_DIR", (tmp / "data").string());

  rt::Runtime runtime;
  auto manager = workspace::manager::WorkspaceManager::create(
      runtime.executor(), workspace::manager::ManagerOptions{[] {
        return std::shared_ptr<workspace::threads::runtime::ThreadHost>();
      }});
  stdfs::create_directories(tmp / "proj");
  const auto workspace = runtime.block_on(manager->register_workspace(tmp / "proj")).value();
  const RouteKey plugin{"telegram", "tg-1", "chat-1", std::nullopt, std::nullopt};
  const RouteKey web{"web", "web", "chat-w", std::nullopt, std::nullopt};
  auto thread =
      runtime.block_on(manager->create_route_thread(plugin, workspace.workspace_id, {"codex", {}}))
          .value();
  (void)runtime.block_on(
      manager->attach_route(web, workspace.workspace_id, thread->status().thread_id));

  PluginHost host = PluginHost::start(runtime.executor());
  auto generation = host.commands().register_acp_generation("tg-1");
  auto [web_tx, web_rx] = rt::unbounded_channel<ChannelOutput>();
  register_internal_channel(host, "web", web_tx);
  auto handler =
      ChannelBridgeHandler::create(runtime.executor(), manager, host, thread, thread->status());
  auto turn = thread->active_turn()->register_turn(plugin, std::string("msg-1"));

  // Latency, after a short warm-up.
  (void)runtime.block_on(one_at_a_time(handler, generation.output, 200));
  const auto micros = runtime.block_on(one_at_a_time(handler, generation.output, chunks));
  while (web_rx.try_recv()) {
  }

  // Throughput.
  const auto start = Clock::now();
  auto sender = runtime.spawn(send_all(handler, chunks));
  runtime.block_on(drain(generation.output, chunks));
  (void)runtime.block_on(sender.join());
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();

  std::printf("bridge handler: %zu chunks, 2 routes each\n", chunks);
  std::printf("  latency per chunk (call -> plugin queue): p50 %.1f us, p99 %.1f us\n",
              qb::bench::percentile(micros, 0.50), qb::bench::percentile(micros, 0.99));
  std::printf("  throughput: %.0f chunks/s (%.2f s)\n", static_cast<double>(chunks) / seconds,
              seconds);
  turn.release();
  handler.reset();
  thread.reset();
  manager.reset();
  runtime.stop();
  return 0;
}
