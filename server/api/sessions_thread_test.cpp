/*
 * Drives init_thread from a JSON body to its response or error, against a live manager in a
 * temporary data folder. A request takes one of three ways: a thread id finds a stored thread, an
 * agent with a session id binds that session to a thread, and an agent alone stages a new thread.
 * The tests tell a staged thread from a written one by two signs, the size of the thread log and
 * the manager's map of pending web routes.
 */
#include "server/api/sessions_thread.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "core/config/paths.h"
#include "core/launch_sessions/listing.h"
#include "core/testing/files.h"
#include "core/workspace/manager/manager_test_support.h"

namespace qb::server::api::sessions {
namespace {

namespace stdfs = std::filesystem;
using workspace::WorkspaceThreadId;
using workspace::manager::web_route_key;

class ThreadInit : public workspace::manager::testing::ManagerTest {
 protected:
  // The base call names TempDataDirTest, so a SetUp defined by ManagerTest is skipped and the
  // manager gets the options given here, with a host factory that returns a null host.
  void SetUp() override {
    TempDataDirTest::SetUp();
    start_manager(workspace::manager::ManagerOptions{
        [] { return std::shared_ptr<workspace::threads::runtime::ThreadHost>(); }});
    dir_ = root() / "my project";
    stdfs::create_directories(dir_);
  }

  std::expected<WorkspaceThreadInitResponse, ApiError> init(const json::Json& body) {
    auto input = json::from_json<WorkspaceThreadInitRequest>(body);
    EXPECT_TRUE(input.has_value()) << body.dump();
    return run(init_thread(*manager_, std::move(*input)));
  }
  // A missing log counts as size 0, so sizes can be compared before the first thread is ever
  // written.
  std::size_t thread_log_size() const {
    std::error_code ec;
    return stdfs::exists(threads_log(), ec) ? stdfs::file_size(threads_log()) : 0;
  }
  // The pending map sits behind an awaited lock, so the lookup has to run as a coroutine. The
  // lambda takes the manager and the id as parameters instead of capturing them: they then live in
  // the coroutine frame and do not depend on the lambda object.
  bool staged(const std::string& thread_id) {
    return run([](workspace::manager::WorkspaceManager& m,
                  WorkspaceThreadId id) -> boost::asio::awaitable<bool> {
      auto map = co_await m.pending_route_threads().lock();
      co_return map->contains(web_route_key(id));
    }(*manager_, WorkspaceThreadId(thread_id)));
  }

