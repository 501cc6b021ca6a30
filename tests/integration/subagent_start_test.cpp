// Subagents against the fake ACP agent: the start (environment, working folder, session request,
// the second attempt after a refused session) and the prompt turns that end in one status.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>

#include "core/rt/time.h"
#include "core/testing/eventually.h"
#include "core/testing/fake_acp.h"
#include "core/workspace/threads/runtime/subagents_report.h"
#include "core/workspace/threads/runtime/subagents_start.h"
#include "core/workspace/threads/runtime/subagents_turn.h"

namespace qb::workspace::threads::runtime::subagents {
namespace {

namespace stdfs = std::filesystem;
using json::Json;
using namespace std::chrono_literals;
using qb::testing::FakeAgentTest;

// Fixture that starts a subagent as a real process. config() describes the launch, start() runs
// start_subagent with it, and the process records its environment and the requests it gets, which
// tests read back with received(). The record grows over the whole test, so counts add up across
// several starts. A started connection has to be given to stop() before checking that no process
// is left.
class SubagentStart : public FakeAgentTest<> {
 protected:
  // Builds the thread by projecting two events, its creation and a parallel turn with one agent.
  // The ids "ta_1" and "mat_1" must match those of agent(), because a turn's final status is later
  // looked up in this thread under "ta_1".
  ThreadRuntimeHandle runtime() {
    WorkspaceThreadId id("wt_1");
    auto agent =
        ThreadAgent::create(ThreadAgentId("ta_1"), "mat_1", "Planner", "codex", {}, "b", "w", {});
    auto projected = project_events(
        {ThreadEvent::created(id, WorkspaceId("ws_1"), {}, {}, HostBinding{"codex", {}}),
         ThreadEvent::multi_agent_turn_initialized(
             id, MultiAgentTurn::create("mat_1", MultiAgentTurnMode::Parallel, {agent.id}),
             {agent})});
    return ThreadRuntime::create(runtime_.executor(), projected.value().threads.at(id),
                                 tmp_.dir("work"), ThreadStore(tmp_ / "threads.jsonl"),
                                 std::nullopt, [] { return nullptr; });
  }
  // The subagent handed to the start, with the same ids as in the thread. Its worktree is a path
  // below tmp_ that does not exist yet; repeated calls give the same path, so tests can call
  // agent() again to name it.
  ThreadAgent agent(std::string agent_id = "codex",
                    std::optional<std::string> profile = std::nullopt) {
    return ThreadAgent::create(ThreadAgentId("ta_1"), "mat_1", "Planner", std::move(agent_id),
                               std::move(profile), "qb/a/planner",
                               (tmp_ / "trees" / "mat_1" / "planner").string(), {});
  }
  // The fake agent for every agent id, started through env(1) so that it gets the test's
  // variables besides the subagent's environment.
  SubagentStartConfig config(std::vector<std::string> vars = {}) {
    auto resolve = qb::testing::fake_agent_resolve("codex");
    auto def = std::make_shared<resources::AgentDef>(*resolve.agent_def("codex"));
    def->acp.program = "env";
    // env takes NAME=VALUE arguments up to the first other word and runs that as the program. The
    // test's variables must therefore come before "node".
    def->acp.args = {record_env(), "FAKE_ACP_RECORD_ENV=1"};
    def->acp.args.insert(def->acp.args.end(), vars.begin(), vars.end());
    def->acp.args.insert(def->acp.args.end(), {"node", qb::testing::fake_agent_script().string()});
    // The callback hands out a raw pointer, so it captures the shared_ptr to keep the changed
    // definition alive as long as the callback itself. It ignores the id it is asked for.
    resolve.agent_def = [def](std::string_view) { return def.get(); };
    return {supervisor_, std::move(resolve), 20ms};
  }
  // Waits for the start to finish, including its second attempt. Success gives the connection and
  // the session id, failure the error of the last attempt.
  auto start(const ThreadAgent& a, SubagentStartConfig cfg) {
    return runtime_.block_on(start_subagent(handler_, runtime_handle_, route_, a, cfg));
  }
  void stop(std::shared_ptr<agents::runtime::AgentConnection> connection) {
    runtime_.block_on(agents::runtime::shutdown_agent(std::move(connection), supervisor_));
  }

