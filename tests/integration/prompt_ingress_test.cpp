// Test label: concurrent

// Plugin prompts through the prompt ingress to the SDK-based fake agent, run under a supervisor of
// the test's own: an agent that forgot the thread's session after a restart, an agent that dies
// in a turn, and several routes of one thread prompting at once.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "core/channels/plugin_host.h"
#include "core/channels/prompt/ingress.h"
#include "core/rt/runtime.h"
#include "core/rt/time.h"
#include "core/testing/eventually.h"
#include "core/testing/fake_acp.h"
#include "core/testing/files.h"
#include "core/workspace/manager/manager.h"
#include "core/workspace/threads/runtime/acp_host.h"
#include "core/workspace/threads/store.h"

namespace qb::testing {
namespace {

using namespace workspace;
using namespace workspace::threads;
using namespace workspace::threads::runtime;
using namespace workspace::manager;
using channels::PluginHost;
using channels::prompt::ingress::PromptResult;
namespace ingress = channels::prompt::ingress;
using std::chrono::seconds;

std::filesystem::path forgetful_proxy() {
  return fake_agent_script().parent_path() / "forgetful_proxy.mjs";
}

class PromptIngressFlow : public FakeAgentTest<> {
 protected:
  void SetUp() override {
    FakeAgentTest::SetUp();
    write_file(tmp_ / "data" / "settings.json",
               R"({"remote":{"channels":{"telegram":{"agent_id":"codex"}}}})");
  }
  void TearDown() override {
    if (ingress_) runtime_.block_on(ingress::shutdown(ingress_));
    ingress_.reset();
    if (manager_) {
      auto runtimes = runtime_.block_on(manager_->runtime_registry().runtimes());
      for (const auto& r : runtimes.value()) runtime_.block_on(r->stop());
    }
    manager_.reset();
    EXPECT_TRUE(no_process_left());
    FakeAgentTest::TearDown();
  }

  // The manager and ingress; the fake agent runs behind the forgetful proxy when `forget` names
  // sessions.
  void start(agents::runtime::EnvList env = {}, bool proxy = false) {
    AcpHostConfig config;
    config.supervisor = supervisor_;
    config.resolve = fake_agent_resolve("codex");
    if (proxy) {
      auto def = std::make_shared<resources::AgentDef>(*config.resolve->agent_def("codex"));
      def->acp.args = {forgetful_proxy().string(), fake_agent_script().string()};
      config.resolve->agent_def = [def](std::string_view) { return def.get(); };
    }
    config.extra_env = {record_var()};
    for (auto& e : env) config.extra_env.push_back(std::move(e));
    manager_ = WorkspaceManager::create(runtime_.executor(),
                                        ManagerOptions{acp_host_factory(std::move(config))});
    host_ = PluginHost::start(runtime_.executor());
    ingress_ = ingress::start(runtime_.executor(), manager_, *host_);
  }

  rt::OneshotReceiver<PromptResult> prompt(const RouteKey& route, const std::string& text) {
    auto [tx, rx] = rt::oneshot<PromptResult>();
    EXPECT_TRUE(ingress::dispatch(
        ingress_, route,
        ingress::LaneInput{ingress::PromptJob{text_prompt(text), {}, std::move(tx)}}));
    return std::move(rx);
  }
  PromptResult answer(rt::OneshotReceiver<PromptResult>& reply) {
    auto got = runtime_.block_on(rt::with_timeout(seconds(30), reply.recv()));
    if (!got || !*got) throw std::runtime_error("the prompt was not answered");
    return std::move(**got);
  }
  PromptResult ask(const RouteKey& route, const std::string& text) {
    auto reply = prompt(route, text);
    return answer(reply);
  }
  ThreadRuntimeHandle open(const RouteKey& route) {
    return runtime_.block_on(manager_->open_route(route)).value();
  }

