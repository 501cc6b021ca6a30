// Warm-route dispatch: the time from "prompt sent" (WorkspaceManager::open_route of a route whose
// thread is attached and whose runtime is running, then ThreadRuntime::send_prompt) to the moment
// the agent process has received "session/prompt".
//
// Set-up: 1,000 routes are opened through create_route_thread (thread written, route attached,
// runtime started and registered), the thread log is then padded with turn and agent-status
// records of those threads to 50,000 lines, and the first `hosts` routes are prompted once so
// that their agents (the SDK fake agent, tests/fake_agents/acp_agent.mjs on node, under a
// supervisor of the bench's own) are live with a session. The agent appends every request it
// receives to a record file; an inotify watch on that file timestamps the arrival.
//
// Measured: `rounds` rounds over the live routes, one prompt at a time, each waited for until the
// agent has answered. Also reported: open_route alone for each of the 1,000 warm routes.
//
//   route_dispatch_bench [routes log_lines hosts rounds]     (default 1000 50000 10 20)

#include <poll.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <stdlib.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_util.h"
#include "core/log/setup.h"
#include "core/process/registry.h"
#include "core/rt/runtime.h"
#include "core/rt/time.h"
#include "core/testing/env.h"
#include "core/testing/fake_acp.h"
#include "core/testing/files.h"
#include "core/testing/temp_dir.h"
#include "core/workspace/manager/manager.h"
#include "core/workspace/threads/runtime/acp_host.h"

namespace {

namespace asio = boost::asio;
namespace stdfs = std::filesystem;
using namespace qb::workspace;
using namespace qb::workspace::threads;
using namespace qb::workspace::manager;
using qb::json::Json;
using Clock = std::chrono::steady_clock;

// Timestamps every modification of one file, as soon as inotify reports it.
class FileWatch {
 public:
  explicit FileWatch(const stdfs::path& path) : fd_(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK)) {
    if (fd_ < 0 || ::inotify_add_watch(fd_, path.c_str(), IN_MODIFY) < 0) {
      std::perror("inotify");
      std::exit(1);
    }
    thread_ = std::thread([this] { loop(); });
  }
  ~FileWatch() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  std::size_t count() {
    std::lock_guard lk(mu_);
    return seen_.size();
  }
  // The time of modification number `index` (0-based), once it has happened; none after 10 s.
  std::optional<Clock::time_point> wait(std::size_t index) {
    std::unique_lock lk(mu_);
    if (!cv_.wait_for(lk, std::chrono::seconds(10), [&] { return seen_.size() > index; }))
      return std::nullopt;
    return seen_[index];
  }

 private:
  void loop() {
    alignas(inotify_event) char buf[4096];
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      const auto now = Clock::now();
      const ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n <= 0) continue;
      std::lock_guard lk(mu_);
      for (ssize_t off = 0; off < n;) {
        const auto* e = reinterpret_cast<const inotify_event*>(buf + off);
        seen_.push_back(now);
        off += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
      }
      cv_.notify_all();
    }
  }

  int fd_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Clock::time_point> seen_;
  std::thread thread_;
};

// Turn and status records of the given threads, round-robin, until the log has `target` lines.
void pad_thread_log(const stdfs::path& log, const std::vector<WorkspaceThreadId>& threads,
                    std::size_t target) {
  std::size_t lines = qb::testing::read_lines(log).size();
  std::ofstream out(log, std::ios::binary | std::ios::app);
  for (int phase = 0; lines < target; ++phase) {
    for (std::size_t n = 0; n < threads.size() && lines < target; ++n, ++lines) {
      const auto& id = threads[n];
      const ThreadAgentId a1(id.as_str() + "_a1"), a2(id.as_str() + "_a2");
      const std::string turn = "mat_" + id.as_str().substr(3);
      if (phase == 0) {
        auto agent = [&](const ThreadAgentId& aid) {
          return ThreadAgent::create(aid, turn, aid.as_str(), "claude-code", {}, "b", "w",
                                     std::string("review the loader"));
        };
        out << ThreadEvent::multi_agent_turn_initialized(
                   id, MultiAgentTurn::create(turn, MultiAgentTurnMode::Parallel, {a1, a2}),
                   {agent(a1), agent(a2)})
                   .serialize()
            << '\n';
      } else {
        out << ThreadEvent::thread_agent_status_changed(
                   id, phase % 2 ? a1 : a2,
                   phase % 4 < 2 ? ThreadAgentStatus::Running : ThreadAgentStatus::Completed,
                   "sub-" + std::to_string(phase), {}, {})
                   .serialize()
            << '\n';
      }
    }
  }
}

