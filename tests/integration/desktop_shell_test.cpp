// The desktop shell's actions against real peers: a tray click opens the browser through a fake
// xdg-open found on PATH, launches go through a fake launcher program, and the daemon controller
// drives a real server on a bound listener while a client holds a request open.

#include <gtest/gtest.h>

#include "core/auth/auth.h"
#include "core/http/client.h"
#include "core/json/json.h"
#include "core/rt/runtime.h"
#include "core/startup/resource_dir.h"
#include "core/testing/env.h"
#include "core/testing/eventually.h"
#include "core/testing/files.h"
#include "core/testing/temp_dir.h"
#include "desktop/app.h"
#include "desktop/launch.h"
#include "desktop/shell_test_support.h"
#include "desktop/tray.h"
#include "desktop/ui_server.h"

namespace qb::desktop {
namespace {

using namespace std::chrono_literals;

// Three tests drive the desktop shell's menu actions and daemon controller against real child
// processes and a real listener. The fixture gives them a temporary data directory, a directory
// for fake programs and one runtime, on which the test thread runs each coroutine through
// block_on. The two menu tests write a script that appends its arguments to a record file, trigger
// a menu id and read the file back. The third binds a listener, mounts the UI router, starts the
// daemon through its controller and checks over HTTP which routes still answer after a stop.
class DesktopShell : public ::testing::Test {
 protected:
  // Runs before the members are destroyed, so app_ and shell_ still exist while the runtime stops.
  void TearDown() override { runtime_.stop(); }

  qb::testing::TempDir data_{"desktop-shell"};
  qb::testing::TempDir bin_{"desktop-shell-bin"};
  // Declared after data_ because the initializer reads its path.
  qb::testing::ScopedEnv data_env_{"QUILLBAY_DATA_DIR", data_.path().string()};
  rt::Runtime runtime_;
  testing::RecordingShell shell_;
  // Last member, because it is built from shell_ and the executor of runtime_.
  App app_{shell_, runtime_.executor()};
};

TEST_F(DesktopShell, ClicksOpenTheBrowserWithOneArgumentAndTheTokenInTheFragment) {
  const auto record = bin_.path() / "opened";
  // The script writes the argument count first, then each argument on its own line, so a split URL
  // or an extra argument would show.
  qb::testing::write_script(bin_.path() / "xdg-open",
                            "printf '%s\\n' \"$#\" \"$@\" >> '" + record.string() + "'");
  // The fake's directory comes first, so it is found ahead of an installed xdg-open.
  qb::testing::ScopedEnv path{"PATH", bin_.path().string() + ":/usr/bin:/bin"};
  const std::string token(64, 'e');
  ASSERT_TRUE(auth::write_auth_file(4321, token, "m", "b", "a").has_value());
  runtime_.block_on(tray::handle_menu_event(app_, "open_local", 4321));
  // "1" is the argument count. The token follows '#', a part of the URL that browsers do not send
  // to the server.
  EXPECT_EQ(qb::testing::read_lines(record),
            (std::vector<std::string>{"1", "http://127.0.0.1:4321/qb/#token=" + token}));
}

TEST_F(DesktopShell, LaunchesRunTheLauncherProgram) {
  const auto record = bin_.path() / "launched";
  const auto launcher = bin_.path() / "qb_launch";
  // The fake launcher records its arguments and the launch profile file it was given.
  qb::testing::write_script(launcher, "printf '%s\\n' \"$@\" >> '" + record.string() +
                                          "'\n[ \"$1\" = --profile-path ] && cat \"$2\" >> '" +
                                          record.string() + "'\nexit 0");
  qb::testing::ScopedEnv bin{std::string(startup::kLauncherProgram.override_var),
                             launcher.string()};
  runtime_.block_on(tray::handle_menu_event(app_, "launch_direct:codex", 1));
  // Holds the arguments followed by the profile's text, which the script copied while it ran.
  const std::string recorded = qb::testing::read_file(record);
  EXPECT_TRUE(recorded.starts_with("--profile-path\n")) << recorded;
  EXPECT_NE(recorded.find(R"("agent": "codex")"), std::string::npos) << recorded;
  EXPECT_NE(recorded.find(R"("schemaVersion": 1)"), std::string::npos) << recorded;
  // A malformed id and an unknown profile never reach the launcher.
  runtime_.block_on(tray::handle_menu_event(app_, "launch_profile:nocolon", 1));
  runtime_.block_on(tray::handle_menu_event(app_, "launch_profile:ghost:claude", 1));
  // The script appends, so one more launch would have lengthened the file.
  EXPECT_EQ(qb::testing::read_file(record), recorded);

  // A launcher that fails: its report's message is the error.
  qb::testing::write_script(launcher, "echo 'qb-launch: no terminal found' >&2\nexit 2");
  // Called directly, not through the menu, because this call returns the error. "qb-launch: no
  // terminal found" comes back without its program prefix.
  auto failed = runtime_.block_on(launch::tray_launch_direct("codex"));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), "no terminal found");
}

