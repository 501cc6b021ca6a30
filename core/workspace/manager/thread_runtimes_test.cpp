// Test label: concurrent

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <functional>

#include "core/config/paths.h"
#include "core/log/log.h"
#include "core/testing/files.h"
#include "core/workspace/manager/manager.h"
#include "core/workspace/manager/manager_test_support.h"

namespace qb::workspace::manager {
namespace {

namespace stdfs = std::filesystem;
using json::Json;
using threads::HostBinding;
using threads::ThreadAgent;
using threads::ThreadEvent;
using S = threads::ThreadAgentStatus;

// Must match the text logged by start_thread_runtime, since recovered_records filters on it.
constexpr const char* kRecovered = "recovered interrupted subagents";

using qb::testing::read_lines;

// Threads are written to the log as events, without going through a runtime, so the first start of
// each one misses the registry and takes the cold path.
class ThreadRuntimeStartTest : public testing::ManagerTest {
 protected:
  void SetUp() override {
    TempDataDirTest::SetUp();
    // Starting a runtime starts no agent: the factory is only called for a prompt.
    ManagerOptions options;
    // Counts the requests and supplies no host. The tests that expect a count of zero thereby show
    // that starting or stopping a runtime asked for no agent.
    options.hosts = [this] {
      ++host_requests_;
      return std::shared_ptr<threads::runtime::ThreadHost>();
    };
    start_manager(std::move(options));
    stdfs::create_directories(root() / "proj");
    workspace_ = run(manager_->register_workspace(root() / "proj")).value();
    notices_.emplace(manager_->subscribe());
  }

  // A fatal assertion leaves only this helper. The test is marked failed, but the caller carries
  // on with the next event.
  void append(const ThreadEvent& event) {
    ASSERT_TRUE(run(threads::store::append_event(manager_->thread_store(), event)).has_value());
  }
  // A logged thread of `workspace` with one turn of `agents`, each already in its status.
  WorkspaceThreadId logged_thread(const std::vector<std::pair<std::string, S>>& agents,
                                  bool closed = false, std::optional<WorkspaceId> workspace = {}) {
    WorkspaceThreadId id = WorkspaceThreadId::create();
    append(ThreadEvent::created(id, workspace.value_or(workspace_.workspace_id), {}, {},
                                HostBinding{"codex", {}}));
    // The turn and its agents go into one event, with the ids in the order given. Without agents
    // the thread has no turn at all.
    if (!agents.empty()) {
      std::vector<ThreadAgent> records;
      std::vector<ThreadAgentId> ids;
      for (const auto& [agent, status] : agents) {
        ids.emplace_back(agent);
        records.push_back(
            ThreadAgent::create(ThreadAgentId(agent), "mat_1", agent, "codex", {}, "b", "w", {}));
      }
      append(ThreadEvent::multi_agent_turn_initialized(
          id, threads::MultiAgentTurn::create("mat_1", threads::MultiAgentTurnMode::Parallel, ids),
          records));
      for (const auto& [agent, status] : agents) {
        // Ready gets no event of its own because it is the status an agent has before any change
        // is logged.
        if (status != S::Ready)
          append(ThreadEvent::thread_agent_status_changed(id, ThreadAgentId(agent), status, {}, {},
                                                          {}));
      }
    }
    // Closing comes last, so an agent can be left Running inside a closed thread.
    if (closed) append(ThreadEvent::closed(id, std::string("user closed")));
    return id;
  }
  // Counts what has arrived since the previous call and does not wait for more. Tests call it once
  // before the action under test, to discard notices caused by their own setup.
  int drain_notices() {
    int n = 0;
    while (notices_->try_recv()) ++n;
    return n;
  }
  // A missing runtime is an empty optional, while a failing registry makes value() throw and so
  // fails the test.
  std::optional<ThreadRuntimeHandle> registered(const WorkspaceThreadId& id) {
    return run(manager_->runtime_registry().get(id)).value();
  }
  // The sink may capture unrelated lines as well, so records are picked by message before they are
  // counted.
  static std::vector<log::Record> recovered_records(const log::CaptureSink& logs) {
    std::vector<log::Record> out;
    for (auto& r : logs.records())
      if (r.message == kRecovered) out.push_back(r);
    return out;
  }

