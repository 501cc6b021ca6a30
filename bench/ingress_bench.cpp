// The prompt ingress under load: `routes` routes (each with a thread of its own) send one plugin
// prompt each at the same moment, `rounds` times. The thread hosts are in-process fakes that
// answer every prompt at once, so what is measured is the program's own path: the ingress owner
// and lanes, opening the route, the host start of a warm thread (status, announcements) and the
// thread runtime's prompt, up to the answer on the prompt job's reply.
//
// Reported: prompts per second over all rounds, and the end-to-end time of one prompt (dispatch
// to answer) at p50 and p99. A first round starts the hosts and is reported on its own.
//
//   ingress_bench [routes rounds]     (default 100 50)

#include <spdlog/sinks/stdout_sinks.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "bench/bench_util.h"
#include "bench/immediate_host.h"
#include "core/channels/plugin_host.h"
#include "core/channels/prompt/ingress.h"
#include "core/log/setup.h"
#include "core/rt/runtime.h"
#include "core/rt/task.h"
#include "core/testing/env.h"
#include "core/testing/files.h"
#include "core/testing/temp_dir.h"
#include "core/workspace/manager/manager.h"

namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using qb::json::Json;
namespace ingress = qb::channels::prompt::ingress;

using qb::bench::ImmediateHost;

// Dispatches one prompt per route at once and waits for every answer; the end-to-end time of
// each prompt in microseconds, or an empty list when one failed.
asio::awaitable<std::vector<double>> one_round(
    ingress::PromptIngressHandle ingress,
    const std::vector<qb::workspace::threads::attachment::RouteKey>& routes) {
  auto ex = co_await asio::this_coro::executor;
  std::vector<qb::rt::JoinHandle<double>> waits;
  for (const auto& route : routes) {
    auto [tx, rx] = qb::rt::oneshot<ingress::PromptResult>();
    const auto t0 = Clock::now();
    ingress::dispatch(
        ingress, route,
        ingress::LaneInput{ingress::PromptJob{
            Json::array({Json{{"type", "text"}, {"text", "hi"}}}), {}, std::move(tx)}});
    waits.push_back(qb::rt::spawn(
        ex,
        [](qb::rt::OneshotReceiver<ingress::PromptResult> rx,
           Clock::time_point t0) -> asio::awaitable<double> {
          auto got = co_await rx.recv();
          if (!got || !*got) co_return -1.0;
          co_return std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
        }(std::move(rx), t0)));
  }
  std::vector<double> out;
  for (auto& w : waits) {
    auto r = co_await w.join();
    if (!r || *r < 0) co_return std::vector<double>{};
    out.push_back(*r);
  }
  co_return out;
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t route_count = argc > 2 ? std::strtoull(argv[1], nullptr, 10) : 100;
  const std::size_t rounds = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 50;

  const qb::testing::TempDir dir("ingress-bench");
  const qb::testing::ScopedEnv data_dir("QUILLBAY_DATA_DIR", dir.dir("data").string());
  qb::testing::write_file(dir / "data" / "settings.json",
                          R"({"remote":{"channels":{"bench":{"agent_id":"codex"}}}})");
  qb::log::install(*qb::log::Filter::parse("warn"),
                   {std::make_shared<spdlog::sinks::stderr_sink_mt>()});

  int status = 0;
  {
    qb::rt::Runtime rt(4);
    qb::workspace::manager::ManagerOptions options;
    options.hosts = [] { return std::make_shared<ImmediateHost>(); };
    auto manager = qb::workspace::manager::WorkspaceManager::create(rt.executor(), options);
    auto host = qb::channels::PluginHost::start(rt.executor());
    // The routes' channel instance takes every output; the queue is emptied after each round.
    auto [outputs, output_queue] = qb::rt::unbounded_channel<qb::channels::ChannelOutput>();
    qb::channels::register_internal_channel(host, "bench-1", outputs);
    auto drain = [&output_queue] {
      while (output_queue.try_recv()) {
      }
    };
    auto ingress = ingress::start(rt.executor(), manager, host);

    std::vector<qb::workspace::threads::attachment::RouteKey> routes;
    for (std::size_t i = 0; i < route_count; ++i)
      routes.push_back(
          {"bench", "bench-1", "chat-" + std::to_string(i), std::nullopt, std::nullopt});

    const auto c0 = Clock::now();
    auto cold = rt.block_on(one_round(ingress, routes));
    const double cold_ms = std::chrono::duration<double, std::milli>(Clock::now() - c0).count();
    drain();
    if (cold.empty()) {
      std::fprintf(stderr, "a prompt of the first round failed\n");
      status = 1;
    } else {
      std::vector<double> samples;
      const auto t0 = Clock::now();
      for (std::size_t r = 0; r < rounds && status == 0; ++r) {
        auto round = rt.block_on(one_round(ingress, routes));
        if (round.empty()) status = 1;
        drain();
        samples.insert(samples.end(), round.begin(), round.end());
      }
      const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
      if (status == 0) {
        std::printf("first round (%zu routes, hosts started): %.1f ms, p50 %.0f us, p99 %.0f us\n",
                    route_count, cold_ms, qb::bench::percentile(cold, 0.5),
                    qb::bench::percentile(cold, 0.99));
        std::printf("%zu rounds x %zu routes at once: %.0f prompts/s, p50 %.0f us, p99 %.0f us\n",
                    rounds, route_count, static_cast<double>(samples.size()) / secs,
                    qb::bench::percentile(samples, 0.5), qb::bench::percentile(samples, 0.99));
      }
    }
    rt.block_on(ingress::shutdown(ingress));
    auto runtimes = rt.block_on(manager->runtime_registry().runtimes());
    if (runtimes) {
      for (const auto& r : *runtimes) rt.block_on(r->stop());
    }
  }
  return status;
}
