/*
 * Runs restart_services against a DaemonController set up on a temporary data folder. The tunnels,
 * the listener and the context are built first because the controller is made from them, and
 * block_on drives each coroutine to its end from the test's own thread.
 */
#include "desktop/service_commands.h"

#include <gtest/gtest.h>

#include "core/rt/runtime.h"
#include "core/testing/env.h"
#include "core/testing/temp_dir.h"
#include "desktop/controller.h"
#include "server/daemon/daemon_test_support.h"

namespace qb::desktop {
namespace {

TEST(ServiceCommands, RestartStartsAStoppedDaemonAndRestartsARunningOne) {
  testing::TempDir data{"restart"};
  testing::ScopedEnv data_env{"QUILLBAY_DATA_DIR", data.path().string()};
  rt::Runtime runtime;
  auto tunnels =
      std::make_shared<tunnels::TunnelManager>(tunnels::TunnelManager::start(runtime.executor()));
  auto listener = std::make_shared<server::daemon::testing::RecordingListener>(40002);
  auto context = server::daemon::DaemonContext::create(listener, tunnels);
  ASSERT_TRUE(context.has_value()) << context.error();
  server::daemon::StartOptions options;
  options.registry = std::make_shared<process::ChildRegistry>();
  options.orphan_sweep = false;
  DaemonController controller(web_dist_dir(data.path()), *context, options);

  EXPECT_EQ(runtime.block_on(restart_services(nullptr)),
            std::unexpected(std::string("daemon controller state is missing")));
  // Round 0 starts a daemon that has not run yet; round 1 restarts the one that round 0 left
  // running.
  for (int round = 0; round < 2; ++round) {
    EXPECT_EQ(runtime.block_on(restart_services(&controller)), json::Json(nullptr)) << round;
    EXPECT_TRUE(runtime.block_on(controller.is_running())) << round;
  }
  // Stopped first, since this coroutine needs the runtime that the next line stops.
  runtime.block_on(controller.stop());
  runtime.stop();
}

}  // namespace
}  // namespace qb::desktop