  stdfs::path dir_;
};

// The expected texts show the trimming: three spaces become an empty thread id, so the agent
// decides and is itself empty, while " Nope " is reported as 'Nope' with its case kept.
TEST_F(ThreadInit, Refusals) {
  struct Case {
    json::Json input;
    std::string want;
  };
  const Case cases[] = {
      // A blank thread id is no thread id.
      {json::Json{{"thread_id", "   "}}, "Unknown agent ''"},
      {json::Json{{"agent_id", " Nope "}}, "Unknown agent 'Nope'"},
      // With a thread id the agent is not looked at.
      {json::Json{{"thread_id", " wt_gone "}, {"agent_id", "nope"}}, "thread wt_gone not found"},
  };
  for (const Case& c : cases) {
    auto got = init(c.input);
    ASSERT_FALSE(got.has_value()) << c.want;
    EXPECT_EQ(got.error(), (ApiError{400, c.want}));
  }
}

TEST_F(ThreadInit, NewThreadIsStagedUntilItsFirstMessage) {
  const std::size_t log_before = thread_log_size();
  // Each input differs from what comes back: "Claude-Code" resolves to "claude", the profile
  // "Default" to "direct", and the trailing "/." disappears in the canonical folder path.
  auto got = init(json::Json{{"agent_id", "Claude-Code"},
                             {"profile_id", "Default"},
                             {"workspace_path", dir_.string() + "/."}});
  ASSERT_TRUE(got.has_value()) << got.error().text;
  EXPECT_TRUE(got->thread_id.starts_with("wt_"));
  EXPECT_EQ(got->chat_id, "ws_" + got->thread_id);
  EXPECT_EQ(got->agent_id, "claude");
  EXPECT_EQ(got->profile_id, "direct");
  EXPECT_EQ(got->session_id, std::nullopt);
  EXPECT_EQ(got->workspace, stdfs::canonical(dir_).string());
  // An unchanged log size shows that staging wrote no record; the thread exists just in the
  // pending map checked next.
  EXPECT_EQ(thread_log_size(), log_before);
  EXPECT_TRUE(staged(got->thread_id));

  // The first message on its web route writes it and starts it.
  auto opened = run(manager_->open_route(web_route_key(WorkspaceThreadId(got->thread_id))));
  ASSERT_TRUE(opened.has_value()) << opened.error().chained();
  EXPECT_EQ((*opened)->status().thread_id.as_str(), got->thread_id);
  EXPECT_GT(thread_log_size(), log_before);

  // Without a folder the settings' default workspace; each call stages its own thread.
  auto plain = init(json::Json{{"agent_id", "codex"}});
  ASSERT_TRUE(plain.has_value()) << plain.error().text;
  EXPECT_EQ(plain->workspace, config::workspaces_dir().string());
  // The same input twice must give two ids, so a staged thread is not looked up again by its agent
  // or folder.
  EXPECT_NE(plain->thread_id, init(json::Json{{"agent_id", "codex"}})->thread_id);
}

TEST_F(ThreadInit, ExistingThreadGetsItsWebRoute) {
  auto ws = run(manager_->register_workspace(dir_)).value();
  // The record has to be appended before init is called, since an id the manager does not hold is
  // refused as not found.
  auto thread = manager_->create_thread(ws.workspace_id, std::nullopt,
                                        workspace::threads::HostBinding{"codex", "p1"});
  ASSERT_TRUE(run(manager_->append_workspace_thread(thread)).has_value());
  const std::string id = thread.thread_id.as_str();

  // The request names "claude" but the answer must say "codex" and "p1": the stored host binding
  // wins over the agent sent along with a thread id.
  auto got = init(json::Json{{"thread_id", "  " + id + " "}, {"agent_id", "claude"}});
  ASSERT_TRUE(got.has_value()) << got.error().text;
  EXPECT_EQ(got->thread_id, id);
  EXPECT_EQ(got->chat_id, "ws_" + id);
  EXPECT_EQ(got->agent_id, "codex");
  EXPECT_EQ(got->profile_id, "p1");
  EXPECT_EQ(got->workspace, ws.cwd.string());
  auto attached = run(manager_->find_route_attachment(web_route_key(thread.thread_id)));
  // The two tests cover two layers: the outer one says the lookup worked, the inner one that the
  // route has a thread.
  ASSERT_TRUE(attached.has_value() && attached->has_value());
  EXPECT_EQ((*attached)->thread_id, thread.thread_id);
}

TEST_F(ThreadInit, ExternalSessionIsBoundToOneThread) {
  launch_sessions::register_session_reader(
      "gemini", {[](const stdfs::path& workspace, bool) {
                   return std::vector<launch_sessions::LaunchSessionEntry>{
                       {"gemini", "sess-0001", "", workspace.string(), "gemini", {}, 1}};
                 },
                 {}});
  // The reader registry outlives the test body, so a destructor takes the entry out even when an
  // ASSERT returns early.
  struct Unregister {
    ~Unregister() { launch_sessions::unregister_session_reader("gemini"); }
  } unregister;

  auto first = init(json::Json{
      {"agent_id", "gemini"}, {"session_id", " sess-0001 "}, {"workspace_path", dir_.string()}});
  ASSERT_TRUE(first.has_value()) << first.error().text;
  EXPECT_EQ(first->agent_id, "gemini");
  EXPECT_EQ(first->chat_id, "ws_" + first->thread_id);
  auto again = init(json::Json{
      {"agent_id", "gemini"}, {"session_id", "sess-0001"}, {"workspace_path", dir_.string()}});
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->thread_id, first->thread_id);

  auto missing = init(json::Json{
      {"agent_id", "gemini"}, {"session_id", "other"}, {"workspace_path", dir_.string()}});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().status, 400u);
  EXPECT_TRUE(missing.error().text.starts_with(
      "session 'other' was not found for agent 'gemini' in workspace"))
      << missing.error().text;
}

}  // namespace
}  // namespace qb::server::api::sessions
