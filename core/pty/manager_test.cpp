// Test label: concurrent

#include "core/pty/manager.h"

#include "core/config/paths.h"
#include "core/config/settings.h"
#include "core/process/proc_table.h"
#include "core/pty/pty_test_support.h"
#include "core/testing/env.h"
#include "core/testing/held_file.h"
#include "core/testing/processes.h"
#include "core/testing/temp_dir.h"

#include <gtest/gtest.h>

#include <set>

namespace qb::pty {
namespace {

using namespace std::chrono_literals;
using pty::testing::within;
using Changes = rt::BroadcastReceiver<SessionsChanged>;

PtyManager::CommandSession command_session(std::string command) {
  PtyManager::CommandSession request;
  request.command = std::move(command);
  return request;
}

class PtyManagerTest : public ::testing::Test {
 protected:
  ~PtyManagerTest() override {
    for (const auto& id : sessions_->ids()) manager_.kill_session(id);
  }

  std::expected<PtySessionSummary, PtyManagerError> create(PtyTool tool,
                                                           std::optional<std::string> cwd,
                                                           std::optional<std::string> tmux,
                                                           std::optional<TermSize> size = {}) {
    return rt_.block_on(manager_.create_session(tool, std::move(cwd), std::move(tmux), {}, size));
  }

  std::expected<PtySessionSummary, PtyManagerError> create_command(
      PtyManager::CommandSession request) {
    return rt_.block_on(manager_.create_command_session(std::move(request)));
  }

  struct Attached {
    std::expected<PtySessionSummary, PtyManagerError> created;
    std::optional<PtySessionHandle> handle;
  };

  // Creates the session and takes its handle in the same turn on the runtime, as a client on the
  // runtime does: before any of the session's own tasks has run, so even a child that ends at
  // once is still in the map.
  Attached create_and_attach(PtyManager::CommandSession request) {
    return rt_.block_on(
        [](const PtyManager& m, PtyManager::CommandSession r) -> boost::asio::awaitable<Attached> {
          // (g++ 12 miscompiles a co_await inside a braced initializer; keep it apart.)
          auto created = co_await m.create_command_session(std::move(r));
          Attached a{std::move(created), std::nullopt};
          if (a.created) a.handle = m.get_session(*SessionId::parse(a.created->session_id));
          co_return a;
        }(manager_, std::move(request)));
  }

  SessionId must_create(std::optional<std::string> cwd = {}) {
    auto s = create(PtyTool::Generic, std::move(cwd), {});
    EXPECT_TRUE(s) << s.error().chained();
    return *SessionId::parse(s->session_id);
  }

  std::uint32_t pid_of(const SessionId& id) {
    for (const auto& e : sessions_->entries()) EXPECT_NE(e.id.to_string(), "");
    std::optional<PtySession> s = sessions_->remove(id);
    auto pid = *s->child->process_id();
    sessions_->insert(id, std::move(*s));
    return pid;
  }

  // Waits for the next notice; false when none came in time.
  bool next_notice(Changes& rx) { return within(rt_, rx.recv(), 5s).has_value(); }
  bool no_pending_notice(Changes& rx) { return rx.try_recv().error().is_empty(); }

  // Waits until `id` has left the map, reading notices.
  bool gone_from_map(Changes& rx, const SessionId& id) {
    for (int i = 0; i < 20; ++i) {
      if (!manager_.get_session(id)) return true;
      if (!next_notice(rx)) return false;
    }
    return false;
  }

  pty::testing::ShellEnv shell_;
  rt::Runtime rt_;
  std::shared_ptr<SessionMap> sessions_ = std::make_shared<SessionMap>();
  PtyManager manager_{sessions_, rt_.executor()};
};

TEST(PtySessionId, TextFormRoundTripsAndIsVersion4) {
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    SessionId id = SessionId::new_v4().value();
    std::string text = id.to_string();
    ASSERT_EQ(text.size(), 36u);
    EXPECT_EQ(text[14], '4');
    EXPECT_NE(std::string("89ab").find(text[19]), std::string::npos);
    EXPECT_EQ(SessionId::parse(text), id);
    seen.insert(text);
  }
  EXPECT_EQ(seen.size(), 50u);
  EXPECT_EQ(SessionId::parse("6F9619FF-8B86-D011-B42D-00C04FC964FF")->to_string(),
            "6f9619ff-8b86-d011-b42d-00c04fc964ff");
  for (std::string_view bad :
       {"", "6f9619ff8b86-d011-b42d-00c04fc964ff0", "6f9619ff-8b86-d011-b42d-00c04fc964fg",
        "6f9619f-f8b86-d011-b42d-00c04fc964ff"}) {
    EXPECT_EQ(SessionId::parse(bad), std::nullopt) << bad;
  }
}

TEST_F(PtyManagerTest, SessionIsCreatedAttachedResizedAndKilled) {
  Changes changes = manager_.subscribe();
  auto dir = std::filesystem::canonical(::testing::TempDir()).string();
  auto created = create(PtyTool::Generic, dir, {}, TermSize{90, 20});
  ASSERT_TRUE(created) << created.error().chained();
  EXPECT_EQ(created->project_path, dir);
  EXPECT_EQ(created->profile_id, std::nullopt);
  EXPECT_GT(created->created_at, 1'600'000'000u);
  EXPECT_TRUE(next_notice(changes));  // the insertion

  auto id = *SessionId::parse(created->session_id);
  auto entries = sessions_->entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].info.project_path, dir);
  EXPECT_EQ(entries[0].status, PtyRunState::running(PtyTool::Generic));