  std::shared_ptr<qb::testing::QuietHandler> handler_ =
      std::make_shared<qb::testing::QuietHandler>();
  // The channel and the chat of this route reappear in the subagent's environment as
  // QUILLBAY_CHANNEL_KIND and QUILLBAY_CHAT_ID.
  attachment::RouteKey route_{"telegram", "inst", "chat-7", {}, {}};
  // The initializer calls a member function that uses the runtime and temp folder of the base
  // class. That works because base classes are constructed before the members of this one.
  ThreadRuntimeHandle runtime_handle_ = runtime();
};

TEST_F(SubagentStart, StartsInItsWorktreeWithTheSubagentEnvironmentAndPrompt) {
  const auto a = agent();
  // Checked first, so that the folder found after the start is known to have been created by it.
  ASSERT_FALSE(stdfs::exists(a.worktree));
  auto started = start(a, config());
  ASSERT_TRUE(started.has_value()) << started.error().text;
  EXPECT_EQ(started->second, "session-1");
  EXPECT_TRUE(stdfs::is_directory(a.worktree));

  const auto process = received("process");
  ASSERT_EQ(process.size(), 1u);
  const std::map<std::string, std::string> expected{{"QUILLBAY_AGENT_KIND", "codex"},
                                                    {"QUILLBAY_AGENT_ROLE", "subagent"},
                                                    {"QUILLBAY_CHANNEL_KIND", "telegram"},
                                                    {"QUILLBAY_CHAT_ID", "chat-7"},
                                                    {"QUILLBAY_MULTI_AGENT_TURN_ID", "mat_1"},
                                                    {"QUILLBAY_PROFILE_ID", "direct"},
                                                    {"QUILLBAY_SUBAGENT_ID", "ta_1"},
                                                    {"QUILLBAY_SUBAGENT_NAME", "Planner"},
                                                    {"QUILLBAY_THREAD_ID", "wt_1"},
                                                    {"QUILLBAY_WORKSPACE_ID", "ws_1"}};
  const Json& env = process[0].at("env");
  // Other variables may be present, since the process also inherits some. A missing one reads as
  // an empty string and fails the comparison with its name instead of throwing.
  for (const auto& [name, value] : expected) EXPECT_EQ(env.value(name, ""), value) << name;
  const auto sessions = received("session/new");
  ASSERT_EQ(sessions.size(), 1u);
  // The session request repeats the worktree and the role, so the agent learns them through the
  // protocol as well as from its process.
  EXPECT_EQ(sessions[0].at("cwd"), a.worktree);
  EXPECT_EQ(sessions[0].at("_meta").at("quillbay").at("role"), "subagent");
  EXPECT_EQ(sessions[0].at("_meta").at("quillbay").at("subagent_id"), "ta_1");

  stop(started->first);
  EXPECT_TRUE(no_process_left());
}

// A refusal costs a whole process: the refused agent is stopped and a new one started. With one
// refusal this gives two processes and two session requests.
TEST_F(SubagentStart, ARefusedSessionStopsItsAgentAndTriesOnceMore) {
  auto second = start(agent(), config({"FAKE_ACP_REFUSE_SESSIONS=1"}));
  ASSERT_TRUE(second.has_value()) << second.error().text;
  EXPECT_EQ(received("process").size(), 2u);
  EXPECT_EQ(received("session/new").size(), 2u);
  stop(second->first);
  EXPECT_TRUE(no_process_left());

  // Both refused: the second refusal's message, both agents stopped.
  auto refused = start(agent(), config({"FAKE_ACP_REFUSE_SESSIONS=4"}));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().code, acp::kInternalError);
  EXPECT_EQ(refused.error().text, "session refused 4");
  EXPECT_EQ(received("process").size(), 4u);
  EXPECT_TRUE(no_process_left());
}

// Three failures that occur before a process exists: an unknown agent, a folder that cannot be
// made and an unknown profile. The empty "process" record at the end covers all three.
TEST_F(SubagentStart, FailuresBeforeTheAgentStartsAreRetriedToo) {
  auto unknown = start(agent("  no-such-agent "), config());
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().code, acp::kInternalError);
  // The id is trimmed before lookup and in the message. The agent is resolved before the worktree
  // is made, so a wrong id leaves no folder behind.
  EXPECT_EQ(unknown.error().text, "Unknown agent 'no-such-agent'");
  EXPECT_FALSE(stdfs::exists(agent().worktree));

