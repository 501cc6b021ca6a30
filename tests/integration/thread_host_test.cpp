// Test label: concurrent

// A thread runtime driving a real ACP agent: the scripted SDK-based agent, started through the
// agent runtime under a process supervisor of the test's own.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>

#include "core/config/paths.h"
#include "core/config/settings.h"
#include "core/log/log.h"
#include "core/rt/runtime.h"
#include "core/rt/time.h"
#include "core/testing/fake_acp.h"
#include "core/workspace/threads/runtime/acp_host.h"
#include "core/workspace/threads/runtime/runtime.h"

namespace qb::testing {
namespace {

namespace asio = boost::asio;
using namespace workspace;
using namespace workspace::threads;
using namespace workspace::threads::runtime;
using json::Json;
using std::chrono::seconds;
using namespace std::chrono_literals;

// Runs a thread runtime against a scripted agent process and checks it from both sides: the
// outcomes and handler events the runtime delivers, and the requests the agent recorded. A test
// starts a runtime, spawns prompts on it and joins them later, which leaves room to queue or
// cancel while a turn is still running. The agent process comes up with a prompt or an ensure_host
// call, so a prompt after a stop or a crash brings up a second one. The parameterized tests repeat
// this for several agents and both ways of restoring a session.
class ThreadHostAcp : public FakeAgentTest<> {
 protected:
  // The fake agent stands in for whatever `agent` the thread is bound to; `env` picks its
  // behaviour.
  ThreadRuntimeHandle start(agents::runtime::EnvList env, std::string agent = "gemini",
                            RuntimeOptions options = {}) {
    // Added on every start, since the tests read the agent's side of the exchange back through
    // received().
    env.push_back(record_var());
    WorkspaceThreadId id("wt_1");
    // Must come before the binding below, which moves the agent name away.
    auto resolve = fake_agent_resolve(agent);
    // The thread's state is projected from a creation event instead of being filled in by hand, so
    // it has the shape that the event log yields.
    auto projected = project_events(
        {ThreadEvent::created(id, WorkspaceId("ws_1"), {}, {}, HostBinding{std::move(agent), {}})});
    AcpHostConfig config{supervisor_, std::move(resolve), std::move(env)};
    return ThreadRuntime::create(runtime_.executor(), projected.value().threads.at(id),
                                 tmp_.dir("work"), ThreadStore(tmp_ / "threads.jsonl"),
                                 std::nullopt, acp_host_factory(std::move(config)), options);
  }

  rt::JoinHandle<PromptOutcome> prompt(const ThreadRuntimeHandle& rt, const std::string& text,
                                       attachment::RouteKey route = attachment::RouteKey{
                                           "telegram", "i", "c", {}, {}}) {
    // Spawned and not awaited, so the caller can send a second prompt or a cancel while this one
    // runs.
    return runtime_.spawn(
        rt->send_prompt(std::move(route), std::nullopt, text_prompt(text), handler_));
  }
  PromptOutcome join(rt::JoinHandle<PromptOutcome>& h) {
    // Two things can go wrong here, the time-out and the task itself, and both become an
    // exception, so a hung agent fails the test after 20 seconds. The outcome returned may still
    // hold a prompt error, which is left to the caller.
    auto r = runtime_.block_on(rt::with_timeout(seconds(20), h.join()));
    if (!r || !*r) throw std::runtime_error("prompt did not end");
    return std::move(**r);
  }

  // The warnings of the bounded prompt cancel.
  static std::vector<std::string> cancel_warnings(const log::CaptureSink& logs) {
    std::vector<std::string> out;
    // Filtered by level and target so that warnings from elsewhere don't count as a forced cancel.
    for (const auto& r : logs.records())
      if (r.level == log::Level::Warn && r.target == "common::workspace::threads::runtime")
        out.push_back(r.message);
    return out;
  }