  // Attach: live output from here on, then the scrollback.
  auto handle = manager_.get_session(id);
  ASSERT_TRUE(handle);
  auto live = handle->output_tx.subscribe();
  ASSERT_TRUE(handle->input.send(
      "pwd; sh -c 'trap \"stty size\" WINCH; echo ready; while :; do sleep 0.05; done'\n"));
  std::string seen;
  ASSERT_EQ(within(rt_, pty::testing::read_until(live, "ready\r\n", seen)), true) << seen;
  EXPECT_NE(seen.find(dir + "\r\n"), std::string::npos);  // the shell started in the folder
  EXPECT_NE(PtySession::output_snapshot(handle->output).find("ready\r\n"), std::string::npos);

  // The resize reaches the terminal: the foreground job prints its new size on SIGWINCH.
  ASSERT_TRUE(handle->resize.send(TermSize{132, 43}));
  EXPECT_EQ(within(rt_, pty::testing::read_until(live, "43 132", seen)), true) << seen;

  auto pid = pid_of(id);
  while (changes.try_recv()) {
  }  // the Running event's notice, if it came
  EXPECT_TRUE(manager_.kill_session(id));
  EXPECT_TRUE(next_notice(changes));  // the removal
  EXPECT_TRUE(next_notice(changes));  // the forwarded exit
  EXPECT_FALSE(manager_.get_session(id));
  EXPECT_TRUE(qb::testing::process_gone(pid));
  EXPECT_EQ(handle->status->get(), PtyRunState::exited(PtyTool::Generic, 128 + SIGKILL));
  EXPECT_FALSE(manager_.kill_session(id));
  EXPECT_TRUE(no_pending_notice(changes));
}

TEST_F(PtyManagerTest, ScrollbackKeepsExactlyTheLast2MiB) {
  Changes changes = manager_.subscribe();
  // seq 1 400000 prints 2,688,895 bytes; the terminal turns each LF into CR LF.
  auto [created, handle] = create_and_attach(command_session("stty -echo; seq 1 400000"));
  ASSERT_TRUE(created) << created.error().chained();
  auto id = *SessionId::parse(created->session_id);
  ASSERT_TRUE(handle);
  ASSERT_TRUE(gone_from_map(changes, id));  // the output has ended and was all appended

  std::string expected;
  for (int i = 1; i <= 400000; ++i) expected += std::to_string(i) + "\r\n";
  ASSERT_GT(expected.size(), OutputBuffer::kDefaultMaxLen);
  std::string snapshot = PtySession::output_snapshot(handle->output);
  ASSERT_EQ(snapshot.size(), OutputBuffer::kDefaultMaxLen);
  EXPECT_TRUE(snapshot == expected.substr(expected.size() - OutputBuffer::kDefaultMaxLen));
  EXPECT_EQ(handle->status->get(), PtyRunState::exited(PtyTool::Generic, 0));
}

TEST_F(PtyManagerTest, ChildThatExitsByItselfIsReportedThenRemoved) {
  auto request = command_session("exit 7");
  request.tool = PtyTool::Codex;
  request.profile_id = "p1";
  request.profile_label = "Work";
  request.launch_target = "web";
  auto [created, handle] = create_and_attach(request);
  ASSERT_TRUE(created) << created.error().chained();
  // Nobody listened at creation; a later subscriber sees only what follows.
  Changes changes = manager_.subscribe();
  EXPECT_EQ(created->profile_label, "Work");
  EXPECT_EQ(created->tool, PtyTool::Codex);
  auto id = *SessionId::parse(created->session_id);
  ASSERT_TRUE(handle);
  EXPECT_EQ(PtySession::output_snapshot(handle->output), "");
  ASSERT_TRUE(gone_from_map(changes, id));
  EXPECT_EQ(handle->status->get(), PtyRunState::exited(PtyTool::Codex, 7));
  EXPECT_FALSE(manager_.kill_session(id));
}