void report(const char* what, const std::vector<double>& us) {
  if (us.empty()) return;
  std::printf("  %-34s n=%4zu  p50 %8.1f us  p99 %8.1f us  max %8.1f us\n", what, us.size(),
              qb::bench::percentile(us, 0.5), qb::bench::percentile(us, 0.99),
              *std::max_element(us.begin(), us.end()));
}

RouteKey route_of(std::size_t i) {
  return RouteKey{"telegram", "bench-bot", "chat-" + std::to_string(i), std::nullopt, std::nullopt};
}

struct Dispatch {
  Clock::time_point sent, opened;
};

// open_route, then send_prompt on the runtime it answers.
asio::awaitable<std::expected<Json, qb::acp::AcpError>> dispatch(
    std::shared_ptr<WorkspaceManager> manager, RouteKey route,
    std::shared_ptr<qb::testing::QuietHandler> handler, std::string text, Dispatch* times) {
  times->sent = Clock::now();
  auto open = manager->open_route(route);
  auto opened = co_await std::move(open);
  times->opened = Clock::now();
  if (!opened) co_return std::unexpected(qb::acp::AcpError::internal(opened.error().chained()));
  ThreadRuntimeHandle runtime = std::move(*opened);
  auto prompt = runtime->send_prompt(route, std::nullopt, qb::testing::text_prompt(text), handler);
  co_return co_await std::move(prompt);
}

