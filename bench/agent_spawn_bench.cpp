// Spawn-to-ready of an ACP agent through the agent runtime: the fake agent of the integration
// tests (tests/fake_agents/acp_agent.mjs, run by node on the protocol's reference SDK) is started
// under a process supervisor of the bench's own, initialised, and given a new session. Each run is
// timed from the spawn call to the initialised connection ("ready") and to the new session's id,
// then the agent is shut down and the supervisor's table is waited on until it is stopped. One
// warm-up run is not counted. Prints p50/p99/min/max and, at the end, the number of child
// processes left behind (must be 0).
//
//   agent_spawn_bench [runs]     (default 30)

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <spdlog/sinks/stdout_sinks.h>

#include "bench/bench_util.h"
#include "core/agents/runtime/spawn.h"
#include "core/log/setup.h"
#include "core/process/registry.h"
#include "core/rt/runtime.h"
#include "core/testing/env.h"
#include "core/testing/fake_acp.h"
#include "core/testing/temp_dir.h"

namespace {

namespace asio = boost::asio;
namespace stdfs = std::filesystem;
using namespace qb::agents::runtime;
using qb::json::Json;
using Clock = std::chrono::steady_clock;

void report(const char* what, const std::vector<double>& ms) {
  std::printf("  %-26s p50 %7.1f ms  p99 %7.1f ms  min %7.1f ms  max %7.1f ms\n", what,
              qb::bench::percentile(ms, 0.5), qb::bench::percentile(ms, 0.99),
              *std::min_element(ms.begin(), ms.end()), *std::max_element(ms.begin(), ms.end()));
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::atoi(argv[1]) : 30;
  const qb::testing::TempDir dir("spawn-bench");
  dir.dir("work");
  const qb::testing::ScopedEnv data_dir("QUILLBAY_DATA_DIR", dir.dir("data").string());
  // Warnings and errors only: the agent runtime's info lines would be timed too.
  qb::log::install(*qb::log::Filter::parse("warn"),
                   {std::make_shared<spdlog::sinks::stderr_sink_mt>()});

  qb::rt::Runtime runtime(2);
  auto supervisor = qb::process::supervisor::ProcessSupervisor::create(
      runtime.executor(), std::make_shared<qb::process::ChildRegistry>(),
      qb::process::supervisor::SupervisorOptions{.run_tick_task = false});
  auto host = std::make_shared<qb::testing::QuietHandler>();

  std::vector<double> ready_ms, session_ms;
  int failures = 0;
  bool leaked = false;
  for (int run = 0; run <= runs; ++run) {
    SpawnArgs args{SessionRestore::none(),
                   "gemini",
                   {},
                   {},
                   "bench:spawn-" + std::to_string(run),
                   dir / "work",
                   host,
                   supervisor,
                   qb::testing::fake_agent_resolve("gemini")};
    const auto t0 = Clock::now();
    auto started = runtime.block_on(spawn_agent_uncancellable(std::move(args)));
    const auto t1 = Clock::now();
    if (!started) {
      std::fprintf(stderr, "spawn failed: %s\n", started.error().c_str());
      ++failures;
      continue;
    }
    Json request{{"cwd", (dir / "work").string()}, {"mcpServers", Json::array()}};
    auto session = runtime.block_on(started->connection->new_session(request));
    const auto t2 = Clock::now();
    if (!session) {
      std::fprintf(stderr, "session/new failed: %s\n", session.error().message().c_str());
      ++failures;
    } else if (run > 0) {  // run 0 warms the disk cache and node's compile cache
      ready_ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
      session_ms.push_back(std::chrono::duration<double, std::milli>(t2 - t0).count());
    }
    runtime.block_on(shutdown_agent(started->connection, supervisor));
    if (!qb::testing::all_stopped(runtime, supervisor)) leaked = true;
  }
  runtime.block_on(supervisor.shutdown());
  const int left = qb::bench::children_alive();
  runtime.stop();

  std::printf("agent spawn-to-ready, fake ACP agent on node (%zu runs, %d failed)\n",
              ready_ms.size(), failures);
  if (!ready_ms.empty()) {
    report("spawn + initialize", ready_ms);
    report("spawn + initialize + new", session_ms);
  }
  std::printf("  processes left behind: %d%s\n", left, leaked ? " (a stop timed out)" : "");
  return failures == 0 && left == 0 && !leaked ? 0 : 1;
}