  // One handler serves all prompts of a test, so its texts and finished flags add up across turns
  // in the order they ended.
  std::shared_ptr<RecordingHandler> handler_ = std::make_shared<RecordingHandler>();
};

TEST_F(ThreadHostAcp, SecondPromptWaitsForTheFirstAndCancelEndsEach) {
  log::CaptureSink logs;
  // The bound id is trimmed before the agent is looked up.
  auto rt = start({{"FAKE_ACP_WAIT_CANCEL", "1"}}, " gemini ");
  auto first = prompt(rt, "one");
  // A text from the agent proves that the first prompt is running; without this wait the two
  // prompts could reach the runtime in either order.
  ASSERT_TRUE(handler_->wait_for_texts(1));
  auto second = prompt(rt, "two");
  // The second prompt is queued behind the first: only one reached the agent.
  EXPECT_FALSE(runtime_.block_on(rt::with_timeout(std::chrono::milliseconds(300), second.join())));
  EXPECT_EQ(received("session/prompt").size(), 1u);

  EXPECT_TRUE(runtime_.block_on(rt->cancel()));
  auto one = join(first);
  ASSERT_TRUE(one) << one.error().text;
  EXPECT_EQ((*one)["stopReason"], "cancelled");

  // The count covers both turns: the second text can only come once the queued prompt has reached
  // the agent.
  ASSERT_TRUE(handler_->wait_for_texts(2));
  ASSERT_EQ(received("session/prompt").size(), 2u);
  EXPECT_EQ(received("session/prompt")[1]["prompt"][0]["text"], "two");
  EXPECT_TRUE(runtime_.block_on(rt->cancel()));
  auto two = join(second);
  ASSERT_TRUE(two);
  EXPECT_EQ((*two)["stopReason"], "cancelled");
  EXPECT_EQ(received("session/cancel").size(), 2u);
  EXPECT_EQ(handler_->finished(), (std::vector<bool>{false, false}));
  // The agent honoured each cancel: nothing was forced.
  EXPECT_TRUE(cancel_warnings(logs).empty());
  // Cancelling ends the turn but not the agent, which stays up for the next prompt.
  EXPECT_TRUE(rt->activity_summary().any_host_live);

  runtime_.block_on(rt->stop());
  EXPECT_TRUE(no_process_left());
}

TEST_F(ThreadHostAcp, UnknownAgentFailsThePromptWithoutStartingAProcess) {
  auto rt = start({}, " nope ");
  auto turn = prompt(rt, "hi");
  auto outcome = join(turn);
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().code, acp::kInvalidParams);
  EXPECT_EQ(outcome.error().text, "Unknown agent 'nope'");
  // No process was ever put under the supervisor: the lookup fails ahead of any launch.
  EXPECT_TRUE(supervisor_->snapshot().empty());
}

TEST_F(ThreadHostAcp, AnAgentIgnoringCancelIsShutDownAfterTheGrace) {
  log::CaptureSink logs;
  // Both times are short enough for the forced shutdown to finish within the 20 seconds that join
  // allows.
  auto rt = start({{"FAKE_ACP_IGNORE_CANCEL", "1"}}, "gemini", RuntimeOptions{{300ms, 10s}});
  auto turn = prompt(rt, "hang");
  ASSERT_TRUE(handler_->wait_for_texts(1));
  EXPECT_TRUE(runtime_.block_on(rt->cancel()));
  // The forced shutdown closes the connection under the pending prompt.
  auto outcome = join(turn);
  EXPECT_FALSE(outcome);
  EXPECT_EQ(
      cancel_warnings(logs),
      std::vector<std::string>{"ACP prompt did not finish after cancel; forcing agent shutdown"});
  EXPECT_EQ(received("session/cancel").size(), 1u);
  EXPECT_EQ(handler_->finished(), std::vector<bool>{false});
  // Checked before stop() is called, so it is the forced shutdown that ended the process.
  EXPECT_TRUE(no_process_left());
  EXPECT_FALSE(rt->status().live_host.has_value());
  runtime_.block_on(rt->stop());
}

TEST_F(ThreadHostAcp, EachStartTakesTheEnvironmentOfTheRouteThatAsked) {
  // The stream is a temporary, closed at the end of this statement, so the file is complete before
  // the cache is cleared and the settings are read again.
  std::ofstream(config::settings_path())
      << R"({"launcher":{"agents":{"gemini":{"launch_args":{"acp":["--from-prefs"]}}}}})";
  config::clear_settings_cache();
  auto rt = start({{"FAKE_ACP_RECORD_ENV", "1"}});

  auto ensured = runtime_.block_on(rt->ensure_host(
      attachment::RouteKey{"web", "local", "chat-A", {}, {}}, handler_, std::nullopt, false));
  ASSERT_TRUE(ensured) << ensured.error().text;
  EXPECT_EQ(*ensured, (EnsureHostReply{"session-1", false, true}));
  // The stop is what makes the next prompt start a new process; a host still running would keep
  // the environment of the first route.
  runtime_.block_on(rt->stop());
  auto turn = prompt(rt, "hi", attachment::RouteKey{"telegram", "bot", "chat-B", {}, {}});
  auto outcome = join(turn);
  ASSERT_TRUE(outcome) << outcome.error().text;

  auto processes = received("process");
  ASSERT_EQ(processes.size(), 2u);
  const std::pair<std::string, std::string> routes[] = {{"web", "chat-A"}, {"telegram", "chat-B"}};
  // Processes are recorded in the order they started, so entry 0 belongs to the web route and
  // entry 1 to the telegram one.
  for (std::size_t i = 0; i < 2; ++i) {
    const Json& env = processes[i]["env"];
    EXPECT_EQ(env["QUILLBAY_CHANNEL_KIND"], routes[i].first);
    EXPECT_EQ(env["QUILLBAY_CHAT_ID"], routes[i].second);
    EXPECT_EQ(env["QUILLBAY_AGENT_KIND"], "gemini");
    EXPECT_EQ(env["QUILLBAY_THREAD_ID"], "wt_1");
    EXPECT_EQ(env["QUILLBAY_WORKSPACE_ID"], "ws_1");
    EXPECT_EQ(env["QUILLBAY_PROFILE_ID"], "direct");
    // An exact match: the arguments from the settings are the only ones the agent gets.
    EXPECT_EQ(processes[i]["args"], Json::array({"--from-prefs"}));
  }
  runtime_.block_on(rt->stop());
  EXPECT_TRUE(no_process_left());
  // Cleared again so that the launch arguments cached here don't reach a later test in the same
  // process.
  config::clear_settings_cache();
}

// A new host of a thread picks up the thread's conversation, whatever agent the thread is bound
// to: through "session/resume" when the agent offers it, else through "session/load"; never by
// starting a new session.
struct RestoreCase {
  std::string agent;
  bool resume = false;  // the agent offers session/resume