  // A worktree below a plain file cannot be made.
  auto blocked = agent();
  tmp_.file("plain", "x");
  blocked.worktree = (tmp_ / "plain" / "tree").string();
  auto failed = start(blocked, config());
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(failed.error().text.starts_with("failed to create subagent worktree " +
                                              blocked.worktree + ": "))
      << failed.error().text;
  // An unknown profile fails its preparation; the id is handed on as stored.
  auto profiled = start(agent("codex", std::string(" nope ")), config());
  ASSERT_FALSE(profiled.has_value());
  EXPECT_NE(profiled.error().text.find("nope"), std::string::npos) << profiled.error().text;
  EXPECT_TRUE(received("process").empty());
}

// Looks at the prepared launch without starting a process. Case and surrounding spaces do not
// matter, as " OFF " shows.
TEST_F(SubagentStart, ProfileWordsThatChooseNoProfileGiveDirect) {
  for (std::string word : {"default", " OFF ", "None", "direct"}) {
    auto launch = prepare_subagent_launch(runtime_handle_->thread_snapshot(), route_,
                                          agent("codex", word), "codex");
    ASSERT_TRUE(launch.has_value()) << word << ": " << launch.error().text;
    // The ten entries are the QUILLBAY_ variables of the first test. They are an ordered list, so
    // the role at index 3 and the profile at index 9 are checked by position.
    ASSERT_EQ(launch->env.size(), 10u) << word;
    EXPECT_EQ(launch->env[3],
              (std::pair<std::string, std::string>{"QUILLBAY_AGENT_ROLE", "subagent"}));
    EXPECT_EQ(launch->env[9],
              (std::pair<std::string, std::string>{"QUILLBAY_PROFILE_ID", "direct"}));
    EXPECT_TRUE(launch->args.empty());
  }
}

// Answers reports from a script, one per attempt.
class ScriptedTracker : public SubagentReportTracker {
 public:
  explicit ScriptedTracker(std::vector<ReportResult> script) : script_(std::move(script)) {}
  boost::asio::awaitable<void> begin_attempt() override {
    ++begun;
    co_return;
  }
  // Advances through the script with each call. at() throws when a turn asks for more reports than
  // were scripted, so an extra attempt cannot pass unnoticed.
  boost::asio::awaitable<ReportResult> take_report() override { co_return script_.at(taken++); }
  // Counts the attempts announced by the turn, which lets a test compare them with the number of
  // prompts.
  int begun = 0;
  std::size_t taken = 0;

 private:
  std::vector<ReportResult> script_;
};

// Adds the prompt turn to the started subagent. run_turn() returns while the turn is still going
// on; final_status() waits for the one record sent at its end. Between the two a test can cancel
// through slot_.
class SubagentTurnTest : public SubagentStart {
 protected:
  // Starts the subagent and runs one turn with `prompt` as a task; `statuses_` gets its record.
  void run_turn(std::string prompt, std::shared_ptr<SubagentReportTracker> reports = nullptr,
                std::vector<std::string> vars = {}) {
    auto started = start(agent(), config(std::move(vars)));
    // A failed ASSERT leaves just this helper and not the test that called it.
    ASSERT_TRUE(started.has_value()) << started.error().text;
    // Kept for TearDown, which stops the agent. A test that calls run_turn twice has to stop the
    // first connection itself, because this assignment overwrites it.
    connection_ = started->first;
    SubagentTurn turn{agent(),
                      started->second,
                      std::move(prompt),
                      route_,
                      std::nullopt,
                      runtime_handle_,
                      connection_,
                      slot_,
                      tx_,
                      recorder_,
                      std::move(reports),
                      supervisor_,
                      PromptGraces{2s, 1s},
                      20ms};
    spawn_subagent_task(runtime_.executor(), std::move(turn));
  }
  ThreadAgent final_status() {
    // The outer optional is empty on timeout, the inner one when the channel is closed. In either
    // case value() throws, so a turn that never reports ends the test instead of hanging it.
    auto got = runtime_.block_on(rt::with_timeout(20s, rx_.recv()));
    EXPECT_TRUE(got.has_value() && got->has_value()) << "no status came";
    return got.value().value();
  }
  // Texts of the prompts that reached an agent, in order and over all agents started in the test.
  std::vector<std::string> prompt_texts() {
    std::vector<std::string> texts;
    for (const Json& p : received("session/prompt"))
      texts.push_back(p.at("prompt").at(0).at("text").get<std::string>());
    return texts;
  }
  void TearDown() override {
    // The connection is empty when the start failed. The agent is stopped before the base class
    // takes its own parts down.
    if (connection_) stop(connection_);
    SubagentStart::TearDown();
  }

