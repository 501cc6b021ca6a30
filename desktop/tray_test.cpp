// Test label: concurrent
#include "desktop/tray.h"

#include <gtest/gtest.h>

#include "core/rt/runtime.h"
#include "core/startup/resource_dir.h"
#include "core/testing/env.h"
#include "core/testing/eventually.h"
#include "core/testing/files.h"
#include "core/testing/temp_dir.h"
#include "desktop/app.h"
#include "desktop/launch.h"
#include "desktop/shell_test_support.h"

namespace qb::desktop::tray {
namespace {

using namespace std::chrono_literals;
namespace browser = process::env::browser;

// Runs an App on a real runtime, with a shell that records its calls and a URL opener that only
// notes what it is given. Member order matters: the data folder and its variable are in place
// before the runtime and the App are constructed, and the App is built from the shell and the
// runtime's executor.
class TrayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The opener may run on a runtime thread while the test thread reads the list, hence the lock.
    // Nothing is awaited while it is held.
    app_.set_url_opener([this](std::string url)
                            -> boost::asio::awaitable<std::expected<void, browser::OpenFailure>> {
      std::lock_guard lock(mu_);
      opened_.push_back(std::move(url));
      co_return std::expected<void, browser::OpenFailure>{};
    });
  }
  // Stops the runtime while all members still exist; mu_ and opened_, which the opener uses, are
  // declared last and so destroyed first.
  void TearDown() override { runtime_.stop(); }

  // Waits for the handler to finish, so a test can check its effects right after a click. The port
  // 4321 is the one expected in the dashboard URLs.
  void click(std::string id) { runtime_.block_on(handle_menu_event(app_, std::move(id), 4321)); }
  std::vector<std::string> opened() {
    std::lock_guard lock(mu_);
    return opened_;
  }

  qb::testing::TempDir data_{"tray"};
  qb::testing::ScopedEnv data_env_{"QUILLBAY_DATA_DIR", data_.path().string()};
  rt::Runtime runtime_;
  testing::RecordingShell shell_;
  App app_{shell_, runtime_.executor()};
  std::mutex mu_;
  std::vector<std::string> opened_;
};

TEST_F(TrayTest, DashboardAndTunnelOpenWithTheTokenInTheFragment) {
  click("open_local");  // no auth.json: no token
  // The token is looked up at each click: writing the file between two clicks changes the second
  // URL on the same App.
  qb::testing::write_file(data_.path() / "auth.json", R"({"port":4321,"token":"abc"})");
  click("open_local");
  click("open_tunnel");  // no tunnel manager: nothing
  auto tunnels =
      std::make_shared<tunnels::TunnelManager>(tunnels::TunnelManager::start(runtime_.executor()));
  app_.manage_tunnels(tunnels);
  click("open_tunnel");  // no public URL: nothing
  tunnels->register_tunnel("cloudflare");
  tunnels->set_public_url("cloudflare", "https://t.example.com//");
  // The public URL may arrive after set_public_url has returned, and a click before that would
  // open nothing.
  ASSERT_TRUE(qb::testing::eventually([&] { return tunnels->has_public_url(); }));
  click("open_tunnel");
  // Five clicks give three URLs. The two slashes that end the tunnel address are dropped before
  // "/qb/" is added.
  EXPECT_EQ(opened(), (std::vector<std::string>{"http://127.0.0.1:4321/qb/",
                                                "http://127.0.0.1:4321/qb/#token=abc",
                                                "https://t.example.com/qb/#token=abc"}));
  // Browsers do not send the fragment to the server, but they do send a query, so the token must
  // never move behind a "?".
  for (const auto& url : opened()) EXPECT_EQ(url.find('?'), std::string::npos) << url;
}

TEST_F(TrayTest, UrlsWithTokenKeepAnExistingFragment) {
  EXPECT_EQ(url_with_token("http://h/qb/"), "http://h/qb/");
  qb::testing::write_file(data_.path() / "auth.json", R"({"port":1,"token":"t"})");
  EXPECT_EQ(url_with_token("http://h/qb/"), "http://h/qb/#token=t");
  // A second "#" would not start a new fragment, so the token joins the existing one with "&".
  EXPECT_EQ(url_with_token("http://h/qb/#view=x"), "http://h/qb/#view=x&token=t");
  EXPECT_EQ(tunnel_page_url("https://a.b"), "https://a.b/qb/");
  EXPECT_EQ(tunnel_page_url("https://a.b///"), "https://a.b/qb/");
}