  // GoogleTest finds this by argument-dependent lookup and uses it to show the parameter in
  // readable form.
  friend void PrintTo(const RestoreCase& c, std::ostream* os) {
    *os << c.agent << (c.resume ? " with" : " without") << " session/resume";
  }
};

// GoogleTest wants unique names made of letters, digits and underscores. The suffix separates the
// two cases of one agent, as in codex_load and codex_resume, and the replacement covers agent ids
// with a hyphen.
std::string restore_case_name(const ::testing::TestParamInfo<RestoreCase>& info) {
  std::string name = info.param.agent + (info.param.resume ? "_resume" : "_load");
  std::replace(name.begin(), name.end(), '-', '_');
  return name;
}

class ThreadHostRestore : public ThreadHostAcp, public ::testing::WithParamInterface<RestoreCase> {
 protected:
  agents::runtime::EnvList agent_env() const {
    if (GetParam().resume) return {{"FAKE_ACP_RESUME", "1"}};
    return {};
  }
  // The request that restores the session, and the one that must not be sent.
  std::string_view restored_by() const {
    return GetParam().resume ? "session/resume" : "session/load";
  }
  std::string_view not_sent() const {
    return GetParam().resume ? "session/load" : "session/resume";
  }
};

TEST_P(ThreadHostRestore, PromptStreamsUpdatesAndStopThenRestartRestoresTheSession) {
  auto rt = start(agent_env(), GetParam().agent);
  auto first = prompt(rt, "hi");
  auto outcome = join(first);
  ASSERT_TRUE(outcome) << outcome.error().text;
  EXPECT_EQ((*outcome)["stopReason"], "end_turn");
  EXPECT_EQ(handler_->texts(), (std::vector<std::string>{"hello", " world"}));
  EXPECT_EQ(handler_->finished(), std::vector<bool>{true});
  ASSERT_EQ(received("session/new").size(), 1u);
  EXPECT_EQ(received("session/prompt")[0]["sessionId"], "session-1");
  EXPECT_EQ(received("session/prompt")[0]["prompt"][0]["text"], "hi");
  EXPECT_EQ(rt->status().session_id, "session-1");

  runtime_.block_on(rt->stop());
  EXPECT_TRUE(no_process_left());

  // A new host: the stored session is restored instead of a new one made.
  auto again = prompt(rt, "again");
  auto second = join(again);
  ASSERT_TRUE(second) << second.error().text;
  // The record spans both processes, so a count still at one means the second agent was not asked
  // for a new session.
  EXPECT_EQ(received("session/new").size(), 1u);
  ASSERT_EQ(received(restored_by()).size(), 1u);
  EXPECT_EQ(received(restored_by())[0]["sessionId"], "session-1");
  EXPECT_TRUE(received(not_sent()).empty());
  EXPECT_EQ(received("session/prompt").back()["sessionId"], "session-1");
  EXPECT_EQ(rt->status().session_id, "session-1");
  EXPECT_EQ(received("initialize").size(), 2u);

  runtime_.block_on(rt->stop());
  EXPECT_TRUE(no_process_left());
}

TEST_P(ThreadHostRestore, AnAgentThatExitsMidTurnIsReplacedByTheNextPrompt) {
  log::CaptureSink logs;
  auto rt = start(agent_env(), GetParam().agent);
  auto first = prompt(rt, "!exit");
  auto one = join(first);
  ASSERT_FALSE(one) << one->dump();
  // The failed prompt already finds the host dead.
  EXPECT_FALSE(rt->activity_summary().any_host_live);

  // No stop() in between: the runtime itself has to notice the dead host and replace it.
  auto second = prompt(rt, "two");
  auto two = join(second);
  ASSERT_TRUE(two) << two.error().text;
  EXPECT_EQ((*two)["stopReason"], "end_turn");
  EXPECT_TRUE(logs.contains("replacing stopped ACP host generation"));
  // The turn that broke off is reported to the handler as well, as not finished, so each prompt
  // has its entry.
  EXPECT_EQ(handler_->finished(), (std::vector<bool>{false, true}));
  // The new agent picked the conversation up where the first one left it.
  EXPECT_EQ(received("initialize").size(), 2u);
  EXPECT_EQ(received("session/new").size(), 1u);
  ASSERT_EQ(received(restored_by()).size(), 1u);
  EXPECT_EQ(received(restored_by())[0]["sessionId"], "session-1");
  EXPECT_TRUE(received(not_sent()).empty());
  EXPECT_EQ(received("session/prompt").back()["sessionId"], "session-1");

  runtime_.block_on(rt->stop());
  EXPECT_TRUE(no_process_left());
}

// Six cases times two tests give twelve runs; gemini and codex appear with both restore methods,
// so the choice is seen to follow what the agent offers and not its id.
INSTANTIATE_TEST_SUITE_P(Agents, ThreadHostRestore,
                         ::testing::Values(RestoreCase{"gemini", false},
                                           RestoreCase{"gemini", true}, RestoreCase{"codex", false},
                                           RestoreCase{"codex", true}, RestoreCase{"claude", false},
                                           RestoreCase{"opencode", true}),
                         restore_case_name);

}  // namespace
}  // namespace qb::testing
