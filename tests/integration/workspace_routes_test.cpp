// Test label: concurrent

// A chat route from its first message to a restart of the program: the workspace manager opens
// the route, writes and attaches its thread and starts its runtime, which runs the SDK-based fake
// agent under a supervisor of the test's own; a second manager over the same data folder finds
// the same thread and restores its session through the agent.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "core/process/supervisor/supervisor.h"
#include "core/rt/runtime.h"
#include "core/rt/time.h"
#include "core/testing/fake_acp.h"
#include "core/testing/files.h"
#include "core/workspace/manager/manager.h"
#include "core/workspace/threads/runtime/acp_host.h"

namespace qb::testing {
namespace {

namespace asio = boost::asio;
using namespace workspace;
using namespace workspace::threads;
using namespace workspace::threads::runtime;
using namespace workspace::manager;
using std::chrono::seconds;

// The agent the route runs, and whether it offers session/resume: a restored conversation comes
// back through "session/resume" when it does, else through "session/load".
struct RouteCase {
  std::string agent;
  bool resume = false;

  friend void PrintTo(const RouteCase& c, std::ostream* os) {
    *os << c.agent << (c.resume ? " with" : " without") << " session/resume";
  }
};

std::string route_case_name(const ::testing::TestParamInfo<RouteCase>& info) {
  std::string name = info.param.agent + (info.param.resume ? "_resume" : "_load");
  std::replace(name.begin(), name.end(), '-', '_');
  return name;
}

class WorkspaceRoutes : public FakeAgentTest<::testing::TestWithParam<RouteCase>> {
 protected:
  void SetUp() override {
    FakeAgentTest::SetUp();
    // IM chats on "telegram" run the case's agent; the fake agent stands in for it.
    write_file(data_ / "settings.json", R"({"remote":{"channels":{"telegram":{"agent_id":" )" +
                                            GetParam().agent + R"( "}}}})");
  }
  void TearDown() override {
    manager_.reset();
    FakeAgentTest::TearDown();
  }

  std::shared_ptr<WorkspaceManager> start_manager() {
    AcpHostConfig config;
    config.supervisor = supervisor_;
    config.resolve = fake_agent_resolve(GetParam().agent);
    config.extra_env = {record_var()};
    if (GetParam().resume) config.extra_env.emplace_back("FAKE_ACP_RESUME", "1");
    return WorkspaceManager::create(runtime_.executor(),
                                    ManagerOptions{acp_host_factory(std::move(config))});
  }

  ThreadRuntimeHandle open(const RouteKey& route) {
    auto opened = runtime_.block_on(manager_->open_route(route));
    if (!opened) throw std::runtime_error(opened.error().chained());
    return *opened;
  }

  rt::JoinHandle<PromptOutcome> prompt(const ThreadRuntimeHandle& rt, const std::string& text) {
    return runtime_.spawn(rt->send_prompt(route_, std::nullopt, text_prompt(text), handler_));
  }
  PromptOutcome join(rt::JoinHandle<PromptOutcome>& h) {
    auto r = runtime_.block_on(rt::with_timeout(seconds(30), h.join()));
    if (!r || !*r) throw std::runtime_error("prompt did not end");
    return std::move(**r);
  }
  std::vector<json::Json> got(std::string_view method) { return received(method); }
  // The request that restores the session, and the one that must not be sent.
  std::string_view restored_by() const {
    return GetParam().resume ? "session/resume" : "session/load";
  }
  std::string_view not_sent() const {
    return GetParam().resume ? "session/load" : "session/resume";
  }

  // Stops every runtime the manager started, then lets the manager go.
  void stop_manager() {
    auto runtimes = runtime_.block_on(manager_->runtime_registry().runtimes());
    for (const auto& r : runtimes.value()) runtime_.block_on(r->stop());
    manager_.reset();
  }

  const std::filesystem::path data_ = tmp_ / "data";
  std::shared_ptr<RecordingHandler> handler_ = std::make_shared<RecordingHandler>();
  RouteKey route_{"telegram", "bot-1", "chat-42", std::nullopt, std::nullopt};
  std::shared_ptr<WorkspaceManager> manager_;
};