  // Atomic because the factory may be called from a runtime thread while the test reads the count.
  std::atomic<int> host_requests_{0};
  Workspace workspace_;
};

TEST_F(ThreadRuntimeStartTest, StartsOnceThenAnswersFromTheRegistryWithoutReadingLogs) {
  WorkspaceThreadId id = logged_thread({});
  drain_notices();
  auto started = run(manager_->thread_runtime(id));
  ASSERT_TRUE(started.has_value()) << started.error().chained();
  ThreadRuntimeHandle rt = *started;
  // With no subagents to recover, the single notice is the one published at the end of the start.
  EXPECT_EQ(drain_notices(), 1);
  EXPECT_EQ(registered(id), rt);

  // The runtime works in the workspace's folder on the manager's thread log.
  EXPECT_EQ(rt->cwd(), workspace_.cwd);
  EXPECT_EQ(rt->store().path(), threads_log());
  EXPECT_EQ(rt->thread_snapshot().thread_id, id);

  // Both logs become unreadable: a cold start now fails, the registered thread does not notice.
  for (const auto& log : {workspaces_log(), threads_log()}) std::ofstream(log) << "not json\n";
  // The new thread's id is not registered, so this start gets past the registry check and has to
  // look its workspace up in the broken log.
  auto cold = run(manager_->start_thread_runtime(
      manager_->create_thread(workspace_.workspace_id, std::nullopt, HostBinding{"codex", {}})));
  ASSERT_FALSE(cold.has_value());
  // Proves that the thread log cannot be read either, so the successful lookups below can only
  // have been answered by the registry.
  EXPECT_FALSE(run(manager_->load_thread(id)).has_value());

  auto snapshot = rt->thread_snapshot();
  auto by_id = run(manager_->thread_runtime(id));
  // The snapshot passed in is dropped once the registry answers; the caller gets the existing
  // handle and no second runtime is built from the record.
  auto by_record = run(manager_->start_thread_runtime(snapshot));
  ASSERT_TRUE(by_id.has_value()) << by_id.error().chained();
  ASSERT_TRUE(by_record.has_value()) << by_record.error().chained();
  EXPECT_EQ(*by_id, rt);
  EXPECT_EQ(*by_record, rt);
  // A registry hit returns before the event is published.
  EXPECT_EQ(drain_notices(), 0);
  EXPECT_EQ(host_requests_, 0);
}

// Stopping is checked on both sides of the registry: a cold thread stays unregistered, and a
// running one keeps its handle and stays open.
TEST_F(ThreadRuntimeStartTest, StopLeavesAnUnregisteredThreadAloneAndKeepsARegisteredRuntime) {
  WorkspaceThreadId cold = logged_thread({});
  run(manager_->stop_thread_runtime(cold));
  EXPECT_EQ(registered(cold), std::nullopt);

  WorkspaceThreadId id = logged_thread({});
  auto started = run(manager_->thread_runtime(id));
  ASSERT_TRUE(started.has_value()) << started.error().chained();
  // Taken before the stop because the check is relative: the count has to grow, by whatever
  // amount. The warm pool hands this same count back when it releases a host, which is how use
  // since its reading is noticed.
  const auto before = (*started)->activity_summary().prompt_count;
  run(manager_->stop_thread_runtime(id));
  EXPECT_EQ(registered(id), *started);
  EXPECT_EQ((*started)->thread_snapshot().status, threads::ThreadStatus::Open);
  EXPECT_GT((*started)->activity_summary().prompt_count, before);  // marked as used
  EXPECT_EQ(host_requests_, 0);
}

TEST_F(ThreadRuntimeStartTest, UnknownThreadOrWorkspaceRegistersNothing) {
  // A thread can be logged and loaded with a workspace id that was never registered. The gap shows
  // up only when a start looks the workspace up.
  WorkspaceThreadId orphan = logged_thread({}, false, WorkspaceId("ws_gone"));
  auto orphan_record = run(manager_->load_thread(orphan)).value().value();
  const WorkspaceThreadId missing("wt_missing");
  drain_notices();

  struct Case {
    const char* name;
    // Stored as a function so that the coroutine is created when its case runs, not while the
    // table is being built.
    std::function<boost::asio::awaitable<std::expected<ThreadRuntimeHandle, ManagerError>>()> call;
    WorkspaceThreadId id;
    std::string error;
  };
  // The orphan is tried through both entry points. thread_runtime loads the record and passes it
  // to start_thread_runtime, so both give the same workspace error.
  const Case cases[] = {
      {"unknown id", [&] { return manager_->thread_runtime(missing); }, missing,
       "thread wt_missing not found"},
      {"by id", [&] { return manager_->thread_runtime(orphan); }, orphan,
       "workspace ws_gone not found"},
      {"by record", [&] { return manager_->start_thread_runtime(orphan_record); }, orphan,
       "workspace ws_gone not found"},
  };
  for (const auto& c : cases) {
    auto result = run(c.call());
    ASSERT_FALSE(result.has_value()) << c.name;
    EXPECT_EQ(result.error().message(), c.error) << c.name;
    EXPECT_EQ(result.error().cause, std::nullopt) << c.name;
    EXPECT_EQ(registered(c.id), std::nullopt) << c.name;
  }
  // Each of these failures returns before the insert and the publish, so subscribers hear nothing.
  EXPECT_EQ(drain_notices(), 0);

  // An archived workspace is still found.
  archive(workspace_.workspace_id);
  WorkspaceThreadId id = logged_thread({});
  auto started = run(manager_->thread_runtime(id));
  ASSERT_TRUE(started.has_value()) << started.error().chained();
  EXPECT_EQ((*started)->cwd(), workspace_.cwd);
}

// Only the Running agents, ag_a and ag_b, count as interrupted. They account for two appended
// lines and two notices, and the start itself adds the third notice.
TEST_F(ThreadRuntimeStartTest, RecoversRunningSubagentsAndLogsOnce) {
  // Listed out of order on purpose: the log lines checked below come in agent id order, ag_a
  // before ag_b, not in the order of the turn.
  WorkspaceThreadId id = logged_thread(
      {{"ag_b", S::Running}, {"ag_c", S::Completed}, {"ag_d", S::Ready}, {"ag_a", S::Running}});
  const std::size_t before = read_lines(threads_log()).size();
  drain_notices();
  log::CaptureSink logs;

  auto started = run(manager_->thread_runtime(id));
  ASSERT_TRUE(started.has_value()) << started.error().chained();
  // One notice per recorded agent, then the start's.
  EXPECT_EQ(drain_notices(), 3);

  auto lines = read_lines(threads_log());
  ASSERT_EQ(lines.size(), before + 2);
  for (const auto& [line, agent] :
       {std::pair{lines[before], "ag_a"}, {lines[before + 1], "ag_b"}}) {
    Json record = Json::parse(line);
    EXPECT_EQ(record.at("event"), "thread_agent_status_changed");
    EXPECT_EQ(record.at("agent_id"), agent);
    EXPECT_EQ(record.at("status"), "error");
    EXPECT_EQ(record.at("last_error"),
              "Subagent process was interrupted before it reported completion.");
  }
  // Recovery writes one summary line carrying the number of agents, not a line per agent.
  auto records = recovered_records(logs);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, log::Level::Info);
  EXPECT_EQ(records[0].target, "common::workspace::manager");
  ASSERT_EQ(records[0].fields.size(), 2u);
  EXPECT_EQ(records[0].fields[0].key, "thread_id");
  EXPECT_EQ(records[0].fields[0].value, id.as_str());
  EXPECT_EQ(records[0].fields[1].key, "agents");
  EXPECT_EQ(records[0].fields[1].value, "2");

