// Test label: concurrent

#include "core/process/supervisor/supervisor.h"

#include <boost/asio/as_tuple.hpp>

#include <atomic>

#include "core/config/paths.h"
#include "core/config/settings.h"
#include "core/log/log.h"
#include "core/testing/held_file.h"
#include "tests/integration/process_fixture.h"

namespace qb::testing {
namespace {

namespace asio = boost::asio;
using namespace process::supervisor;
using process::ChildKind;

// Reads the child's output until it ends; the end of the process ends the bridge.
class DrainBridge : public ChildBridge {
 public:
  asio::awaitable<BridgeOutcome> run(ChildIo io, rt::WatchReceiver<bool>) override {
    char buf[256];
    for (;;) {
      auto [ec, n] = co_await io.stdout_pipe.async_read_some(asio::buffer(buf),
                                                             asio::as_tuple(asio::use_awaitable));
      if (ec) co_return BridgeOutcome::finished();
    }
  }
};

ChildFactory drain_bridges() {
  return [] { return std::make_unique<DrainBridge>(); };
}

class ProcessSupervisor : public ProcessTest {
 protected:
  process::supervisor::ProcessSupervisor make() {
    SupervisorOptions options;
    options.clock = [now = now_] { return now->load(); };
    options.run_tick_task = false;  // the test ticks
    return process::supervisor::ProcessSupervisor::create(
        runtime_.executor(), std::make_shared<process::ChildRegistry>(), options);
  }

  ChildSpec helper(std::vector<std::string> args) {
    return ChildSpec{proc_helper(), args, {}, {}, {}};
  }

  // Waits for the snapshot to satisfy `done`, at most 30 seconds (a sanitized child reading an
  // 8 MiB line on a busy machine needs more than 10).
  template <class F>
  bool wait_snapshot(process::supervisor::ProcessSupervisor& sup, F done) {
    return runtime_.block_on([](auto rx, F f) -> asio::awaitable<bool> {
      auto loop = [&]() -> asio::awaitable<void> {
        for (;;) {
          if (f(rx.borrow_and_update())) co_return;
          (void)co_await rx.changed();
        }
      };
      auto r = co_await rt::with_timeout(std::chrono::seconds(30), loop());
      co_return r.has_value();
    }(sup.watch_snapshot(), done));
  }

  static bool in_state(const std::vector<ChildSnapshot>& list, ChildState state,
                       std::string_view detail = {}) {
    return list.size() == 1 && list[0].state == state &&
           (detail.empty() || list[0].detail == detail);
  }

  std::size_t count(const log::CaptureSink& logs, std::string_view event,
                    std::string_view field = {}, std::string_view value = {}) {
    std::size_t n = 0;
    for (const auto& r : logs.records()) {
      if (r.target != "common::process::supervisor::generation" || r.message != event) continue;
      bool match = field.empty();
      for (const auto& f : r.fields) match = match || (f.key == field && f.value == value);
      n += match ? 1 : 0;
    }
    return n;
  }

