/*
 * Starts and stops the daemon's services inside one process, against a recording listener and a
 * temporary data folder, and checks what a start leaves on disk, on the listener and in the tunnel
 * list. The fixture writes the settings and makes a DaemonContext; a test then drives start_server
 * and shutdown through block_on. The context outlives the handle, so its tokens, tunnels and
 * session map can still be examined after the stop. Two plain tests at the end cover the helpers
 * that read settings, with no daemon running.
 */
#include "server/daemon/daemon.h"

#include <gtest/gtest.h>

#include <atomic>

#include "core/auth/auth.h"
#include "core/process/child.h"
#include "core/rt/runtime.h"
#include "core/testing/env.h"
#include "core/testing/eventually.h"
#include "core/testing/files.h"
#include "core/testing/processes.h"
#include "core/testing/temp_dir.h"
#include "server/daemon/daemon_test_support.h"

namespace qb::server::daemon {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

using testing::RecordingListener;

// Member order matters here: the environment variable takes the folder's path, the tunnel manager
// starts on the runtime's executor, and the options copy the registry pointer, so what is used
// must be declared before its user.
class DaemonStartTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Written before any start, because start_server reloads the settings from the data folder.
    qb::testing::write_file(data_.path() / "settings.json", settings_);
    auto context = DaemonContext::create(listener_, tunnels_);
    ASSERT_TRUE(context.has_value()) << context.error();
    context_ = *context;
  }
  void TearDown() override {
    // A test that ends at a failed ASSERT skips shutdown, so children it registered are killed
    // here, before the runtime stops.
    registry_->kill_all();
    runtime_.stop();
  }

  std::vector<tunnels::TunnelState> tunnel_list() {
    return runtime_.block_on(tunnels_->status_list()).value_or(std::vector<tunnels::TunnelState>{});
  }

  qb::testing::TempDir data_{"daemon-start"};
  qb::testing::ScopedEnv data_env_{"QUILLBAY_DATA_DIR", data_.path().string()};
  // A tunnel that cannot start, and a channel kind with no installed plugin.
  std::string settings_ = R"({"tunnel":{"provider":" Cloudflare "},"channels":{"alpha":{}}})";
  rt::Runtime runtime_;
  // A registry of its own in place of the global one, so that the kill_all in shutdown reaches
  // just the children registered here.
  std::shared_ptr<process::ChildRegistry> registry_ = std::make_shared<process::ChildRegistry>();
  std::shared_ptr<RecordingListener> listener_ = std::make_shared<RecordingListener>();
  std::shared_ptr<tunnels::TunnelManager> tunnels_ =
      std::make_shared<tunnels::TunnelManager>(tunnels::TunnelManager::start(runtime_.executor()));
  std::shared_ptr<const DaemonContext> context_;
  StartOptions options_ = [this] {
    StartOptions o;
    o.registry = registry_;
    o.orphan_sweep = false;
    return o;
  }();
};

TEST_F(DaemonStartTest, ContextTokensAreFreshHexAndTheStartWritesThemPrivately) {
  for (const std::string& token :
       {*context_->token, *context_->mcp_token, *context_->bridge_token, context_->agent_token()}) {
    EXPECT_EQ(token.size(), 64u);
    EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos);
  }
  EXPECT_NE(*context_->token, *context_->mcp_token);
  EXPECT_NE(*context_->token, *context_->bridge_token);
  EXPECT_EQ(context_->port, 41234);

  auto running = runtime_.block_on(start_server(data_.path() / "no-ui", context_, options_));
  ASSERT_TRUE(running.has_value()) << running.error();
  const auto auth = auth::read_auth_path(data_.path() / "auth.json");
  ASSERT_TRUE(auth.has_value());
  EXPECT_EQ(auth->port, 41234);
  EXPECT_EQ(auth->token, *context_->token);
  EXPECT_EQ(auth->mcp_token, *context_->mcp_token);
  EXPECT_EQ(auth->bridge_token, *context_->bridge_token);
  EXPECT_EQ(auth->agent_token, context_->agent_token());
  EXPECT_EQ(qb::testing::mode_of(data_.path() / "auth.json"), 0600u);
  // The handle lets go of its context here; the fixture's own pointer keeps the tokens readable
  // for the comparisons below.
  runtime_.block_on(running->shutdown());

  // A second context of the same data folder keeps the stored agent token, nothing else.
  auto again = DaemonContext::create(listener_, tunnels_);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ((*again)->agent_token(), context_->agent_token());
  EXPECT_NE(*(*again)->token, *context_->token);
}

