// Cold route opens: WorkspaceManager::open_route for routes that have never been attached, each
// of which registers (or finds) its workspace, writes a new thread, attaches the route and starts
// the thread's runtime (no agent is started). The thread log is first filled with `log_lines`
// lines of other threads, so the cost of anything that reads the log again shows.
//
// Reported: the first open (which folds the log once), then per-route time over `routes` further
// opens (mean, p50, p99) and the mean of the first and the last tenth, which stay equal when the
// cost does not grow with the log.
//
//   open_route_bench [routes log_lines]     (default 1000 50000)

#include <spdlog/sinks/stdout_sinks.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <numeric>
#include <string>
#include <vector>

#include "bench/bench_util.h"
#include "bench/thread_log.h"
#include "core/config/paths.h"
#include "core/log/setup.h"
#include "core/rt/runtime.h"
#include "core/testing/env.h"
#include "core/testing/temp_dir.h"
#include "core/workspace/manager/manager.h"

namespace {

namespace stdfs = std::filesystem;
using Clock = std::chrono::steady_clock;
using qb::workspace::manager::ManagerOptions;
using qb::workspace::manager::RouteKey;
using qb::workspace::manager::WorkspaceManager;

RouteKey route_of(std::size_t i) {
  return RouteKey{"bench", "bench", "chat-" + std::to_string(i), {}, {}};
}

double mean(const std::vector<double>& v, std::size_t from, std::size_t to) {
  return std::accumulate(v.begin() + static_cast<std::ptrdiff_t>(from),
                         v.begin() + static_cast<std::ptrdiff_t>(to), 0.0) /
         static_cast<double>(to - from);
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t routes = argc > 2 ? std::strtoull(argv[1], nullptr, 10) : 1000;
  const std::size_t log_lines = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 50'000;

  const qb::testing::TempDir dir("open-route-bench");
  const qb::testing::ScopedEnv data_dir("QUILLBAY_DATA_DIR", dir.dir("data").string());
  qb::log::install(*qb::log::Filter::parse("warn"),
                   {std::make_shared<spdlog::sinks::stderr_sink_mt>()});
  const stdfs::path thread_log = qb::config::state_file_path("workspace-threads.jsonl");
  stdfs::create_directories(thread_log.parent_path());
  qb::bench::write_thread_log(thread_log, log_lines);

  int status = 0;
  {
    qb::rt::Runtime runtime;
    ManagerOptions options;
    options.hosts = [] { return std::shared_ptr<qb::workspace::threads::runtime::ThreadHost>(); };
    auto manager = WorkspaceManager::create(runtime.executor(), std::move(options));

    auto open = [&](std::size_t i) -> double {
      const auto t0 = Clock::now();
      auto opened = runtime.block_on(manager->open_route(route_of(i)));
      const auto t1 = Clock::now();
      if (!opened) {
        std::fprintf(stderr, "route %zu: %s\n", i, opened.error().chained().c_str());
        std::exit(1);
      }
      return std::chrono::duration<double, std::micro>(t1 - t0).count();
    };

    const double first_us = open(0);
    std::vector<double> us;
    us.reserve(routes);
    for (std::size_t i = 1; i <= routes; ++i) us.push_back(open(i));

    const std::size_t tenth = std::max<std::size_t>(1, routes / 10);
    std::printf("cold open_route, %zu routes against a %zu-line thread log\n", routes, log_lines);
    std::printf("  first open (folds the log): %10.1f us\n", first_us);
    std::printf("  per route: mean %8.1f us, p50 %8.1f us, p99 %8.1f us\n", mean(us, 0, us.size()),
                qb::bench::percentile(us, 0.5), qb::bench::percentile(us, 0.99));
    std::printf("  first tenth mean %8.1f us, last tenth mean %8.1f us (x%.2f)\n",
                mean(us, 0, tenth), mean(us, us.size() - tenth, us.size()),
                mean(us, us.size() - tenth, us.size()) / mean(us, 0, tenth));
    manager.reset();
    runtime.stop();
  }
  return status;
}