  // A fresh fold of the log and the runtime agree: the turn failed, the others are untouched.
  auto folded = run(manager_->load_thread(id)).value().value();
  // The failed agents put the whole turn in error, even though ag_c completed and ag_d never left
  // Ready.
  EXPECT_EQ(folded.turns.at("mat_1").status, S::Error);
  EXPECT_EQ(folded.agents.at(ThreadAgentId("ag_c")).status, S::Completed);
  EXPECT_EQ(folded.agents.at(ThreadAgentId("ag_d")).status, S::Ready);
  // The running copy must have applied the same changes it logged; otherwise it would differ from
  // a thread rebuilt from the log.
  EXPECT_EQ((*started)->thread_snapshot(), folded);

  // Found in the registry later: not recovered again.
  EXPECT_EQ(run(manager_->thread_runtime(id)).value(), *started);
  EXPECT_EQ(read_lines(threads_log()).size(), before + 2);
  EXPECT_EQ(recovered_records(logs).size(), 1u);
}

// Recovery skips a closed thread, so its Running agent stays as recorded. The runtime is still
// registered, and the one notice is the start's.
TEST_F(ThreadRuntimeStartTest, ClosedThreadIsStartedAndLeftAsItIs) {
  WorkspaceThreadId id = logged_thread({{"ag_a", S::Running}}, true);
  const auto before = read_lines(threads_log());
  drain_notices();
  log::CaptureSink logs;

  auto started = run(manager_->thread_runtime(id));
  ASSERT_TRUE(started.has_value()) << started.error().chained();
  EXPECT_EQ(registered(id), *started);
  EXPECT_EQ((*started)->thread_snapshot().agents.at(ThreadAgentId("ag_a")).status, S::Running);
  // Compares the full contents, so a rewritten line would be caught as well as an added one.
  EXPECT_EQ(read_lines(threads_log()), before);
  EXPECT_TRUE(recovered_records(logs).empty());
  EXPECT_EQ(drain_notices(), 1);
}

// Six starts compete, three by id and three from a record loaded beforehand. One Running agent
// means exactly one new log line, however many starts reach the insert.
TEST_F(ThreadRuntimeStartTest, ConcurrentColdStartsShareOneRuntimeAndRecoverOnce) {
  WorkspaceThreadId id = logged_thread({{"ag_a", S::Running}, {"ag_b", S::Completed}});
  auto record = run(manager_->load_thread(id)).value().value();
  const std::size_t before = read_lines(threads_log()).size();
  log::CaptureSink logs;

  // All six are spawned before the first join, which gives them the chance to overlap.
  std::vector<rt::JoinHandle<std::expected<ThreadRuntimeHandle, ManagerError>>> starts;
  for (int i = 0; i < 3; ++i) {
    starts.push_back(runtime_.spawn(manager_->thread_runtime(id)));
    starts.push_back(runtime_.spawn(manager_->start_thread_runtime(record)));
  }
  std::vector<ThreadRuntimeHandle> handles;
  for (auto& start : starts) {
    // Two layers are checked: the outer result tells whether the task could be joined, the inner
    // one whether the start succeeded.
    auto joined = run(start.join());
    ASSERT_TRUE(joined.has_value());
    ASSERT_TRUE(joined->has_value()) << joined->error().chained();
    handles.push_back(**joined);
  }
  for (const auto& handle : handles) EXPECT_EQ(handle, handles.front());
  EXPECT_EQ(registered(id), handles.front());
  EXPECT_EQ(read_lines(threads_log()).size(), before + 1);
  EXPECT_EQ(recovered_records(logs).size(), 1u);
  EXPECT_EQ(handles.front()->thread_snapshot().agents.at(ThreadAgentId("ag_a")).status, S::Error);
}

// Once the runtime registry's owner is gone, starting or finding a runtime answers with its
// text, as an error without a cause, and starts nothing.
TEST_F(ThreadRuntimeStartTest, GoneRegistryOwnerIsAnErrorOfEachStart) {
  WorkspaceThreadId id = logged_thread({});
  // Starting again gives run() a working runtime for the calls below, but it does not bring back
  // the registry's owner task.
  runtime_.stop();  // ends the manager's owner tasks
  runtime_.start();
  const std::string gone = "runtime registry owner must outlive its handle";
  auto by_id = run(manager_->thread_runtime(id));
  ASSERT_FALSE(by_id.has_value());
  EXPECT_EQ(by_id.error().message(), gone);
  EXPECT_FALSE(by_id.error().cause.has_value());
  // This start asks the registry first, so the error arrives before any workspace lookup.
  auto by_record = run(manager_->start_thread_runtime(
      manager_->create_thread(workspace_.workspace_id, std::nullopt, HostBinding{"codex", {}})));
  ASSERT_FALSE(by_record.has_value());
  EXPECT_EQ(by_record.error().message(), gone);
  EXPECT_EQ(host_requests_, 0);
}

}  // namespace
}  // namespace qb::workspace::manager
