// Test label: concurrent
#include "desktop/app.h"

#include <gtest/gtest.h>

#include "core/rt/runtime.h"
#include "core/testing/env.h"
#include "core/testing/eventually.h"
#include "core/testing/temp_dir.h"
#include "desktop/shell_test_support.h"
#include "server/daemon/daemon_test_support.h"

namespace qb::desktop {
namespace {

using namespace std::chrono_literals;

// Runs an App on a real runtime, with a shell and a listener that only record what is asked of
// them. The exit tests read the codes the shell was ended with, and the daemon tests read the
// listener's attach and detach counts.
class AppTest : public ::testing::Test {
 protected:
  void TearDown() override {
    // The stop is a coroutine and needs the runtime, so it comes before runtime_.stop(). After a
    // test whose exit already stopped the daemon, this is a second stop.
    if (auto controller = app_.controller()) runtime_.block_on(controller->stop());
    runtime_.stop();
  }

  // A controller over a listener that binds nothing.
  std::shared_ptr<DaemonController> controller() {
    auto context = server::daemon::DaemonContext::create(listener_, nullptr);
    EXPECT_TRUE(context.has_value());
    server::daemon::StartOptions options;
    options.registry = std::make_shared<process::ChildRegistry>();
    options.orphan_sweep = false;
    return std::make_shared<DaemonController>(data_.path() / "no-ui", *context, options);
  }
  std::shared_ptr<DaemonController> running_controller() {
    auto started = controller();
    // EXPECT rather than ASSERT, since ASSERT can only be used in functions that return void.
    EXPECT_TRUE(runtime_.block_on(started->start()).has_value());
    return started;
  }

  qb::testing::TempDir data_{"desktop-app"};
  // The order of the members matters: data_ gives this variable its path, and app_ holds a
  // reference to shell_ and the runtime's executor, so it is declared after both and destroyed
  // before them.
  qb::testing::ScopedEnv data_env_{"QUILLBAY_DATA_DIR", data_.path().string()};
  rt::Runtime runtime_;
  testing::RecordingShell shell_;
  App app_{shell_, runtime_.executor()};
  std::shared_ptr<server::daemon::testing::RecordingListener> listener_ =
      std::make_shared<server::daemon::testing::RecordingListener>();
};

TEST_F(AppTest, TheFirstExitStopsTheDaemonThenPassesWithItsCode) {
  app_.manage_controller(running_controller());
  app_.request_exit(7);
  // request_exit returns before the daemon is stopped, so the code has to be waited for.
  ASSERT_EQ(shell_.wait_end(10s), 7);
  // The daemon was stopped before the loop ended; later requests pass at once.
  EXPECT_FALSE(runtime_.block_on(app_.controller()->is_running()));
  EXPECT_EQ(listener_->detached, 1);
  app_.request_exit(std::nullopt);
  // The second request is read without a wait, and its missing code arrives as 0.
  EXPECT_EQ(shell_.ends(), (std::vector<int>{7, 0}));
}

TEST_F(AppTest, AQuitWithoutCodeEndsWithZeroAndWithoutControllerStillEnds) {
  app_.request_exit(std::nullopt);
  EXPECT_EQ(shell_.wait_end(10s), 0);
  // A single entry shows that the held request itself never reached the shell, only its repetition
  // did.
  EXPECT_EQ(shell_.ends().size(), 1u);
}

TEST_F(AppTest, TheRestartCodePassesWithoutStoppingTheDaemon) {
  app_.manage_controller(running_controller());
  app_.request_exit(kRestartExitCode);
  // No wait here: the restart code must have passed by the time request_exit returns.
  EXPECT_EQ(shell_.ends(), std::vector<int>{kRestartExitCode});
  EXPECT_TRUE(runtime_.block_on(app_.controller()->is_running()));
  // The exit-once flag was not taken by the restart: a quit is still held back.
  app_.request_exit(3);
  // Two entries: the restart code and the held quit that follows it.
  ASSERT_TRUE(qb::testing::eventually([&] { return shell_.ends().size() == 2; }));
  EXPECT_EQ(shell_.ends().back(), 3);
  EXPECT_FALSE(runtime_.block_on(app_.controller()->is_running()));
}

TEST_F(AppTest, ConcurrentExitRequestsHoldBackExactlyOne) {
  std::vector<std::thread> threads;
  // Each thread copies its own i, because the loop variable changes while they run. Which code is
  // held back depends on the race, so only the number of ends is checked.
  for (int i = 0; i < 8; ++i) threads.emplace_back([&, i] { app_.request_exit(i); });
  for (auto& t : threads) t.join();
  // Seven passed at once; the held one passes after the stop task.
  ASSERT_TRUE(qb::testing::eventually([&] { return shell_.ends().size() == 8; }));
}

TEST_F(AppTest, TheGateKeepsASignalGivenBeforeTheWait) {
  OnboardingGate gate;
  gate.signal();
  gate.signal();  // at most one is kept; the wait still ends
  // A lost signal would show as a hang here, not as a failed check.
  runtime_.block_on(gate.wait());
  SUCCEED();
}

TEST_F(AppTest, TheDaemonTaskWaitsForTheGateThenStartsAndClearsTheFlag) {
  auto gate = std::make_shared<OnboardingGate>();
  app_.manage_onboarding(gate, true);
  app_.manage_controller(controller());
  // Spawned rather than blocked on, because it cannot finish until the gate is signalled below.
  auto task = runtime_.spawn(wait_for_onboarding_then_start(app_, true));
  EXPECT_FALSE(runtime_.block_on(app_.controller()->is_running()));
  EXPECT_EQ(listener_->attached, 0);
  gate->signal();
  // Joining first makes sure the start is over before the state is read.
  ASSERT_TRUE(runtime_.block_on(task.join()).has_value());
  EXPECT_TRUE(runtime_.block_on(app_.controller()->is_running()));
  EXPECT_FALSE(app_.onboarding_active()->load());
}

TEST_F(AppTest, RestartWithoutControllerFailsWithTheFixedText) {
  auto restarted = runtime_.block_on(restart_daemon(app_));
  ASSERT_FALSE(restarted.has_value());
  EXPECT_EQ(restarted.error(), "daemon controller state is missing");
  EXPECT_EQ(restarted.error().size(), 34u);
}

TEST_F(AppTest, TheWindowHidesOnCloseAndShowsForASecondStart) {
  app_.on_close_requested();
  app_.single_instance_callback();
  EXPECT_EQ(shell_.calls(), (std::vector<std::string>{"hide", "show"}));
  shell_.without_window();
  app_.single_instance_callback();
  // Still the two earlier calls: without a window, a second start asks nothing of it.
  EXPECT_EQ(shell_.calls().size(), 2u);
}

TEST_F(AppTest, EventsReachListenersAndSubscribers) {
  int heard = 0;
  app_.listen("launch-config-changed", [&] { ++heard; });
  // Subscribed before the first emit, so that both events are waiting in it.
  auto events = app_.events();
  app_.emit("launch-config-changed", json::Json{{"x", 1}});
  app_.emit("other");
  // Two events but one call, since listeners are picked by name. They run on the emitting thread,
  // so the count can be read at once.
  EXPECT_EQ(heard, 1);
  auto first = events.try_recv();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->name, "launch-config-changed");
  EXPECT_EQ(first->payload, (json::Json{{"x", 1}}));
  EXPECT_EQ(events.try_recv()->name, "other");
}

}  // namespace
}  // namespace qb::desktop