  std::shared_ptr<WorkspaceManager> manager_;
  std::optional<PluginHost> host_;
  ingress::PromptIngressHandle ingress_;
  RouteKey route_{"telegram", "bot-1", "chat-1", std::nullopt, std::nullopt};
};

// After a restart the agent no longer knows the stored session: the thread starts once without
// it, and the next restart restores the new session instead of retrying the dead one.
TEST_F(PromptIngressFlow, ForgottenSessionIsReplacedOnceAndNotRetried) {
  start({{"FAKE_FORGET_SESSIONS", "dead-1"}}, true);
  // A thread the route is attached to whose stored session the agent has forgotten.
  auto workspace = runtime_.block_on(manager_->register_workspace(tmp_.dir("work"))).value();
  const auto thread_id = WorkspaceThreadId::create();
  for (const auto& event :
       {ThreadEvent::created(thread_id, workspace.workspace_id, {}, {}, HostBinding{"codex", {}}),
        ThreadEvent::agent_session_observed(thread_id, "codex", std::nullopt, "dead-1")}) {
    ASSERT_TRUE(runtime_.block_on(threads::store::append_event(manager_->thread_store(), event)));
  }
  ASSERT_TRUE(runtime_.block_on(manager_->attach_route(route_, workspace.workspace_id, thread_id)));
  auto runtime = open(route_);
  ASSERT_EQ(runtime->status().session_id, "dead-1");

  auto first = ask(route_, "hi");
  ASSERT_TRUE(first) << first.error().text;
  EXPECT_EQ((*first)["stopReason"], "end_turn");
  EXPECT_EQ(received("refused/session/load").size(), 1u);
  ASSERT_EQ(received("session/new").size(), 1u);
  const auto fresh = runtime->status().session_id.value();
  EXPECT_NE(fresh, "dead-1");

  runtime_.block_on(manager_->stop_thread_runtime(thread_id));
  auto second = ask(route_, "again");
  ASSERT_TRUE(second) << second.error().text;
  EXPECT_EQ(received("refused/session/load").size(), 1u);
  EXPECT_EQ(received("session/new").size(), 1u);
  auto loads = received("session/load");
  ASSERT_EQ(loads.size(), 1u);
  EXPECT_EQ(loads[0]["sessionId"], fresh);
  EXPECT_EQ(received("initialize").size(), 2u);
}

// An agent that dies in a turn ends the turn with its error and leaves the thread idle; the next
// prompt gets a new agent.
TEST_F(PromptIngressFlow, AgentThatDiesEndsTheTurnAndTheNextPromptGetsANewHost) {
  start();
  auto died = ask(route_, "!exit now");
  ASSERT_FALSE(died);
  auto runtime = open(route_);
  EXPECT_FALSE(runtime->status().busy);
  EXPECT_FALSE(runtime->activity_summary().any_host_live);

  auto next = ask(route_, "hello");
  ASSERT_TRUE(next) << next.error().text;
  EXPECT_EQ((*next)["stopReason"], "end_turn");
  EXPECT_EQ(received("initialize").size(), 2u);
  EXPECT_EQ(received("session/prompt").size(), 2u);
}

// An agent that never answers a prompt, not even after "session/cancel": the cancel ends the
// turn once the agent has been shut down after its grace, nothing stays running, and the next
// prompt gets a new agent.
TEST_F(PromptIngressFlow, AgentThatNeverAnswersIsShutDownAfterItsCancelGrace) {
  start({{"FAKE_ACP_IGNORE_CANCEL", "1"}});
  auto hanging = prompt(route_, "hang");
  ASSERT_TRUE(eventually([&] { return received("session/prompt").size() == 1; }));
  ingress::request_cancel(ingress_, route_);
  auto ended = runtime_.block_on(rt::with_timeout(seconds(60), hanging.recv()));
  ASSERT_TRUE(ended && *ended);
  auto runtime = open(route_);
  EXPECT_FALSE(runtime->status().busy);
  EXPECT_FALSE(runtime->activity_summary().any_host_live);

  auto next = ask(route_, "!exit after a new start");  // this agent leaves at once
  ASSERT_FALSE(next);
  EXPECT_EQ(received("initialize").size(), 2u);
  EXPECT_EQ(received("session/prompt").size(), 2u);
}

// Routes of one thread prompting at once share one agent process.
TEST_F(PromptIngressFlow, ConcurrentRoutesOfOneThreadStartOneAgent) {
  start();
  auto runtime = open(route_);
  const auto status = runtime->status();
  std::vector<RouteKey> routes{route_};
  for (int i = 2; i <= 4; ++i) {
    RouteKey route = route_;
    route.chat_id = "chat-" + std::to_string(i);
    ASSERT_TRUE(
        runtime_.block_on(manager_->attach_route(route, status.workspace_id, status.thread_id)));
    routes.push_back(route);
  }
  std::vector<rt::OneshotReceiver<PromptResult>> replies;
  for (const auto& route : routes) replies.push_back(prompt(route, "!slow 100"));
  for (auto& reply : replies) {
    auto result = answer(reply);
    ASSERT_TRUE(result) << result.error().text;
    EXPECT_EQ((*result)["stopReason"], "end_turn");
  }
  EXPECT_EQ(received("initialize").size(), 1u);
  EXPECT_EQ(received("session/new").size(), 1u);
  EXPECT_EQ(received("session/prompt").size(), routes.size());
}

}  // namespace
}  // namespace qb::testing
