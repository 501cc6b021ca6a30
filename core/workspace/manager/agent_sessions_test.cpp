// Test label: concurrent

#include <gtest/gtest.h>

#include <algorithm>

#include "core/launch_sessions/listing.h"
#include "core/testing/files.h"
#include "core/workspace/manager/manager.h"
#include "core/workspace/manager/manager_test_support.h"

namespace qb::workspace::manager {
namespace {

namespace stdfs = std::filesystem;
using launch_sessions::LaunchSessionEntry;
using threads::ThreadAgent;
using threads::ThreadEvent;

constexpr std::string_view kAgent = "fake-agent";

class AgentSessionsTest : public testing::ManagerTest {
 protected:
  void SetUp() override {
    TempDataDirTest::SetUp();
    start_manager(ManagerOptions{[] { return std::shared_ptr<threads::runtime::ThreadHost>(); }});
    // The agent's own store holds the same three sessions in every directory, newest first.
    launch_sessions::register_session_reader(
        std::string(kAgent),
        {[](const stdfs::path& workspace, bool) {
           std::vector<LaunchSessionEntry> entries;
           std::uint64_t at = 300;
           for (const char* id : {"s1", "s2", "s3"}) {
             entries.push_back({std::string(kAgent), id, "", workspace.string(),
                                std::string(kAgent), std::nullopt, at--});
           }
           return entries;
         },
         {}});
  }
  void TearDown() override {
    launch_sessions::unregister_session_reader(kAgent);
    ManagerTest::TearDown();
  }

  std::vector<std::string> listed(const stdfs::path& dir, std::size_t limit = 10) {
    auto sessions = run(manager_->list_agent_sessions(std::string(kAgent), dir, limit, false));
    EXPECT_TRUE(sessions.has_value()) << (sessions ? "" : sessions.error().chained());
    std::vector<std::string> ids;
    for (const auto& s : sessions.value_or(std::vector<LaunchSessionEntry>{}))
      ids.push_back(s.session_id);
    return ids;
  }

  // A thread of the workspace whose multi-agent turn ran subagents with these agent ids and
  // sessions; closed afterwards when asked.
  void subagent_thread(const WorkspaceId& workspace,
                       std::vector<std::pair<std::string, std::string>> agents, bool close) {
    auto thread = manager_->create_thread(workspace, std::nullopt, {"codex", {}});
    ASSERT_TRUE(run(manager_->append_workspace_thread(thread)).has_value());
    std::vector<ThreadAgent> records;
    std::vector<ThreadAgentId> ids;
    int n = 0;
    for (auto& [agent_id, session] : agents) {
      ThreadAgentId id("ta_" + std::to_string(++n));
      auto record = ThreadAgent::create(id, "turn_1", "worker", agent_id, std::nullopt, "b", "w",
                                        std::nullopt);
      record.session_id = session;
      records.push_back(std::move(record));
      ids.push_back(id);
    }
    const ThreadEvent events[] = {
        ThreadEvent::multi_agent_turn_initialized(
            thread.thread_id,
            threads::MultiAgentTurn::create("turn_1", threads::MultiAgentTurnMode::Parallel, ids),
            records),
        ThreadEvent::closed(thread.thread_id, std::string("done")),
    };
    for (std::size_t i = 0; i < (close ? 2u : 1u); ++i) {
      ASSERT_TRUE(
          run(threads::store::append_event(manager_->thread_store(), events[i])).has_value());
    }
  }
};

// Sessions that this agent's subagents used in the workspace are not offered, even from closed
// threads; another agent's subagent with the same session id hides nothing, and a directory
// without a workspace shows every session.
TEST_F(AgentSessionsTest, SubagentSessionsOfTheWorkspaceAreLeftOut) {
  stdfs::create_directories(root() / "proj");
  stdfs::create_directories(root() / "elsewhere");
  const auto workspace = run(manager_->register_workspace(root() / "proj")).value();
  subagent_thread(workspace.workspace_id, {{std::string(kAgent), "s2"}, {"codex", "s3"}}, true);

  EXPECT_EQ(listed(root() / "proj"), (std::vector<std::string>{"s1", "s3"}));
  // The same directory written another way is the same workspace.
  EXPECT_EQ(listed(root() / "proj" / "." / ""), (std::vector<std::string>{"s1", "s3"}));
  EXPECT_EQ(listed(root() / "elsewhere"), (std::vector<std::string>{"s1", "s2", "s3"}));

  // The limit counts what is kept.
  EXPECT_EQ(listed(root() / "proj", 1), (std::vector<std::string>{"s1"}));
  EXPECT_TRUE(listed(root() / "proj", 0).empty());
}

TEST_F(AgentSessionsTest, UnreadableWorkspaceLogIsAnError) {
  qb::testing::write_file(workspaces_log(), "not json\nalso not json\n");
  auto sessions = run(manager_->list_agent_sessions(std::string(kAgent), root(), 10, false));
  EXPECT_FALSE(sessions.has_value());
}

}  // namespace
}  // namespace qb::workspace::manager