TEST_F(DesktopShell, TheControllerStopsARealServerWithAnOpenStreamAndTheWindowKeepsAnswering) {
  qb::testing::write_file(data_.path() / "settings.json", R"({"onboarded":true})");
  // Port 0 lets the system pick a free port; listener->port() gives the real one.
  auto bound = runtime_.block_on(server::web_server::Listener::bind(runtime_.executor(), 0));
  ASSERT_TRUE(bound.has_value()) << bound.error();
  std::shared_ptr<server::web_server::Listener> listener = *bound;
  auto context = server::daemon::DaemonContext::create(listener, nullptr);
  ASSERT_TRUE(context.has_value());
  const std::string token = *(*context)->token;
  listener->serve_always(std::string(ui::kUiPrefix),
                         ui::make_ui_router(app_, token, listener->port()));
  server::daemon::StartOptions options;
  options.registry = std::make_shared<process::ChildRegistry>();
  options.orphan_sweep = false;
  // Kept short because the stream opened below is still open when the controller stops.
  options.web_server_stop_limit = 300ms;
  auto controller = std::make_shared<DaemonController>(data_.path() / "no-ui", *context, options);
  // The ui/restart_services request below reaches the controller through app_.
  app_.manage_controller(controller);
  ASSERT_TRUE(runtime_.block_on(controller->start()).has_value());

  const std::string base = "http://127.0.0.1:" + std::to_string(listener->port()) + "/qb/";
  // Gives 0 when the request itself fails, which equals no HTTP status, so a refused connection
  // cannot pass for an answer.
  auto status_of = [&](const std::string& path, http::Method method = http::Method::Get) {
    http::Request request;
    request.method = method;
    request.url = base + path;
    request.headers = {{"Authorization", "Bearer " + token}};
    auto response = runtime_.block_on(http::Client{}.request(std::move(request)));
    return response ? response->status : 0;
  };
  ASSERT_TRUE(qb::testing::eventually([&] { return status_of("api/service/health") == 200; }));

  // A client keeps the MCP event stream open: the stop waits for it only its limit.
  http::Request stream_request;
  stream_request.url = base + "mcp";
  // The MCP route takes the context's mcp_token, not the token that status_of sends.
  stream_request.headers = {{"Authorization", "Bearer " + *(*context)->mcp_token},
                            {"Accept", "text/event-stream"}};
  auto stream = runtime_.block_on(http::Client{}.open(std::move(stream_request)));
  ASSERT_TRUE(stream.has_value());
  ASSERT_EQ(stream->status(), 200);

  runtime_.block_on(controller->stop());
  EXPECT_FALSE(runtime_.block_on(controller->is_running()));
  // A 503 rather than a failed request shows that the listener still accepts connections while the
  // daemon is down.
  EXPECT_EQ(status_of("api/service/health"), 503);
  EXPECT_EQ(status_of("ui/get_app_info", http::Method::Post), 200);
  // The window restarts the daemon on the same listener.
  EXPECT_EQ(status_of("ui/restart_services", http::Method::Post), 200);
  // Checked without polling: the daemon must already serve when the restart request is answered.
  EXPECT_EQ(status_of("api/service/health"), 200);
  runtime_.block_on(controller->stop());
  // Closes the listener from a coroutine on the runtime, not from the test thread. The pointer is
  // a parameter, so the coroutine holds its own reference.
  runtime_.block_on(
      [](std::shared_ptr<server::web_server::Listener> l) -> boost::asio::awaitable<void> {
        l->close();
        co_return;
      }(listener));
}

}  // namespace
}  // namespace qb::desktop