  std::shared_ptr<std::atomic<std::uint64_t>> now_ =
      std::make_shared<std::atomic<std::uint64_t>>(1000);
};

TEST_F(ProcessSupervisor, CrashingChildIsRespawnedWithGrowingBackoffAndHeartbeatResets) {
  log::CaptureSink logs;
  auto sup = make();
  const auto id = runtime_
                      .block_on(sup.start("plugin", helper({"exit", "3"}),
                                          RestartPolicy::backoff(std::chrono::seconds(5)),
                                          drain_bridges(), ChildKind::ChannelPlugin))
                      .value();
  EXPECT_EQ(id, 1u);
  const std::string reason = "process exited with exit code: 3";
  ASSERT_TRUE(
      wait_snapshot(sup, [&](const auto& l) { return in_state(l, ChildState::Crashed, reason); }));
  EXPECT_EQ(count(logs, "crashed", "respawn_in_secs", "5"), 1u);
  EXPECT_EQ(count(logs, "stderr", "line", "bye"), 1u);  // carriage return removed

  // Not yet due: nothing happens. Due: respawned, crashes again, and the delay doubles.
  now_->store(1004);
  runtime_.block_on(sup.tick());
  EXPECT_EQ(count(logs, "spawned"), 1u);
  now_->store(1005);
  runtime_.block_on(sup.tick());
  ASSERT_TRUE(eventually([&] { return count(logs, "crashed", "respawn_in_secs", "10") == 1; }));
  EXPECT_EQ(count(logs, "spawned"), 2u);

  // A heartbeat starts the series again.
  sup.heartbeat(id);
  now_->store(1015);
  runtime_.block_on(sup.tick());
  ASSERT_TRUE(eventually([&] { return count(logs, "crashed", "respawn_in_secs", "5") == 2; }));
  EXPECT_EQ(count(logs, "spawned"), 3u);

  EXPECT_TRUE(runtime_.block_on(sup.unregister(id)).has_value());
  EXPECT_TRUE(sup.snapshot().empty());
}

TEST_F(ProcessSupervisor, WatchdogRestartsChildWhoseHeartbeatsStopped) {
  log::CaptureSink logs;
  auto sup = make();
  auto events = sup.subscribe();
  const auto id = runtime_
                      .block_on(sup.start(
                          "quiet", helper({"sleep"}),
                          RestartPolicy::backoff(std::chrono::seconds(5), std::chrono::seconds(90)),
                          drain_bridges(), ChildKind::ChannelPlugin))
                      .value();
  ASSERT_TRUE(wait_snapshot(sup, [](const auto& l) { return in_state(l, ChildState::Running); }));
  now_->store(1090);  // age equal to the time-out: still fine
  runtime_.block_on(sup.tick());
  now_->store(1091);
  runtime_.block_on(sup.tick());
  ASSERT_TRUE(wait_snapshot(sup, [](const auto& l) {
    return in_state(l, ChildState::Crashed, "watchdog restart requested");
  }));
  EXPECT_EQ(count(logs, "watchdog_fired", "heartbeat_age_secs", "91"), 1u);
  now_->store(1096);
  runtime_.block_on(sup.tick());
  ASSERT_TRUE(wait_snapshot(sup, [](const auto& l) { return in_state(l, ChildState::Running); }));

  runtime_.block_on(sup.shutdown());
  EXPECT_TRUE(sup.snapshot().empty());
  std::vector<ChildState> seen;
  for (auto e = events.try_recv(); e; e = events.try_recv()) {
    EXPECT_EQ(e->id, id);
    seen.push_back(e->state);
  }
  // Each event carries the state current when the manager handles it, so a quick spawn may show
  // as running twice; the stop after leaving the table is not broadcast.
  ASSERT_EQ(seen.size(), 6u);
  EXPECT_EQ(seen.front(), ChildState::NotStarted);
  EXPECT_EQ(seen[3], ChildState::Crashed);
  EXPECT_EQ(seen.back(), ChildState::Running);
}

TEST_F(ProcessSupervisor, ChildWithoutRestartEndsAndLeavesTheTable) {
  struct Case {
    std::string program;
    std::vector<std::string> args;
    std::string event;
    std::string reason_prefix;
  };
  const std::vector<Case> cases{
      {proc_helper(), {"exit", "0"}, "exited", "process exited successfully (exit code: 0)"},
      {proc_helper(), {"exit", "7"}, "exited_no_restart", "process exited with exit code: 7"},
      // A megabyte of standard error: the drain keeps the child from blocking on the pipe.
      {proc_helper(), {"flood", "1048576"}, "exited", "process exited successfully"},
      {"/nonexistent/agent",
       {},
       "spawn_failed",
       "failed to spawn /nonexistent/agent: No such file or directory (os error 2)"},
  };
  auto sup = make();
  for (const auto& c : cases) {
    log::CaptureSink logs;
    auto started =
        runtime_.block_on(sup.start("agent", ChildSpec{c.program, c.args, {}, {}, {}},
                                    RestartPolicy::never(), drain_bridges(), ChildKind::AcpAgent));
    EXPECT_TRUE(started.has_value()) << c.event;
    EXPECT_TRUE(wait_snapshot(sup, [](const auto& l) { return l.empty(); })) << c.event;
    bool found = false;
    for (const auto& r : logs.records()) {
      if (r.message != c.event) continue;
      for (const auto& f : r.fields) found |= f.value.starts_with(c.reason_prefix);
    }
    EXPECT_TRUE(found) << c.event << " " << c.reason_prefix;
  }
  auto missing = runtime_.block_on(sup.stop(42));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "process #42 is not registered");
}

// The child's environment reads the settings on first use: built on the blocking pool, so the
// runtime thread goes on while that read waits.
TEST_F(ProcessSupervisor, ChildEnvironmentIsBuiltOffTheRuntimeThread) {
  config::clear_settings_cache();
  HeldFile settings(config::settings_path());
  auto sup = make();
  auto starting = runtime_.spawn(sup.start("agent", helper({"exit", "0"}), RestartPolicy::never(),
                                           drain_bridges(), ChildKind::AcpAgent));
  ASSERT_TRUE(settings.wait_for_reader());
  EXPECT_TRUE(runs_within(runtime_.executor()));
  settings.restore("{}");
  auto started = runtime_.block_on(starting.join());
  ASSERT_TRUE(started && *started);
  EXPECT_TRUE(wait_snapshot(sup, [](const auto& l) { return l.empty(); }));
  config::clear_settings_cache();
}

TEST_F(ProcessSupervisor, OverlongStderrLineIsCutAndTheChildGoesOn) {
  constexpr std::size_t kLimit = std::size_t{8} << 20;
  log::CaptureSink logs;
  auto stderr_lines = [&] {
    std::vector<std::string> lines;
    for (const auto& r : logs.records()) {
      for (const auto& f : r.fields) {
        if (r.message == "stderr" && f.key == "line") lines.push_back(f.value);
      }
    }
    return lines;
  };
  auto sup = make();
  runtime_.block_on(sup.start("agent", helper({"longline", std::to_string(kLimit + 4096)}),
                              RestartPolicy::never(), drain_bridges(), ChildKind::AcpAgent));
  ASSERT_TRUE(wait_snapshot(sup, [](const auto& l) { return l.empty(); }));
  ASSERT_TRUE(eventually([&] { return stderr_lines().size() >= 2; }));
  // The start of the long line, then the next line whole; the rest of the long line is gone.
  const auto lines = stderr_lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], std::string(kLimit, 'y'));
  EXPECT_EQ(lines[1], "after");
  bool clean_exit = false;
  for (const auto& r : logs.records()) {
    for (const auto& f : r.fields) {
      clean_exit |= r.message == "exited" && f.key == "reason" &&
                    f.value.starts_with("process exited successfully");
    }
  }
  EXPECT_TRUE(clean_exit);
}

