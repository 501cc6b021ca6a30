// Test label: concurrent

#include "core/workspace/threads/runtime/subagents.h"
#include "core/testing/files.h"
#include "core/testing/temp_dir.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "core/rt/runtime.h"

namespace qb::workspace::threads::runtime::subagents {
namespace {

namespace stdfs = std::filesystem;
using json::Json;
using runtime::ThreadRuntime;
using runtime::ThreadRuntimeHandle;
using S = ThreadAgentStatus;

// Spelled out again instead of using the constant, so a changed wording is noticed here.
constexpr const char* kText = "Subagent process was interrupted before it reported completion.";

// The id also serves as the agent's name, and "s-" plus the id as its session id, which lets the
// checks derive what they expect.
struct AgentSpec {
  std::string id;
  S status;
};

// One turn "mat_1" holding `agents`; every agent that is not ready carries a session and a report
// from its last change.
ThreadRecord thread_with(const std::vector<AgentSpec>& agents, bool closed = false) {
  WorkspaceThreadId id("wt_1");
  std::vector<ThreadAgent> records;
  std::vector<ThreadAgentId> ids;
  for (const auto& a : agents) {
    ids.emplace_back(a.id);
    records.push_back(
        ThreadAgent::create(ThreadAgentId(a.id), "mat_1", a.id, "codex", {}, "b", "w", {}));
  }
  // The record is projected from events rather than filled by hand, so it has the state that a
  // replayed log would give.
  std::vector<ThreadEvent> events{
      ThreadEvent::created(id, WorkspaceId("ws_1"), {}, {}, HostBinding{"codex", {}}),
      ThreadEvent::multi_agent_turn_initialized(
          id, MultiAgentTurn::create("mat_1", MultiAgentTurnMode::Parallel, ids), records)};
  for (const auto& a : agents) {
    // A ready agent gets no status event and so keeps the state it was created with, without a
    // session or a report.
    if (a.status == S::Ready) continue;
    events.push_back(ThreadEvent::thread_agent_status_changed(id, ThreadAgentId(a.id), a.status,
                                                              "s-" + a.id, {}, Json{{"step", 1}}));
  }
  // The close comes last, after the status changes, so a closed thread can still hold agents that
  // read running.
  if (closed) events.push_back(ThreadEvent::closed(id, std::string("user closed")));
  return project_events(events).value().threads.at(id);
}

class RecoverInterruptedSubagentsTest : public ::testing::Test {
 protected:
  // Members are destroyed in reverse order, so the temporary folder goes before the runtime.
  // Stopping the runtime first keeps its work from touching a removed folder.
  void TearDown() override { runtime_.stop(); }

  // The recovery never starts a host.
  ThreadRuntimeHandle start(ThreadRecord thread, const stdfs::path& log) {
    return ThreadRuntime::create(runtime_.executor(), std::move(thread), dir_, ThreadStore(log),
                                 std::nullopt, [] {
                                   // A request for a host fails the test; the null pointer is
                                   // there just to give the lambda its return type.
                                   ADD_FAILURE() << "host requested";
                                   return std::shared_ptr<runtime::ThreadHost>();
                                 });
  }
  std::vector<Json> log_lines() const { return qb::testing::read_json_lines(log_); }

