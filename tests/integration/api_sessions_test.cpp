// Agent launches and shells started through the session endpoints run in real terminals: the
// planned program gets its arguments unchanged, the session is listed and closed, and a tmux
// shell shows up in the tmux listing.

#include <gtest/gtest.h>

#include <unistd.h>
#include <algorithm>
#include <filesystem>
#include <string>

#include "core/config/settings_test_support.h"
#include "core/json/parse.h"
#include "core/process/env/child_run.h"
#include "core/pty/manager.h"
#include "core/pty/pty_test_support.h"
#include "core/rt/runtime.h"
#include "core/testing/eventually.h"
#include "core/testing/files.h"
#include "server/api/sessions.h"

namespace qb::server::api::sessions {
namespace {

namespace stdfs = std::filesystem;
using web_server::Method;
using web_server::Request;
using web_server::Response;

class SessionEndpoints : public config::testing::TempDataDirTest {
 protected:
  void SetUp() override {
    TempDataDirTest::SetUp();
    state_.pty_manager = std::make_shared<pty::PtyManager>(sessions_, runtime_.executor());
  }
  void TearDown() override {
    for (const auto& id : sessions_->ids()) state_.pty_manager->kill_session(id);
    runtime_.stop();
    TempDataDirTest::TearDown();
  }

  template <class Handler>
  Response call(Handler handler, Method method, std::string body = {},
                std::string session_id = {}) {
    Request request;
    request.method = method;
    request.body = std::move(body);
    request.headers.push_back({"Content-Type", "application/json"});
    if (!session_id.empty()) request.params["session_id"] = session_id;
    return runtime_.block_on(handler(state_, request));
  }

  // Waits until the session's scrollback holds `needle`; the scrollback at that point.
  std::string output_with(const std::string& session_id, const std::string& needle) {
    auto handle = state_.pty_manager->get_session(*pty::SessionId::parse(session_id));
    if (!handle) return "<no session>";
    std::string seen;
    qb::testing::eventually([&] {
      seen = pty::PtySession::output_snapshot(handle->output);
      return seen.find(needle) != std::string::npos;
    });
    return seen;
  }

  pty::testing::ShellEnv shell_;
  rt::Runtime runtime_;
  std::shared_ptr<pty::SessionMap> sessions_ = std::make_shared<pty::SessionMap>();
  web_server::WebServerState state_;
};

TEST_F(SessionEndpoints, AgentLaunchGetsItsArgumentsUnchanged) {
  // The user's executable sits in a folder with a space; the stored arguments hold quotes, a
  // command substitution and spaces. The script prints each argument in brackets, its folder and
  // then waits for a line.
  const stdfs::path exe = root() / "my tools" / "codex";
  qb::testing::write_script(exe,
                            "for a in \"$@\"; do printf '[%s]' \"$a\"; done; echo; "
                            "echo \"cwd=$(pwd)\"; echo done-printing; read line");
  const stdfs::path project = root() / "my project";
  stdfs::create_directories(project);
  write_settings(R"js({"launcher":{"agents":{"codex":{"executable":{"path":")js" + exe.string() +
                 R"js("},"launch_args":{"terminal":["a b","$(touch pwned)","it's"]}}}}})js");

  const Response created =
      call(&create_session, Method::Post,
           R"({"tool":"codex","project_path":")" + project.string() + R"(","cols":100})");
  ASSERT_EQ(created.status, 200u) << created.body;
  const auto info = json::parse(created.body).value();
  EXPECT_EQ(info["tool"], "codex");
  EXPECT_EQ(info["project_path"], project.string());
  EXPECT_EQ(info["profile_id"], nullptr);
  EXPECT_EQ(info["profile_label"], "Codex CLI (direct)");
  EXPECT_EQ(info["launch_target"], "codex");
  const std::string id = info["session_id"];

  const std::string seen = output_with(id, "done-printing");
  EXPECT_NE(seen.find("[-c][check_for_update_on_startup=false][a b][$(touch pwned)][it's]"),
            std::string::npos)
      << seen;
  EXPECT_NE(seen.find("cwd=" + project.string()), std::string::npos) << seen;
  EXPECT_FALSE(stdfs::exists(project / "pwned"));
  EXPECT_FALSE(stdfs::exists(root() / "pwned"));

  // Listed while it runs.
  const Response listed = call(&list_sessions, Method::Get);
  ASSERT_EQ(listed.status, 200u);
  const auto list = json::parse(listed.body).value();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["session_id"], id);
  EXPECT_EQ(list[0]["status"], json::parse(R"({"type":"running","tool":"codex"})").value());
  EXPECT_EQ(list[0]["tmux_session"], nullptr);

  // Closed by its id in another accepted form; the text repeats the id as sent.
  std::string upper = id;
  std::ranges::transform(upper, upper.begin(), [](unsigned char c) { return std::toupper(c); });
  upper.erase(std::remove(upper.begin(), upper.end(), '-'), upper.end());
  const Response deleted = call(&delete_session, Method::Delete, "", upper);
  EXPECT_EQ(deleted.status, 200u);
  EXPECT_EQ(deleted.body, "Session " + upper + " deleted");
  const Response again = call(&delete_session, Method::Delete, "", id);
  EXPECT_EQ(again.status, 404u);
  EXPECT_EQ(again.body, "Session " + id + " not found");
  const Response bad = call(&delete_session, Method::Delete, "", "not-a-uuid");
  EXPECT_EQ(bad.status, 400u);
  EXPECT_EQ(bad.body, "Invalid session_id");
}