// A supervisor whose process manager is gone answers with errors: its fixed text for a start,
// "not registered" for a command about a child.
TEST_F(ProcessSupervisor, GoneManagerAnswersWithErrors) {
  auto sup = make();
  runtime_.stop();  // aborts the manager task
  runtime_.start();
  auto started = runtime_.block_on(sup.start("plugin", helper({"sleep"}), RestartPolicy::never(),
                                             drain_bridges(), ChildKind::ChannelPlugin));
  ASSERT_FALSE(started.has_value());
  EXPECT_EQ(started.error().kind(), SupervisorError::Kind::OwnerGone);
  EXPECT_EQ(started.error().message(), "process manager must outlive its supervisor");
  for (auto call : {&process::supervisor::ProcessSupervisor::stop,
                    &process::supervisor::ProcessSupervisor::unregister,
                    &process::supervisor::ProcessSupervisor::resume}) {
    auto answered = runtime_.block_on((sup.*call)(3));
    ASSERT_FALSE(answered.has_value());
    EXPECT_EQ(answered.error().message(), "process #3 is not registered");
  }
  EXPECT_EQ(runtime_.block_on(sup.restart(3, false)).error().message(),
            "process #3 is not registered");
  // Ticks and shutdowns have nobody to wait for.
  runtime_.block_on(sup.tick());
  runtime_.block_on(sup.shutdown());
  EXPECT_TRUE(sup.snapshot().empty());
}

}  // namespace
}  // namespace qb::testing