TEST_F(TrayTest, ShowWindowQuitAndUnknownIds) {
  click("show_window");
  click("direct_launch");  // a submenu id: nothing
  click("nothing");
  // Comparing the whole list also shows that the submenu id and the unknown id left no call on the
  // shell.
  EXPECT_EQ(shell_.calls(), std::vector<std::string>{"show"});
  click("quit");
  EXPECT_EQ(shell_.wait_end(10s), 0);
  EXPECT_TRUE(opened().empty());
}

TEST_F(TrayTest, ProfileLaunchesCheckTheProfileBeforeTheLauncher) {
  // The path is never created, so no launcher can start. The missing profile is still the error
  // reported first, which proves the order of the two checks.
  qb::testing::ScopedEnv launcher{std::string(startup::kLauncherProgram.override_var),
                                  (data_.path() / "no-launcher").string()};
  auto missing = runtime_.block_on(launch::tray_launch_profile("ghost", "claude"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), "profile 'ghost' not found");
  // A direct launch without a launcher program names the setting that points at none.
  auto direct = runtime_.block_on(launch::tray_launch_direct(""));
  ASSERT_FALSE(direct.has_value());
  EXPECT_NE(direct.error().find("QUILLBAY_QB_LAUNCH_BIN"), std::string::npos) << direct.error();
  // The program's prefix and the cause section are cut away, and the exit status is used only when
  // there is no text to show.
  EXPECT_EQ(launch::launcher_error("qb-launch: profile 'x' not found\n\nCaused by:\n", 2),
            "profile 'x' not found");
  EXPECT_EQ(launch::launcher_error("", 9), "the launcher failed with exit status 9");
}

TEST_F(TrayTest, ListenersAndTheTunnelWatcherRebuildTheMenu) {
  // Creating the tray records its empty menu, so the three counted below are that one plus a
  // rebuild for each emitted event. They are counted without waiting, so the listeners must
  // rebuild within emit.
  ASSERT_TRUE(shell_.create_tray({}, "Quillbay").has_value());
  listen_for_rebuilds(app_);
  app_.emit("launch-config-changed");
  app_.emit("onboarding-complete");
  EXPECT_EQ(shell_.menus().size(), 3u);

  auto tunnels =
      std::make_shared<tunnels::TunnelManager>(tunnels::TunnelManager::start(runtime_.executor()));
  app_.manage_tunnels(tunnels);
  app_.manage_onboarding(std::make_shared<OnboardingGate>(), true);
  auto watcher = runtime_.spawn(watch_tunnel_changes(app_));
  // The fourth menu comes from the watcher before any tunnel notice, which shows that it is
  // running when the burst starts.
  ASSERT_TRUE(qb::testing::eventually([&] { return shell_.menus().size() == 4; }));
  // Far more notices than the broadcast keeps: the watcher lags, rebuilds and keeps listening.
  tunnels->register_tunnel("cloudflare");
  for (int i = 0; i < 300; ++i) tunnels->set_public_url("cloudflare", "https://t.example.com");
  // A lagging watcher merges notices, so the exact number of rebuilds is open; only growth and a
  // complete last menu are required.
  ASSERT_TRUE(qb::testing::eventually([&] {
    const auto menus = shell_.menus();
    const auto& last = menus.back();
    return menus.size() > 4 && last[last.size() - 3].id == "open_tunnel";
  }));
  const auto settled = shell_.menus().size();
  tunnels->clear();
  ASSERT_TRUE(qb::testing::eventually([&] { return shell_.menus().size() > settled; }));
  // Onboarding still runs: Open Tunnel stays disabled whatever the tunnel does.
  for (const auto& menu : shell_.menus()) {
    // Skips the empty menu from create_tray, for which size() - 3 would wrap around to a huge
    // index.
    if (menu.size() < 3) continue;
    EXPECT_FALSE(menu[menu.size() - 3].enabled);
  }
  watcher.abort();
}

}  // namespace
}  // namespace qb::desktop::tray