TEST_F(SessionEndpoints, ResumedLaunchPassesTheSessionIdAsOneArgument) {
  // The resume command is the catalog's program, found on the child's search path; in the
  // managed toolchain mode that begins with the plugin command folder of the data directory.
  write_settings(R"({"startkit": {"toolchain_mode": "managed"}})");
  qb::testing::write_script(root() / "plugins" / "node_modules" / ".bin" / "codex",
                            "printf '<%s>' \"$@\"; echo; echo resumed-ok; read x");
  const Response created = call(&create_session, Method::Post,
                                R"({"tool":"codex","resume_session_id":"it's; $(id) 1"})");
  ASSERT_EQ(created.status, 200u) << created.body;
  const std::string id = json::parse(created.body).value()["session_id"];
  const std::string seen = output_with(id, "resumed-ok");
  EXPECT_NE(seen.find("<-c><check_for_update_on_startup=false><resume><it's; $(id) 1>"),
            std::string::npos)
      << seen;
}

TEST_F(SessionEndpoints, TmuxShellIsListedByTmux) {
  // A private tmux server for this test.
  qb::testing::ScopedEnv tmux_dir("TMUX_TMPDIR", root().string());
  const Response probe = call(&list_tmux_sessions, Method::Get);
  ASSERT_EQ(probe.status, 200u);
  const auto before = json::parse(probe.body).value();
  if (before["available"] != true) {
    EXPECT_EQ(probe.body, R"({"available":false,"sessions":[]})");
    GTEST_SKIP() << "tmux is not installed";
  }
  EXPECT_EQ(before["sessions"], json::Json::array());

  const std::string name = "qb test " + std::to_string(::getpid());
  const Response created =
      call(&create_session, Method::Post, R"({"tool":"generic","tmux_session":")" + name + R"("})");
  ASSERT_EQ(created.status, 200u) << created.body;
  EXPECT_EQ(json::parse(created.body).value()["tool"], "generic");
  std::string listed;
  EXPECT_TRUE(qb::testing::eventually([&] {
    listed = call(&list_tmux_sessions, Method::Get).body;
    return listed == R"({"available":true,"sessions":[")" + name + R"("]})";
  })) << listed;
  const auto sessions = json::parse(call(&list_sessions, Method::Get).body).value();
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_EQ(sessions[0]["tmux_session"], name);

  process::env::ChildSpec kill{"tmux", {"kill-server"}, process::env::read_process_env(), {}};
  (void)runtime_.block_on(process::env::run_child(std::move(kill), std::chrono::seconds(5)));
}

}  // namespace
}  // namespace qb::server::api::sessions