TEST_P(WorkspaceRoutes, ChatRouteRunsItsThreadAndSurvivesARestart) {
  const std::string& agent = GetParam().agent;
  manager_ = start_manager();

  // Opening the route writes the thread, attaches the route and starts the runtime; opening it
  // again finds the same runtime.
  auto rt = open(route_);
  EXPECT_EQ(open(route_), rt);
  const auto thread_id = rt->status().thread_id;
  const auto state = data_ / "state";
  auto threads_log = read_json_lines(state / "workspace-threads.jsonl");
  ASSERT_EQ(threads_log.size(), 1u);
  EXPECT_EQ(threads_log[0]["event"], "created");
  EXPECT_EQ(threads_log[0]["host_binding"]["agent_id"], agent);
  EXPECT_EQ(threads_log[0]["thread_id"], thread_id.as_str());
  auto attachments = read_json_lines(state / "route-attachments.jsonl");
  ASSERT_EQ(attachments.size(), 1u);
  EXPECT_EQ(attachments[0]["thread_id"], thread_id.as_str());
  EXPECT_EQ(rt->status().agent_id, agent);
  EXPECT_EQ(rt->cwd(), normalize_cwd(data_ / "workspaces" / "im" / "telegram"));

  // A prompt streams its updates to the route's handler and ends with its stop reason.
  auto first = prompt(rt, "hi");
  auto outcome = join(first);
  ASSERT_TRUE(outcome) << outcome.error().text;
  EXPECT_EQ((*outcome)["stopReason"], "end_turn");
  EXPECT_EQ(handler_->texts(), (std::vector<std::string>{"hello", " world"}));
  ASSERT_EQ(got("initialize").size(), 1u);
  ASSERT_EQ(got("session/new").size(), 1u);
  EXPECT_EQ(got("session/new")[0]["cwd"], rt->cwd().string());
  const std::string session = rt->status().session_id.value();

  // A second prompt waits for the first: its update comes after the first one's last.
  auto slow = prompt(rt, "!slow 400");
  ASSERT_TRUE(handler_->wait_for_texts(3));
  auto queued = prompt(rt, "queued");
  ASSERT_TRUE(join(slow));
  ASSERT_TRUE(join(queued));
  EXPECT_EQ(handler_->texts(),
            (std::vector<std::string>{"hello", " world", "hello", " world", "hello", " world"}));

  // Cancel ends a running prompt with the agent's answer.
  auto waiting = prompt(rt, "!wait-cancel");
  ASSERT_TRUE(handler_->wait_for_texts(7));
  EXPECT_TRUE(runtime_.block_on(rt->cancel()));
  auto cancelled = join(waiting);
  ASSERT_TRUE(cancelled) << cancelled.error().text;
  EXPECT_EQ((*cancelled)["stopReason"], "cancelled");
  EXPECT_EQ(handler_->finished(), (std::vector<bool>{true, true, true, false}));

  // An agent that exits mid-turn fails its prompt; the next prompt gets a new host that restores
  // the thread's session.
  auto dying = prompt(rt, "!exit");
  auto died = join(dying);
  EXPECT_FALSE(died);
  auto after = prompt(rt, "after");
  auto recovered = join(after);
  ASSERT_TRUE(recovered) << recovered.error().text;
  EXPECT_EQ(got("initialize").size(), 2u);
  EXPECT_EQ(got("session/new").size(), 1u);
  ASSERT_EQ(got(restored_by()).size(), 1u);
  EXPECT_EQ(got(restored_by())[0]["sessionId"], session);
  EXPECT_EQ(got("session/prompt").back()["sessionId"], session);

  // Restart: a new manager over the same logs finds the route's thread and its host binding,
  // and the session comes back through the agent.
  stop_manager();
  rt.reset();
  ASSERT_TRUE(no_process_with_env(record_env()));
  manager_ = start_manager();
  auto again = open(route_);
  EXPECT_EQ(again->status().thread_id, thread_id);
  EXPECT_EQ(again->status().agent_id, agent);
  EXPECT_EQ(again->status().session_id, session);
  auto resumed = prompt(again, "welcome back");
  auto answer = join(resumed);
  ASSERT_TRUE(answer) << answer.error().text;
  EXPECT_EQ(got("session/new").size(), 1u);
  ASSERT_EQ(got(restored_by()).size(), 2u);
  EXPECT_EQ(got(restored_by())[1]["sessionId"], session);
  EXPECT_TRUE(got(not_sent()).empty());
  EXPECT_EQ(got("session/prompt").back()["sessionId"], session);
  EXPECT_EQ(again->status().session_id, session);
  EXPECT_EQ(read_json_lines(state / "workspace-threads.jsonl")[0]["thread_id"], thread_id.as_str());

  stop_manager();
  again.reset();
  EXPECT_TRUE(no_process_with_env(record_env()));
}

INSTANTIATE_TEST_SUITE_P(Agents, WorkspaceRoutes,
                         ::testing::Values(RouteCase{"gemini", false}, RouteCase{"gemini", true},
                                           RouteCase{"codex", false}, RouteCase{"codex", true},
                                           RouteCase{"claude", false}),
                         route_case_name);

}  // namespace
}  // namespace qb::testing
