// Web channel throughput: outputs for one browser route through the whole road they take in the
// daemon: PluginHost::send_output, the host's routing to the "web" websocket runtime, the web
// output queue, the transport loop, the web channel manager and a copy into each subscriber's
// queue, each drained by its own task (as the chat connections' writers do).
//
// Each output is a thread reply carrying an agent message chunk, built before the round starts.
// One round sends `outputs` outputs from one task; it ends when every subscriber has received all
// of them. Reported: the median round's outputs/s and the copies delivered per second.
//
//   web_channel_bench [outputs subscribers rounds log]   (default 10000 5 7 file)
// log "file": the daemon's filter ("info,common=debug"), every line written to a log file;
// log "warn": only warnings are written (the info lines are skipped before they are formatted).

#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "bench/bench_util.h"
#include "core/channels/plugin_host.h"
#include "core/channels/transport_websocket/web_runtime.h"
#include "core/log/setup.h"
#include "core/rt/runtime.h"
#include "core/rt/task.h"
#include "core/testing/temp_dir.h"

namespace {

namespace asio = boost::asio;
using namespace qb::channels;
using namespace qb::channels::transport_websocket;
using qb::json::Json;
using Clock = std::chrono::steady_clock;

ChannelOutput chunk(const RouteKey& route, int i) {
  Json notification = {
      {"sessionId", "sess-1"},
      {"update",
       {{"sessionUpdate", "agent_message_chunk"},
        {"content",
         {{"type", "text"}, {"text", "chunk " + std::to_string(i) + " of the reply"}}}}}};
  return ChannelOutput{ChannelOutput::ThreadReply{
      RouteTarget{route, std::nullopt},
      ThreadReply::from_notification("ws-1", "th-1",
                                     ThreadReplyAgent{"codex", std::nullopt, "sess-1"},
                                     std::move(notification))}};
}

asio::awaitable<void> drain(qb::rt::Receiver<ChannelOutput>& queue, int count) {
  for (int i = 0; i < count; ++i) {
    auto output = co_await queue.recv();
    if (!output) {
      std::fprintf(stderr, "subscriber queue closed early\n");
      std::exit(1);
    }
  }
}

asio::awaitable<double> round(const PluginHost& host, const RouteKey& route,
                              std::vector<qb::rt::Receiver<ChannelOutput>>& queues, int outputs) {
  auto ex = co_await asio::this_coro::executor;
  std::vector<ChannelOutput> batch;
  batch.reserve(static_cast<std::size_t>(outputs));
  for (int i = 0; i < outputs; ++i) batch.push_back(chunk(route, i));
  const auto start = Clock::now();
  std::vector<qb::rt::JoinHandle<void>> readers;
  for (auto& queue : queues) readers.push_back(qb::rt::spawn(ex, drain(queue, outputs)));
  for (ChannelOutput& output : batch) host.send_output(std::move(output));
  for (auto& reader : readers) (void)co_await reader.join();
  co_return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  const int outputs = argc > 1 ? std::stoi(argv[1]) : 10000;
  const int subscribers = argc > 2 ? std::stoi(argv[2]) : 5;
  const int rounds = argc > 3 ? std::stoi(argv[3]) : 7;
  const std::string logging = argc > 4 ? argv[4] : "file";

  qb::testing::TempDir dir("web-channel-bench");
  if (logging == "file") {
    qb::log::install(
        *qb::log::Filter::parse("info,common=debug"),
        {std::make_shared<spdlog::sinks::basic_file_sink_mt>((dir / "bench.log").string())});
  } else {
    qb::log::install(*qb::log::Filter::parse("warn"),
                     {std::make_shared<spdlog::sinks::stderr_sink_mt>()});
  }

  qb::rt::Runtime runtime;
  const PluginHost host = PluginHost::start(runtime.executor());
  WebChannels channels = start_web_channels(runtime.executor(), host);
  auto transport = runtime.spawn(run_transport(std::move(channels.outputs), channels.manager));

  const RouteKey route{"web", "web", "bench-chat", std::nullopt, std::nullopt};
  std::vector<qb::rt::Receiver<ChannelOutput>> queues;
  for (int s = 0; s < subscribers; ++s) {
    auto [sender, queue] = qb::rt::unbounded_channel<ChannelOutput>();
    if (!runtime.block_on(channels.manager.subscribe(route, "sub-" + std::to_string(s), sender))) {
      std::fprintf(stderr, "subscribe failed\n");
      return 1;
    }
    queues.push_back(std::move(queue));
  }

  (void)runtime.block_on(round(host, route, queues, outputs / 10));  // warm-up
  std::vector<double> rates;
  for (int r = 0; r < rounds; ++r) {
    const double seconds = runtime.block_on(round(host, route, queues, outputs));
    rates.push_back(outputs / seconds);
  }
  const double median = qb::bench::percentile(rates, 0.5);
  std::printf("web channel: %d outputs to one route, %d subscribers, logging %s\n", outputs,
              subscribers, logging.c_str());
  std::printf("  outputs/s: median %.0f (min %.0f, max %.0f over %d rounds)\n", median,
              qb::bench::percentile(rates, 0.0), qb::bench::percentile(rates, 1.0), rounds);
  std::printf("  copies delivered/s: %.0f\n", median * subscribers);
  transport.abort();
  runtime.stop();
  return 0;
}