TEST_F(DaemonStartTest, TheTunnelIsRegisteredAndTheStopLeavesNothingBehind) {
  // The start merely spawns the web server and tunnel tasks, so their effects may come after it
  // returns; the checks below poll for that reason.
  auto running = runtime_.block_on(start_server(data_.path() / "no-ui", context_, options_));
  ASSERT_TRUE(running.has_value()) << running.error();
  // The routes go onto the program's listener.
  EXPECT_TRUE(qb::testing::eventually([&] { return listener_->attached == 1; }));
  // The configured provider's entry exists from the start and records the provider's failure.
  EXPECT_TRUE(qb::testing::eventually([&] {
    // The settings spell the provider " Cloudflare ", with blanks and a capital; the entry carries
    // the plain provider name.
    const auto list = tunnel_list();
    return list.size() == 1 && list[0].provider == "cloudflare" &&
           std::holds_alternative<tunnels::Failed>(list[0].status);
  }));

  // A child the daemon holds and a PTY session's place in the map.
  process::Command sleeper;
  sleeper.program = "/bin/sleep";
  sleeper.args = {"30"};
  auto child = process::Child::spawn(runtime_.executor(), sleeper);
  ASSERT_TRUE(child.has_value());
  // Read now, since the child is moved into the registry next.
  const auto pid = static_cast<pid_t>(*child->id());
  (void)registry_->register_child(process::ChildKind::AcpAgent, std::string("agent"),
                                  std::move(*child));

  std::atomic<int> changes = 0;
  // Subscribed after the Failed status was seen, when the tunnel task has no more changes to make;
  // the one change counted below is the clear in shutdown.
  auto subscriber = tunnels_->subscribe();
  runtime_.block_on(running->shutdown());

  EXPECT_TRUE(tunnel_list().empty());  // also serves every change posted before
  while (subscriber.try_recv()) ++changes;
  EXPECT_EQ(changes, 1);
  EXPECT_TRUE(qb::testing::gone_within(pid));
  EXPECT_EQ(registry_->unregister(0), std::nullopt);
  EXPECT_EQ(context_->pty_sessions->size(), 0u);
  EXPECT_EQ(listener_->detached, 1);  // a stopped daemon's routes answer 503
  EXPECT_EQ(listener_->closed, 0);    // the listener stays for the next start
}

TEST_F(DaemonStartTest, AStartWithoutTheProgramsListenerFailsWithTheBindText) {
  auto created = DaemonContext::create(nullptr, tunnels_);
  ASSERT_TRUE(created.has_value());
  // The object was created non-const, so writing through the cast is well defined.
  auto context = std::const_pointer_cast<DaemonContext>(*created);
  // A context without a listener gets port 0; a set port shows that the error text takes it from
  // the context.
  context->port = 12358;
  auto running = runtime_.block_on(start_server(data_.path(), context, options_));
  ASSERT_FALSE(running.has_value());
  EXPECT_EQ(running.error(), "failed to bind web server port 12358");
  // The start returns at its listener check, ahead of the step that writes the auth file.
  EXPECT_FALSE(std::filesystem::exists(data_.path() / "auth.json"));
}

TEST(ChannelKinds, FollowTheDocumentOrderAndIgnoreOtherShapes) {
  struct Case {
    const char* channels;
    std::vector<std::string> kinds;
  };
  // Only keys count, so "beta" is listed although its value is null, and "zeta" stays ahead of
  // "alpha" because nothing is sorted. An array, a string or null is no object and gives no kinds.
  const Case cases[] = {
      {R"({"zeta":{},"alpha":{"x":1},"beta":null})", {"zeta", "alpha", "beta"}},
      {R"({})", {}},
      {R"(["alpha","beta"])", {}},
      {R"("alpha")", {}},
      {R"(null)", {}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(configured_channel_kinds(json::Json::parse(c.channels)), c.kinds) << c.channels;
}

TEST(SearchSources, EnabledWhenAnySourceIs) {
  struct Case {
    const char* settings;
    bool enabled;
  };
  // With no sources the search finds none enabled and gives false; in the last case "b" alone is
  // enough, although "a" is disabled.
  const Case cases[] = {
      {R"({})", false},
      {R"({"search_tool":{"sources":{"a":{"enabled":false}}}})", false},
      {R"({"search_tool":{"sources":{"a":{"enabled":false},"b":{"enabled":true}}}})", true},
  };
  for (const auto& c : cases) {
    const auto settings = config::Settings::from_value(json::Json::parse(c.settings));
    EXPECT_EQ(search_sources_enabled(settings.search_tool), c.enabled) << c.settings;
  }
}

}  // namespace
}  // namespace qb::server::daemon
