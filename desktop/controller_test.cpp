#include "desktop/controller.h"

#include <gtest/gtest.h>

#include "core/auth/auth.h"
#include "core/rt/runtime.h"
#include "core/testing/env.h"
#include "core/testing/eventually.h"
#include "core/testing/files.h"
#include "core/testing/temp_dir.h"
#include "server/daemon/daemon_test_support.h"

namespace qb::desktop {
namespace {

namespace asio = boost::asio;

class ControllerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::write_file(data_.path() / "settings.json", R"({"tunnel":{"provider":"ngrok"}})");
    auto context = server::daemon::DaemonContext::create(listener_, tunnels_);
    ASSERT_TRUE(context.has_value()) << context.error();
    server::daemon::StartOptions options;
    options.registry = std::make_shared<process::ChildRegistry>();
    options.orphan_sweep = false;
    controller_.emplace(web_dist_dir(data_.path()), *context, options);
  }
  void TearDown() override {
    if (controller_) runtime_.block_on(controller_->stop());
    runtime_.stop();
  }
  std::filesystem::path auth_path() const { return data_.path() / "auth.json"; }
  std::size_t tunnel_count() {
    return runtime_.block_on(tunnels_->status_list())
        .value_or(std::vector<tunnels::TunnelState>{})
        .size();
  }

  testing::TempDir data_{"controller"};
  testing::ScopedEnv data_env_{"QUILLBAY_DATA_DIR", data_.path().string()};
  rt::Runtime runtime_;
  std::shared_ptr<tunnels::TunnelManager> tunnels_ =
      std::make_shared<tunnels::TunnelManager>(tunnels::TunnelManager::start(runtime_.executor()));
  std::shared_ptr<server::daemon::testing::RecordingListener> listener_ =
      std::make_shared<server::daemon::testing::RecordingListener>(40001);
  std::optional<DaemonController> controller_;
};

TEST_F(ControllerTest, AStartWhileRunningDoesNothingAndARestartKeepsTheTokens) {
  ASSERT_TRUE(runtime_.block_on(controller_->start()).has_value());
  EXPECT_TRUE(runtime_.block_on(controller_->is_running()));
  const auto first = auth::read_auth_path(auth_path());
  ASSERT_TRUE(first.has_value());

  // The second start succeeds without starting anything: no auth file is written again.
  std::filesystem::remove(auth_path());
  ASSERT_TRUE(runtime_.block_on(controller_->start()).has_value());
  EXPECT_FALSE(std::filesystem::exists(auth_path()));
  EXPECT_EQ(tunnel_count(), 1u);
  EXPECT_TRUE(testing::eventually([&] { return listener_->attached == 1; }));

  ASSERT_TRUE(runtime_.block_on(controller_->restart()).has_value());
  EXPECT_EQ(auth::read_auth_path(auth_path()), first);
  EXPECT_EQ(listener_->detached, 1);
  EXPECT_TRUE(testing::eventually([&] { return listener_->attached == 2; }));
  EXPECT_EQ(tunnel_count(), 1u);

  runtime_.block_on(controller_->stop());
  runtime_.block_on(controller_->stop());  // stopped: nothing to do
  EXPECT_FALSE(runtime_.block_on(controller_->is_running()));
  EXPECT_EQ(tunnel_count(), 0u);
}

TEST_F(ControllerTest, StartsAndStopsRunInTheOrderTheyWereAsked) {
  // A start and a stop asked together: the stop waits for the start and then undoes it.
  auto start = runtime_.spawn(controller_->start());
  auto stop = runtime_.spawn(controller_->stop());
  auto started = runtime_.block_on(start.join());
  ASSERT_TRUE(started.has_value());
  EXPECT_TRUE(started->has_value());
  ASSERT_TRUE(runtime_.block_on(stop.join()).has_value());
  EXPECT_FALSE(runtime_.block_on(controller_->is_running()));
  EXPECT_EQ(tunnel_count(), 0u);
}

TEST(WebDist, SitsBesideTheResources) {
  EXPECT_EQ(web_dist_dir("/opt/quillbay"), std::filesystem::path("/opt/quillbay/_up_/web/dist"));
}

}  // namespace
}  // namespace qb::desktop