  std::shared_ptr<qb::testing::RecordingHandler> recorder_ =
      std::make_shared<qb::testing::RecordingHandler>();
  std::shared_ptr<ActiveTurnSlot> slot_ = ActiveTurnSlot::create();
  // Must be declared before tx_ and rx_, which are references to its two halves.
  std::pair<StatusSender, rt::Receiver<ThreadAgent>> channel_ =
      rt::unbounded_channel<ThreadAgent>();
  StatusSender& tx_ = channel_.first;
  rt::Receiver<ThreadAgent>& rx_ = channel_.second;
  std::shared_ptr<agents::runtime::AgentConnection> connection_;
};

// With no tracker there is no report to wait for, so a normal end of the prompt is enough for
// "completed".
TEST_F(SubagentTurnTest, ANormalEndWithoutTrackerIsCompleted) {
  run_turn("do the task");
  const ThreadAgent done = final_status();
  EXPECT_EQ(done.status, ThreadAgentStatus::Completed);
  EXPECT_EQ(done.last_error, std::nullopt);
  EXPECT_EQ(prompt_texts(), std::vector<std::string>{"do the task"});
  EXPECT_EQ(recorder_->finished(), std::vector<bool>{true});
  // The status is also stored in the thread, and that has happened by the time the record arrives
  // on the channel.
  EXPECT_EQ(runtime_handle_->thread_snapshot().agents.at(ThreadAgentId("ta_1")).status,
            ThreadAgentStatus::Completed);
  EXPECT_FALSE(slot_->current().has_value());  // the registration is released
}

// The first answer refuses the report, the second accepts one that says "error". The accepted
// report decides the status, text and data of the turn, even though both prompts ended normally.
TEST_F(SubagentTurnTest, ARefusedReportIsAskedForOnceMore) {
  auto tracker = std::make_shared<ScriptedTracker>(std::vector<ReportResult>{
      RejectedReport{"no envelope"},
      AcceptedReport{ThreadAgentStatus::Error, std::string("tests fail"), Json{{"k", 1}}}});
  run_turn("work", tracker);
  const ThreadAgent done = final_status();
  EXPECT_EQ(done.status, ThreadAgentStatus::Error);
  EXPECT_EQ(done.last_error, "tests fail");
  EXPECT_EQ(done.report, (Json{{"k", 1}}));
  // The second prompt is not the task again but a request for the report that quotes the reason of
  // the refusal.
  EXPECT_EQ(prompt_texts(),
            (std::vector<std::string>{"work", report_retry_prompt(agent(), "no envelope")}));
  EXPECT_EQ(tracker->begun, 2);

  // Refused twice: "error" with the second reason.
  auto twice = std::make_shared<ScriptedTracker>(
      std::vector<ReportResult>{RejectedReport{"first"}, RejectedReport{"second"}});
  // The first agent is still running at this point; run_turn would replace connection_ and leave
  // nothing to stop it with.
  stop(connection_);
  run_turn("again", twice);
  const ThreadAgent refused = final_status();
  EXPECT_EQ(refused.status, ThreadAgentStatus::Error);
  EXPECT_EQ(refused.last_error, "second");
}

// Two ways for a prompt to end early, one asked for through the slot and one caused by the agent
// itself. Both end in "error", with different texts.
TEST_F(SubagentTurnTest, ACancelledTurnEndsInErrorAndFailedPromptsAreRetriedOnce) {
  run_turn("!wait-cancel");
  // The prompt must have reached the agent first, so that the cancel meets a running turn.
  ASSERT_TRUE(qb::testing::eventually([&] { return received("session/prompt").size() == 1; }));
  ASSERT_TRUE(slot_->cancel());
  const ThreadAgent cancelled = final_status();
  EXPECT_EQ(cancelled.status, ThreadAgentStatus::Error);
  EXPECT_EQ(cancelled.last_error, kCancelledText);
  EXPECT_EQ(recorder_->finished(), std::vector<bool>{false});

  // The agent exits during the prompt: two attempts with the same text, then "error".
  stop(connection_);
  run_turn("!exit");
  const ThreadAgent failed = final_status();
  EXPECT_EQ(failed.status, ThreadAgentStatus::Error);
  ASSERT_TRUE(failed.last_error.has_value());
  const auto texts = prompt_texts();
  // Counts just "!exit", because the record still contains the prompt of the cancelled turn.
  EXPECT_EQ(std::count(texts.begin(), texts.end(), "!exit"), 1)
      << "the second attempt finds the agent gone before the prompt reaches it";
}

}  // namespace
}  // namespace qb::workspace::threads::runtime::subagents