// The command is built on the blocking pool: the child's environment reads the settings on first
// use, and the runtime thread goes on while that read waits.
TEST_F(PtyManagerTest, CommandIsBuiltOffTheRuntimeThread) {
  qb::testing::TempDir data("pty-settings");
  qb::testing::ScopedEnv data_dir("QUILLBAY_DATA_DIR", data.path().string());
  config::clear_settings_cache();
  qb::testing::HeldFile settings(config::settings_path());
  auto creating = rt_.spawn(manager_.create_command_session(command_session("exit 0")));
  ASSERT_TRUE(settings.wait_for_reader());
  EXPECT_TRUE(qb::testing::runs_within(rt_.executor()));
  settings.restore("{}");
  auto created = rt_.block_on(creating.join());
  ASSERT_TRUE(created && *created) << (created ? created->error().chained() : "join failed");
  config::clear_settings_cache();
}

TEST_F(PtyManagerTest, FailedSpawnAndUnknownIdsChangeNothing) {
  Changes changes = manager_.subscribe();
  {
    pty::testing::ShellEnv missing("/nonexistent/quillbay-shell");
    auto s = create(PtyTool::Generic, {}, {});
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().chained(),
              "Failed to spawn PTY: Failed to spawn PTY child process: No such file or directory "
              "(os error 2)");
    EXPECT_EQ(s.error().message(), "Failed to spawn PTY");
    auto c = create_command(command_session("true"));
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().message(), "Failed to spawn command PTY");
  }
  EXPECT_EQ(sessions_->size(), 0u);
  EXPECT_FALSE(manager_.kill_session(SessionId::new_v4().value()));
  EXPECT_FALSE(manager_.get_session(SessionId::new_v4().value()));
  EXPECT_TRUE(no_pending_notice(changes));
}

TEST_F(PtyManagerTest, SessionsCreatedAtOnceGetTheirOwnIdsAndOutliveTheCallersThreads) {
  std::vector<std::thread> threads;
  std::vector<SessionId> ids(4);
  for (std::size_t i = 0; i < ids.size(); ++i) {
    threads.emplace_back([&, i] { ids[i] = must_create(); });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(std::set<SessionId>(ids.begin(), ids.end()).size(), ids.size());
  EXPECT_EQ(sessions_->size(), ids.size());
  // The threads that asked for the sessions have ended; the shells still answer (a child's
  // parent-death signal follows the thread that started it, which must be the runtime's).
  for (std::size_t i = 0; i < ids.size(); ++i) {
    auto handle = manager_.get_session(ids[i]);
    ASSERT_TRUE(handle);
    auto live = handle->output_tx.subscribe();
    const std::string word = "alive" + std::to_string(i);
    ASSERT_TRUE(handle->input.send("echo " + word + "-$((1+1))\n"));
    std::string seen;
    EXPECT_EQ(within(rt_, pty::testing::read_until(live, word + "-2", seen)), true) << seen;
  }
}

TEST_F(PtyManagerTest, TmuxSessionRunsUnderItsName) {
  if (!rt_.block_on(runtime::tmux_available())) GTEST_SKIP() << "tmux is not installed";
  auto tmux_sessions = [&] { return rt_.block_on(runtime::list_tmux_sessions()); };
  // A private tmux server: its socket lives in a folder of this test.
  qb::testing::TempDir dir("pty-tmux");
  qb::testing::ScopedEnv tmux_dir("TMUX_TMPDIR", dir.path().string());
  const std::string name = "qb t;1";  // one argument, whatever it holds

  auto created = create(PtyTool::Generic, "/", name);
  ASSERT_TRUE(created) << created.error().chained();
  auto id = *SessionId::parse(created->session_id);
  auto handle = manager_.get_session(id);
  ASSERT_TRUE(handle);
  auto live = handle->output_tx.subscribe();
  std::string seen = PtySession::output_snapshot(handle->output);
  // tmux draws its status line with the session name.
  EXPECT_EQ(within(rt_, pty::testing::read_until(live, "[" + name + "]", seen)), true) << seen;
  EXPECT_EQ(tmux_sessions(), std::vector<std::string>{name});
  // Neither the client nor the server it started carries a run marker: the orphan sweep of a
  // later run must leave the tmux server and its panes alone.
  process::env::ChildSpec ask{
      "tmux", {"display-message", "-p", "#{pid}"}, process::env::read_process_env(), {}};
  auto server = process::env::run_child_blocking(ask, 5s);
  ASSERT_TRUE(server && server->exit_code == 0);
  const auto table = process::snapshot_processes();
  for (std::uint32_t pid : {pid_of(id), static_cast<std::uint32_t>(std::stoul(server->out))}) {
    auto info = table.find(pid);
    ASSERT_NE(info, table.end()) << pid;
    EXPECT_EQ(info->second.marker, std::nullopt) << process::command_line(info->second);
  }

  EXPECT_TRUE(manager_.kill_session(id));
  // The tmux server runs apart from the terminal, so the session outlives the client.
  EXPECT_EQ(tmux_sessions(), std::vector<std::string>{name});
  process::env::ChildSpec stop{"tmux", {"kill-server"}, process::env::read_process_env(), {}};
  (void)process::env::run_child_blocking(stop, 5s);
  EXPECT_TRUE(tmux_sessions().empty());
}

}  // namespace
}  // namespace qb::pty