  rt::Runtime runtime_;
  // Has to stay above dir_ and log_: members are initialised in the order of declaration, and each
  // path is built from the one before it.
  qb::testing::TempDir tmp_{"subagents"};
  const stdfs::path dir_ = tmp_.path();
  const stdfs::path log_ = dir_ / "workspace-threads.jsonl";
};

TEST_F(RecoverInterruptedSubagentsTest, MarksRunningAgentsFailedInByteOrderOfTheirIds) {
  // "Sub-b" sorts before "sub-a" as bytes, not as case-folded text.
  const std::vector<AgentSpec> agents = {{"ready", S::Ready},
                                         {"sub-a", S::Running},
                                         {"done", S::Completed},
                                         {"failed", S::Error},
                                         {"Sub-b", S::Running}};
  // Of the five agents two are running. They are listed with "sub-a" first, so a result in list
  // order would fail the checks below.
  auto rt = start(thread_with(agents), log_);
  auto recovered = runtime_.block_on(recover_interrupted_subagents(rt));
  ASSERT_TRUE(recovered.has_value()) << recovered.error();

  ASSERT_EQ(recovered->size(), 2u);
  EXPECT_EQ((*recovered)[0].id, ThreadAgentId("Sub-b"));
  EXPECT_EQ((*recovered)[1].id, ThreadAgentId("sub-a"));
  EXPECT_EQ(std::string_view(kInterruptedText), kText);
  for (const auto& agent : *recovered) {
    EXPECT_EQ(agent.status, S::Error);
    EXPECT_EQ(agent.last_error, kText);
    // The event was sent without a session id and without a report. The missing session id leaves
    // the old one in place, while the missing report clears the old one.
    EXPECT_EQ(agent.session_id, "s-" + agent.id.as_str());  // kept
    EXPECT_EQ(agent.report, std::nullopt);                  // dropped
    // The agent that was returned must equal the one the runtime now holds, member by member.
    EXPECT_EQ(rt->thread_snapshot().agents.at(agent.id), agent);
  }

  auto lines = log_lines();
  // One line per changed agent, in the order of the result; the events that built the starting
  // record are not in this log, as they never went through the store.
  ASSERT_EQ(lines.size(), 2u);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    EXPECT_EQ(lines[i].at("event"), "thread_agent_status_changed");
    EXPECT_EQ(lines[i].at("agent_id"), (*recovered)[i].id.as_str());
    EXPECT_EQ(lines[i].at("status"), "error");
    EXPECT_EQ(lines[i].at("last_error"), kText);
    EXPECT_FALSE(lines[i].contains("session_id"));
    EXPECT_FALSE(lines[i].contains("report"));
  }
  // The untouched agents stand as they were.
  auto snapshot = rt->thread_snapshot();
  for (const auto& [id, status] : {std::pair{"ready", S::Ready}, std::pair{"done", S::Completed},
                                   std::pair{"failed", S::Error}}) {
    EXPECT_EQ(snapshot.agents.at(ThreadAgentId(id)).status, status) << id;
  }
  // This agent was already in error but had no message, so a recovery that also took failed agents
  // would show up here as a new text.
  EXPECT_EQ(snapshot.agents.at(ThreadAgentId("failed")).last_error, std::nullopt);

  // Nothing is running any more: a second pass has nothing to do.
  auto again = runtime_.block_on(recover_interrupted_subagents(rt));
  // The first pass changed the runtime's own state, and the second reads a new snapshot of it, so
  // the list of ids is empty and no line is added.
  ASSERT_TRUE(again.has_value());
  EXPECT_TRUE(again->empty());
  EXPECT_EQ(log_lines().size(), 2u);
}

TEST_F(RecoverInterruptedSubagentsTest, LeavesClosedThreadsAndThreadsWithoutRunningAgentsAlone) {
  // The closed case holds two running agents, so it is the status of the thread that keeps them
  // from being changed.
  const std::vector<std::pair<const char*, ThreadRecord>> cases = {
      {"closed", thread_with({{"a", S::Running}, {"b", S::Running}}, true)},
      {"none running", thread_with({{"a", S::Ready}, {"b", S::Completed}, {"c", S::Error}})},
      {"no agents", thread_with({})},
  };
  for (const auto& [name, thread] : cases) {
    auto rt = start(thread, log_);
    auto recovered = runtime_.block_on(recover_interrupted_subagents(rt));
    ASSERT_TRUE(recovered.has_value()) << name << ": " << recovered.error();
    EXPECT_TRUE(recovered->empty()) << name;
    EXPECT_EQ(rt->thread_snapshot(), thread) << name;
  }
  // The three cases share one log path, so a single event from any of them would have created the
  // file.
  EXPECT_FALSE(stdfs::exists(log_));
}

TEST_F(RecoverInterruptedSubagentsTest, AFailedRecordEndsTheRecoveryWithItsText) {
  // A regular file stands where the log's folder would have to be, so each append fails whatever
  // rights the test runs with.
  std::ofstream(dir_ / "blocker") << "x";
  const stdfs::path log = dir_ / "blocker" / "workspace-threads.jsonl";
  auto rt = start(thread_with({{"a", S::Running}, {"b", S::Running}}), log);
  auto recovered = runtime_.block_on(recover_interrupted_subagents(rt));
  ASSERT_FALSE(recovered.has_value());
  // The prefix names the path; the rest is the system's own wording and is left open.
  EXPECT_TRUE(recovered.error().starts_with("append thread event to " + log.string() + ": "))
      << recovered.error();
  // The failing agent and the one after it still read running.
  for (const char* id : {"a", "b"}) {
    // Agent "a" failed to record and "b" was never tried. That "a" still reads running shows that
    // the state in memory does not run ahead of the log.
    EXPECT_EQ(rt->thread_snapshot().agents.at(ThreadAgentId(id)).status, S::Running) << id;
  }
}

}  // namespace
}  // namespace qb::workspace::threads::runtime::subagents