// open_route alone for every route, timed on the runtime thread.
asio::awaitable<std::vector<double>> time_open_routes(std::shared_ptr<WorkspaceManager> manager,
                                                      std::size_t routes) {
  std::vector<double> us;
  for (std::size_t i = 0; i < routes; ++i) {
    const RouteKey route = route_of(i);
    const auto t0 = Clock::now();
    auto open = manager->open_route(route);
    auto opened = co_await std::move(open);
    const auto t1 = Clock::now();
    if (!opened) throw std::runtime_error(opened.error().chained());
    us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
  }
  co_return us;
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t routes = argc > 4 ? std::strtoull(argv[1], nullptr, 10) : 1000;
  const std::size_t log_lines = argc > 4 ? std::strtoull(argv[2], nullptr, 10) : 50'000;
  const std::size_t hosts = argc > 4 ? std::strtoull(argv[3], nullptr, 10) : 10;
  const std::size_t rounds = argc > 4 ? std::strtoull(argv[4], nullptr, 10) : 20;

  const qb::testing::TempDir dir("dispatch-bench");
  const stdfs::path record = dir / "received.jsonl";
  dir.dir("work");
  const qb::testing::ScopedEnv data_dir("QUILLBAY_DATA_DIR", dir.dir("data").string());
  qb::log::install(*qb::log::Filter::parse("warn"),
                   {std::make_shared<spdlog::sinks::stderr_sink_mt>()});

  int status = 0;
  {
    qb::rt::Runtime runtime(4);
    auto supervisor = qb::process::supervisor::ProcessSupervisor::create(
        runtime.executor(), std::make_shared<qb::process::ChildRegistry>(),
        qb::process::supervisor::SupervisorOptions{.run_tick_task = false});
    runtime::AcpHostConfig config{supervisor,
                                  qb::testing::fake_agent_resolve("gemini"),
                                  {{"FAKE_ACP_RECORD", record.string()}}};
    ManagerOptions options;
    options.hosts = runtime::acp_host_factory(std::move(config));
    auto manager = WorkspaceManager::create(runtime.executor(), std::move(options));
    auto handler = std::make_shared<qb::testing::QuietHandler>();

    // 1,000 routes with attached threads and registered runtimes.
    const auto setup0 = Clock::now();
    auto workspace = runtime.block_on(manager->register_workspace(dir / "work")).value();
    std::vector<ThreadRuntimeHandle> runtimes;
    std::vector<WorkspaceThreadId> thread_ids;
    for (std::size_t i = 0; i < routes; ++i) {
      auto created = runtime.block_on(manager->create_route_thread(
          route_of(i), workspace.workspace_id, HostBinding{"gemini", std::nullopt}));
      if (!created) {
        std::fprintf(stderr, "route %zu: %s\n", i, created.error().chained().c_str());
        return 1;
      }
      thread_ids.push_back((*created)->thread_snapshot().thread_id);
      runtimes.push_back(std::move(*created));
    }
    const stdfs::path thread_log = manager->thread_store().path();
    pad_thread_log(thread_log, thread_ids, log_lines);
    const auto setup1 = Clock::now();

    // Live agents with a session on the first `hosts` routes.
    for (std::size_t i = 0; i < hosts; ++i) {
      Dispatch times;
      auto outcome = runtime.block_on(dispatch(manager, route_of(i), handler, "warm up", &times));
      if (!outcome) {
        std::fprintf(stderr, "warm-up %zu: %s\n", i, outcome.error().message().c_str());
        return 1;
      }
    }
    const std::size_t log_now = qb::testing::read_lines(thread_log).size();
    const auto setup2 = Clock::now();

    auto open_us = runtime.block_on(time_open_routes(manager, routes));

    std::vector<double> dispatch_us, open_part_us;
    std::size_t unclean = 0;
    {
      FileWatch watch(record);
      for (std::size_t round = 0; round < rounds; ++round) {
        for (std::size_t i = 0; i < hosts; ++i) {
          const std::size_t before = watch.count();
          const std::size_t lines_before = qb::testing::read_lines(record).size();
          Dispatch times;
          auto task = runtime.spawn(
              dispatch(manager, route_of(i), handler, "prompt " + std::to_string(round), &times));
          auto arrived = watch.wait(before);
          auto done = runtime.block_on(qb::rt::with_timeout(std::chrono::seconds(20), task.join()));
          if (!arrived || !done || !*done || !**done) {
            std::fprintf(stderr, "prompt %zu/%zu failed or timed out\n", round, i);
            status = 1;
            continue;
          }
          // Exactly one new record, the prompt, or the sample does not count.
          const auto lines = qb::testing::read_lines(record);
          if (lines.size() != lines_before + 1 ||
              Json::parse(lines.back()).at("method") != "session/prompt") {
            ++unclean;
            continue;
          }
          dispatch_us.push_back(
              std::chrono::duration<double, std::micro>(*arrived - times.sent).count());
          open_part_us.push_back(
              std::chrono::duration<double, std::micro>(times.opened - times.sent).count());
        }
      }
    }

    // Stop every live agent, then the supervisor.
    for (std::size_t i = 0; i < hosts; ++i) runtime.block_on(runtimes[i]->stop());
    runtimes.clear();
    manager.reset();
    runtime.block_on(supervisor.shutdown());
    const int left = qb::bench::children_alive();
    runtime.stop();

    std::printf("warm-route dispatch, SDK fake agent on node as a real process\n");
    std::printf(
        "  set-up: %zu routes in %.1f s, thread log padded to %zu lines (%.1f MB), "
        "%zu live agents in %.1f s\n",
        routes, std::chrono::duration<double>(setup1 - setup0).count(), log_now,
        static_cast<double>(stdfs::file_size(thread_log)) / 1e6, hosts,
        std::chrono::duration<double>(setup2 - setup1).count());
    report("open_route, each warm route", open_us);
    report("sent -> session/prompt at agent", dispatch_us);
    report("  of which open_route", open_part_us);
    if (unclean) std::printf("  samples dropped (other records in between): %zu\n", unclean);
    std::printf("  processes left behind: %d\n", left);
    if (left != 0) status = 1;
  }
  return status;
}
