// Test label: concurrent

#include "core/workspace/threads/runtime/runtime.h"
#include "core/testing/fake_acp.h"
#include "core/testing/files.h"
#include "core/testing/temp_dir.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <mutex>
#include <regex>
#include <sstream>

#include "core/log/log.h"
#include "core/rt/runtime.h"
#include "core/rt/task.h"
#include "core/rt/time.h"
#include "core/workspace/threads/runtime/events.h"
#include "core/workspace/threads/runtime/fake_host_test_support.h"

namespace qb::workspace::threads::runtime {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;
using Restore = agents::runtime::SessionRestore::Kind;

using testing::FakeHost;

// Records how every prompt ended.
class FinishRecorder : public agents::runtime::AgentHostHandler {
 public:
  // Notifications from the agent are accepted and dropped, since these tests judge a prompt by its
  // outcome and its finish flag.
  boost::asio::awaitable<std::expected<void, AcpError>> session_notification(Json) override {
    co_return std::expected<void, AcpError>{};
  }
  boost::asio::awaitable<std::expected<Json, AcpError>> request_permission(Json) override {
    co_return Json::object();
  }
  // The flag is stored under the lock because this runs on a runtime thread while the test body
  // may read the list from its own thread. No co_await lies inside the locked scope, so the mutex
  // is not held across a suspension.
  boost::asio::awaitable<std::expected<void, std::string>> prompt_finished(
      bool completed) override {
    std::lock_guard lk(mu_);
    completed_.push_back(completed);
    co_return std::expected<void, std::string>{};
  }
  // Returns a copy taken under the lock, so a test can compare the list while a later prompt may
  // still append to it.
  std::vector<bool> completed() {
    std::lock_guard lk(mu_);
    return completed_;
  }

 private:
  std::mutex mu_;
  std::vector<bool> completed_;
};

// The messages of the captured records at `level`, in order.
std::vector<std::string> messages(const log::CaptureSink& sink, log::Level level) {
  std::vector<std::string> out;
  for (const auto& r : sink.records())
    if (r.level == level) out.push_back(r.message);
  return out;
}

// Gives the value from the first record that has both the message and the key; a record with the
// right message but without the key is passed over. When nothing matches, the marker string makes
// a failed comparison readable instead of ending the test.
std::string field(const log::CaptureSink& sink, std::string_view message, std::string_view key) {
  for (const auto& r : sink.records())
    if (r.message == message)
      for (const auto& f : r.fields)
        if (f.key == key) return f.value;
  return "<missing>";
}

using qb::testing::text_prompt;

// The one agent answer in these tests for which the handler is told `true`. A cancelled turn, an
// agent error or an answer of another shape is recorded as `false`.
Json end_turn() {
  return Json{{"stopReason", "end_turn"}};
}

// Each test drives a real ThreadRuntime against fake hosts and then checks three places: what the
// hosts were asked (`host_`), what was written to the log on disk (`log_`) and what the runtime
// publishes. The test thread is outside the runtime, so it waits with `host_->wait`, `block_on` or
// `join` before it checks anything that a task produces.
class ThreadRuntimeTest : public ::testing::Test {
 protected:
  // Runs before the members are destroyed. Members go in reverse order, so the temp directory
  // would disappear before `runtime_` does; stopping here keeps tasks from working on it while it
  // is being removed.
  void TearDown() override { runtime_.stop(); }

  // A thread with one turn of agents "a1" and "a2".
  static ThreadRecord thread_with_agents() {
    // The record is built by projecting events, so it has the shape a reload from a log would
    // give. The events stay in memory and are not written to `log_`, which is why `log_events()`
    // later lists just what the runtime itself appended.
    WorkspaceThreadId id("wt_1");
    auto a1 = ThreadAgent::create(ThreadAgentId("a1"), "mat_1", "one", "codex", {}, "b1", "w1", {});
    auto a2 = ThreadAgent::create(ThreadAgentId("a2"), "mat_1", "two", "codex", {}, "b2", "w2", {});
    auto turn = MultiAgentTurn::create("mat_1", MultiAgentTurnMode::Parallel,
                                       {ThreadAgentId("a1"), ThreadAgentId("a2")});
    // `value()` throws if the projection fails, so a broken setup ends the test here instead of
    // handing on a half-built thread.
    auto projected = project_events(
        {ThreadEvent::created(id, WorkspaceId("ws_1"), {}, {}, HostBinding{"codex", {}}),
         ThreadEvent::multi_agent_turn_initialized(id, turn, {a1, a2})});
    return projected.value().threads.at(id);
  }

  ThreadRuntimeHandle start(ThreadRecord thread, stdfs::path log = {},
                            RuntimeOptions options = {}) {
    // An empty `log` path selects the fixture's own log. The factory lambda copies the `host_`
    // pointer when the runtime is created: each host it makes reports into that same shared state,
    // and a test that later replaces `host_` does not affect a runtime started earlier.
    return ThreadRuntime::create(
        runtime_.executor(), std::move(thread), dir_, ThreadStore(log.empty() ? log_ : log),
        std::nullopt, [shared = host_] { return std::make_shared<FakeHost>(shared); }, options);
  }

  static attachment::RouteKey route(std::string channel) {
    return attachment::RouteKey{std::move(channel), "i", "c", {}, {}};
  }
  rt::JoinHandle<PromptOutcome> prompt(const ThreadRuntimeHandle& rt, const std::string& text,
                                       std::optional<rt::CancelReceiver> cancel = {}) {
    // Returns as soon as the task is spawned, so the prompt may not have reached the host yet.
    // Tests that depend on it running wait until `host_->prompts` has grown.
    return runtime_.spawn(rt->send_prompt(route("telegram"), std::nullopt, text_prompt(text),
                                          handler_, std::move(cancel)));
  }
  template <class T>
  T join(rt::JoinHandle<T>& h) {
    // Two results are nested here: the outer one says whether the task delivered anything, and the
    // inner `T` is the outcome of the call itself, which may well be an error the test expects.
    auto r = runtime_.block_on(h.join());
    EXPECT_TRUE(r.has_value());
    return std::move(*r);
  }
  std::vector<std::string> log_events() const {
    std::vector<std::string> kinds;
    // Reads the file back from disk, so the check covers what was really appended and in which
    // order, not what the runtime holds in memory.
    for (const Json& line : qb::testing::read_json_lines(log_))
      kinds.push_back(line.at("event").get<std::string>());
    return kinds;
  }

  // Declared first so that it is destroyed last, after everything its tasks may refer to.
  rt::Runtime runtime_;
  qb::testing::TempDir tmp_{"thread-runtime"};
  const stdfs::path dir_ = tmp_.path();
  // `dir_` and `log_` are initialised from the members above them, so their order matters. The
  // "state" directory is not created here; one test uses its absence as proof that nothing was
  // written.
  const stdfs::path log_ = dir_ / "state" / "workspace-threads.jsonl";
  std::shared_ptr<FakeHost::Shared> host_ = std::make_shared<FakeHost::Shared>();
  std::shared_ptr<FinishRecorder> handler_ = std::make_shared<FinishRecorder>();
};

TEST_F(ThreadRuntimeTest, PromptsRunOneAtATimeInArrivalOrderWhileOtherCommandsAreServed) {
  auto rt = start(thread_with_agents());
  auto first = prompt(rt, "first");
  // The fake host holds a prompt open until `finish` is called with its index. Waiting here makes
  // sure the first prompt occupies the runtime before the other two are sent.
  ASSERT_TRUE(host_->wait([](auto& s) { return s.prompts.size() == 1; }));
  auto second = prompt(rt, "second");
  auto third = prompt(rt, "third");

  // Served at once although a prompt runs, and after the two held-back prompts were queued.
  auto changed = runtime_.block_on(
      rt->record_thread_event(ThreadAgentId("a1"), ThreadAgentStatus::Running, {}, {}, {}));
  ASSERT_TRUE(changed.has_value()) << changed.error().text;
  // The condition already holds, so this returns at once. It shows that serving the status change
  // did not let a queued prompt through to the host.
  EXPECT_EQ(host_->wait([](auto& s) { return s.prompts.size() == 1; }), true);

  // Indexes count prompts in the order they reached the host, so 0 is "first". Finishing it is
  // what lets "second" arrive as index 1.
  host_->finish(0, end_turn());
  EXPECT_EQ(join(first), PromptOutcome(end_turn()));
  ASSERT_TRUE(host_->wait([](auto& s) { return s.prompts.size() == 2; }));
  EXPECT_EQ(host_->prompts[1], text_prompt("second"));
  // An agent error ends this prompt alone. The queue moves on, and "third" still reaches the host.
  host_->finish(1, std::unexpected(AcpError::internal("boom")));
  EXPECT_EQ(join(second).error().text, "boom");
  ASSERT_TRUE(host_->wait([](auto& s) { return s.prompts.size() == 3; }));
  EXPECT_EQ(host_->prompts[2], text_prompt("third"));
  host_->finish(2, end_turn());
  EXPECT_TRUE(join(third).has_value());

  // One host, one session, observed once; the first prompt named the thread.
  EXPECT_EQ(host_->starts.size(), 1u);
  // The prompt text and the session are logged before the prompt is handed to the host, so the
  // status change recorded during the first prompt comes third. The two later prompts add no
  // lines.
  EXPECT_EQ(log_events(),
            (std::vector<std::string>{"first_user_prompt_set", "agent_session_observed",
                                      "thread_agent_status_changed"}));
}

TEST_F(ThreadRuntimeTest, ReadsAnswerFromPublishedStateWhileAPromptRuns) {
  auto rt = start(thread_with_agents());
  // 300 two-byte characters behind white space: the first 240 name the thread.
  std::string long_text;
  // Each character is two bytes in UTF-8, so the text is 600 bytes long and a cut at a byte count
  // could split a character.
  for (int i = 0; i < 300; ++i) long_text += "\xC3\xA9";
  auto running = prompt(rt, " \t" + long_text + "\n");
  ASSERT_TRUE(host_->wait([](auto& s) { return s.prompts.size() == 1; }));

  // None of these reads waits for the prompt, which cannot end before `finish` is called below.
  // They would block forever if they were queued behind it.
  auto status = rt->status();
  EXPECT_TRUE(status.busy);
  EXPECT_EQ(status.session_id, "s1");
  EXPECT_EQ(status.live_host, (Json{{"protocolVersion", 1}}));
  ASSERT_EQ(status.agents.size(), 2u);
  EXPECT_EQ(status.agents[0].id, ThreadAgentId("a1"));
  // 240 characters of two bytes are 480 bytes. The leading space and tab are dropped before
  // counting; otherwise they would appear at the front and push out two characters.
  EXPECT_EQ(rt->thread_snapshot().first_user_prompt, long_text.substr(0, 480));
  auto before = rt->activity_summary();
  EXPECT_TRUE(before.busy);
  EXPECT_TRUE(before.any_host_live);

  host_->finish(0, std::unexpected(AcpError::internal("agent failed")));
  EXPECT_FALSE(join(running).has_value());
  status = rt->status();
  EXPECT_FALSE(status.busy);
  EXPECT_EQ(status.last_error, "agent failed");
  // No prompt was sent between the two reads, yet the number grew when the running one ended. It
  // works as an activity counter and must not be read as the number of prompts sent.
  EXPECT_GT(rt->activity_summary().prompt_count, before.prompt_count);
}

TEST_F(ThreadRuntimeTest, CloseCancelsTheRunningPromptAndStopKeepsTheRuntime) {
  auto rt = start(thread_with_agents());
  // With no prompt running, cancel answers with an error instead of quietly succeeding.
  EXPECT_EQ(runtime_.block_on(rt->cancel()).error().code, acp::kMethodNotFound);

  auto running = prompt(rt, "work");
  ASSERT_TRUE(host_->wait([](auto& s) { return s.prompts.size() == 1; }));
  // This reason leaves the thread open.
  auto closed = runtime_.block_on(rt->close_thread(std::string("web idle timeout")));
  ASSERT_TRUE(closed.has_value()) << closed.error().text;
  // The caller of the interrupted prompt gets a normal answer with the stop reason "cancelled",
  // not an error.
  EXPECT_EQ(join(running), PromptOutcome(Json{{"stopReason", "cancelled"}}));
  EXPECT_EQ(host_->shutdowns, 1);
  // The close is logged as an event even for this reason, but the projected status stays Open. The
  // reason text decides whether the thread really closes.
  EXPECT_EQ(rt->thread_snapshot().status, ThreadStatus::Open);
  // The status shows no session once the host is gone, although the thread's record still
  // remembers "s1" and the next start below asks for it.
  EXPECT_EQ(rt->status().session_id, std::nullopt);
  EXPECT_EQ(log_events().back(), "closed");

  // Stop with no host does nothing; a later prompt starts a new host on the observed session.
  runtime_.block_on(rt->stop());
  // The second call checks that stopping can be repeated: the shutdown count stays at the 1 that
  // came from the close.
  runtime_.block_on(rt->stop());
  EXPECT_EQ(host_->shutdowns, 1);
  auto again = prompt(rt, "again");
  ASSERT_TRUE(host_->wait([](auto& s) { return s.prompts.size() == 2; }));
  // The fake's prompt list is shared by all hosts of this test, so the first prompt on the second
  // host has index 1, not 0.
  host_->finish(1, end_turn());
  EXPECT_TRUE(join(again).has_value());
  ASSERT_EQ(host_->starts.size(), 2u);
  EXPECT_EQ(host_->starts[1].restore.kind, Restore::ResumeOrLoad);
  EXPECT_EQ(host_->starts[1].restore.session_id, "s1");
  // An idle host is released only when nothing touched the runtime since the count was read.
  auto seen = rt->activity_summary().prompt_count;
  // Moves the counter past `seen`. A release decided on the old number is then refused, so a host
  // that came back into use after the idle check is not taken away.
  rt->touch();
  EXPECT_FALSE(runtime_.block_on(rt->release_idle_host(seen)));
  EXPECT_EQ(host_->shutdowns, 1);
  // Here the counter is read right before the call and nothing touches the runtime in between, so
  // the numbers match and the host is shut down.
  EXPECT_TRUE(runtime_.block_on(rt->release_idle_host(rt->activity_summary().prompt_count)));
  EXPECT_EQ(host_->shutdowns, 2);
  EXPECT_FALSE(rt->activity_summary().any_host_live);

  // A real close: no host is started for later prompts.
  ASSERT_TRUE(runtime_.block_on(rt->close_thread(std::string("user closed"))).has_value());
  EXPECT_EQ(rt->thread_snapshot().status, ThreadStatus::Closed);
  auto refused = prompt(rt, "more");
  // The refusal goes to the caller and is also kept as the last error. The start count stays at 2,
  // so the check comes before any host is created.
  EXPECT_EQ(join(refused).error().text, "workspace thread is closed");
  EXPECT_EQ(rt->status().last_error, "workspace thread is closed");
  EXPECT_EQ(host_->starts.size(), 2u);
}

TEST_F(ThreadRuntimeTest, StatusChangesAreRefusedForUnknownAgentsAndFailedAppends) {
  auto rt = start(thread_with_agents());
  auto unknown = runtime_.block_on(
      rt->record_thread_event(ThreadAgentId("a9"), ThreadAgentStatus::Error, {}, {}, {}));
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().text, "thread wt_1 has no agent a9");
  // The agent is looked up before the store is touched: not even the log's directory has been
  // made.
  EXPECT_FALSE(stdfs::exists(log_.parent_path()));

  auto changed = runtime_.block_on(
      rt->record_thread_event(ThreadAgentId("a2"), ThreadAgentStatus::Error, std::string("s-a2"),
                              std::string("crashed"), Json{{"z", 1}, {"a", 2}}));
  ASSERT_TRUE(changed.has_value()) << changed.error().text;
  // Two layers again: the call succeeded, and it also returned the updated agent.
  ASSERT_TRUE(changed->has_value());
  EXPECT_EQ((*changed)->session_id, "s-a2");
  EXPECT_EQ((*changed)->last_error, "crashed");
  EXPECT_EQ(log_events(), std::vector<std::string>{"thread_agent_status_changed"});
  // The turn's status follows at once, without a reload.
  EXPECT_EQ(rt->thread_snapshot().turns.at("mat_1").status, ThreadAgentStatus::Error);

  // A log below a plain file cannot be written: nothing is applied.
  std::ofstream(dir_ / "blocker") << "x";
  auto blocked = start(thread_with_agents(), dir_ / "blocker" / "threads.jsonl");
  auto failed = runtime_.block_on(
      blocked->record_thread_event(ThreadAgentId("a1"), ThreadAgentStatus::Running, {}, {}, {}));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().code, acp::kInternalError);
  // The prefix alone is compared because the text after the colon is the reason for the failure,
  // which may differ between systems.
  EXPECT_TRUE(failed.error().text.starts_with("append thread event to " +
                                              (dir_ / "blocker" / "threads.jsonl").string() + ": "))
      << failed.error().text;
  // The append comes first and the live record follows it. If the order were reversed, a failed
  // write would leave the runtime showing a status that a reload from the log could not reproduce.
  EXPECT_EQ(blocked->thread_snapshot().agents.at(ThreadAgentId("a1")).status,
            ThreadAgentStatus::Ready);
}

TEST_F(ThreadRuntimeTest, StatusRecordingsKeepTheSessionAndClearErrorAndReportUnlessGiven) {
  auto rt = start(thread_with_agents());
  // Runs one recording to its end and unwraps both layers. `value()` throws if either is empty, so
  // later checks do not run on a missing agent.
  auto agent = [&](auto call) {
    auto result = runtime_.block_on(std::move(call));
    EXPECT_TRUE(result.has_value() && result->has_value());
    return result.value().value();
  };
  auto first =
      agent(events::record_thread_event(rt, ThreadAgentId("a1"), ThreadAgentStatus::Running,
                                        std::string("s-1"), std::string("slow"), Json{{"k", 1}}));
  EXPECT_EQ(first.session_id, "s-1");
  EXPECT_EQ(first.last_error, "slow");
  // Without a session id the stored one stays; error and report are cleared when not given.
  auto handled = agent(
      events::handle_runtime_event(rt, ThreadAgentId("a1"), ThreadAgentStatus::Completed, {}, {}));
  EXPECT_EQ(handled.session_id, "s-1");
  EXPECT_EQ(handled.last_error, std::nullopt);
  EXPECT_EQ(handled.report, std::nullopt);
  EXPECT_EQ(handled.status, ThreadAgentStatus::Completed);
  auto replaced = agent(events::record_thread_event(
      rt, ThreadAgentId("a1"), ThreadAgentStatus::Running, std::string("s-2"), {}, {}));
  EXPECT_EQ(replaced.session_id, "s-2");
  // The returned agent is compared as a whole with the live record, so a field changed in one but
  // not in the other would show up here.
  EXPECT_EQ(rt->thread_snapshot().agents.at(ThreadAgentId("a1")), replaced);

  // Two recordings at once for two agents: both reach the log and the live record.
  auto one = runtime_.spawn(events::handle_runtime_event(
      rt, ThreadAgentId("a1"), ThreadAgentStatus::Error, std::string("e1"), {}));
  auto two = runtime_.spawn(events::handle_runtime_event(
      rt, ThreadAgentId("a2"), ThreadAgentStatus::Completed, {}, Json{{"summary", "done"}}));
  auto r1 = join(one);
  auto r2 = join(two);
  ASSERT_TRUE(r1.has_value() && r1->has_value());
  ASSERT_TRUE(r2.has_value() && r2->has_value());
  // Both recordings were spawned before either was joined, so this checks that each reply belongs
  // to its own agent and was not mixed up with the other.
  EXPECT_EQ((*r1)->id, ThreadAgentId("a1"));
  EXPECT_EQ((*r2)->id, ThreadAgentId("a2"));
  const auto live = rt->thread_snapshot();
  EXPECT_EQ(live.agents.at(ThreadAgentId("a1")).status, ThreadAgentStatus::Error);
  EXPECT_EQ(live.agents.at(ThreadAgentId("a2")).report, (Json{{"summary", "done"}}));

  // An event already in the log, handed over as a task of its own: the task keeps its copy.
  auto emitting = runtime_.spawn(events::emit_thread_event(
      rt, ThreadEvent::first_user_prompt_set(WorkspaceThreadId("wt_1"), "named later")));
  // `emit_thread_event` changes the live record but does not append. The caller must already have
  // logged the event, and the line count below would be 6 if it were written here.
  EXPECT_TRUE(join(emitting).has_value());
  EXPECT_EQ(rt->thread_snapshot().first_user_prompt, "named later");

  const auto lines = qb::testing::read_json_lines(log_);
  // Three recordings for a1 in sequence and two at once make five lines.
  ASSERT_EQ(lines.size(), 5u);
  for (const Json& line : lines) {
    // `begin()` is the first key of the object, so this fixes the position of "event" and not just
    // its presence.
    EXPECT_EQ(line.begin().key(), "event");
    EXPECT_EQ(line.at("event"), "thread_agent_status_changed");
    EXPECT_EQ(line.at("schema_version"), 1);
    EXPECT_EQ(line.at("thread_id"), "wt_1");
    // `regex_match` has to cover the whole string, so a longer id or one with upper-case digits
    // fails.
    EXPECT_TRUE(
        std::regex_match(line.at("event_id").get<std::string>(), std::regex("evt_[0-9a-f]{32}")));
    // UTC with exactly three fraction digits. Because the width is fixed, such times also sort
    // correctly as plain text.
    EXPECT_TRUE(std::regex_match(line.at("occurred_at").get<std::string>(),
                                 std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)")));
  }
}

TEST_F(ThreadRuntimeTest, ProfileSwitchKeepsTheSessionAndAgentSwitchDropsIt) {
  auto rt = start(thread_with_agents());
  auto first = prompt(rt, "hello");
  ASSERT_TRUE(host_->wait([](auto& s) { return s.prompts.size() == 1; }));
  // Held back while the prompt runs.
  auto switching = runtime_.spawn(rt->switch_profile("codex", std::string("p2")));
  // Ending the prompt lets the queued switch run. Done earlier, the switch would have shut the
  // host down under the prompt.
  host_->finish(0, end_turn());
  EXPECT_TRUE(join(first).has_value());
  auto switched = join(switching);
  ASSERT_TRUE(switched.has_value()) << switched.error().text;
  // The running host was started for the old profile, so the switch has to shut it down.
  EXPECT_EQ(host_->shutdowns, 1);
  EXPECT_EQ(rt->thread_snapshot().host_binding, (HostBinding{"codex", std::string("p2")}));
  // The session is carried over because the agent is still "codex". After the change to "gemini"
  // below the same field is empty.
  EXPECT_EQ(rt->status().session_id, "s1");

  // The bound agent and profile again: nothing happens.
  const auto events_before = log_events().size();
  ASSERT_TRUE(runtime_.block_on(rt->switch_profile("codex", std::string("p2"))).has_value());
  EXPECT_EQ(log_events().size(), events_before);
  // This call may change the profile but not the agent. The refusal leaves no trace: the log ends
  // with two "host_changed" lines, one for "p2" and one for the later `switch_agent`.
  auto refused = runtime_.block_on(rt->switch_profile("gemini", std::nullopt));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().code, acp::kInvalidParams);
  EXPECT_EQ(refused.error().text, "profile switch cannot change agent");

  ASSERT_TRUE(runtime_.block_on(rt->switch_agent("gemini", std::nullopt)).has_value());
  EXPECT_EQ(rt->thread_snapshot().host_binding, (HostBinding{"gemini", std::nullopt}));
  EXPECT_EQ(rt->status().session_id, std::nullopt);
  EXPECT_EQ(log_events(),
            (std::vector<std::string>{"first_user_prompt_set", "agent_session_observed",
                                      "host_changed", "host_changed"}));
}

TEST_F(ThreadRuntimeTest, EnsureHostReusesALiveHostUnlessAWebOrTuiRouteNeedsTheReplay) {
  auto rt = start(thread_with_agents());
  log::CaptureSink logs;
  struct Step {
    std::string channel;
    bool suppress_replay;
    EnsureHostReply reply;
    std::size_t starts;  // hosts started so far
  };
  // The steps run on one runtime and build on each other, so their order matters. In the expected
  // reply the second value is true when the session is replayed, the third when it was newly
  // created. A web route with replay suppressed reuses the host, while tui and web without it each
  // force a restart: 1, 1, 1, 2, 3 starts.
  const Step steps[] = {
      {"telegram", false, {"s1", false, true}, 1},  // cold start, new session
      {"telegram", false, {"s1", false, false}, 1}, {"web", true, {"s1", false, false}, 1},
      {"tui", false, {"s1", true, false}, 2},  // restarted to replay the session
      {"web", false, {"s1", true, false}, 3},
  };
  for (const auto& step : steps) {
    auto before = rt->activity_summary().prompt_count;
    auto reply = runtime_.block_on(
        rt->ensure_host(route(step.channel), handler_, std::nullopt, step.suppress_replay));
    ASSERT_TRUE(reply.has_value()) << reply.error().text;
    EXPECT_EQ(*reply, step.reply) << step.channel;
    EXPECT_EQ(host_->starts.size(), step.starts) << step.channel;
    // The touch and the start itself.
    EXPECT_EQ(rt->activity_summary().prompt_count, before + 2) << step.channel;
  }
  EXPECT_EQ(host_->starts[0].restore.kind, Restore::None);
  // A replay needs the stored transcript, so the restart asks for Load. A restart without replay
  // uses ResumeOrLoad, as other tests here show.
  EXPECT_EQ(host_->starts[1].restore.kind, Restore::Load);
  EXPECT_EQ(host_->starts[1].restore.session_id, "s1");
  // The environment names the route that asked for each start.
  EXPECT_EQ(host_->starts[0].route.channel_kind, "telegram");
  EXPECT_EQ(host_->starts[2].route.channel_kind, "web");
  EXPECT_EQ(host_->starts[2].thread_id, "wt_1");
  EXPECT_EQ(host_->starts[2].workspace_id, "ws_1");
  // Three starts but a single new session: the second and third host loaded "s1". Each of them
  // replaced a live host, which gives the two shutdowns.
  EXPECT_EQ(host_->new_sessions, 1);
  EXPECT_EQ(host_->shutdowns, 2);
  EXPECT_EQ(
      messages(logs, log::Level::Info),
      (std::vector<std::string>(2, "restarting live ACP host to replay the session transcript")));
  // `field` looks at the first matching record, so this covers the restart for the tui step.
  EXPECT_EQ(field(logs, "restarting live ACP host to replay the session transcript", "agent_id"),
            "codex");
  // Loading a session that is already recorded does not log it again.
  EXPECT_EQ(log_events(), std::vector<std::string>{"agent_session_observed"});
}

TEST_F(ThreadRuntimeTest, EnsureHostWaitsForTheRunningPrompt) {
  auto rt = start(thread_with_agents());
  auto running = prompt(rt, "work");
  ASSERT_TRUE(host_->wait([](auto& s) { return s.prompts.size() == 1; }));
  auto ensure = runtime_.spawn(rt->ensure_host(route("web"), handler_, std::nullopt, false));
  // An empty result means the 100 ms ran out with the call still pending. Giving up the wait does
  // not end the task: the same handle is joined again below and delivers the reply.
  EXPECT_FALSE(runtime_.block_on(rt::with_timeout(100ms, ensure.join())).has_value());
  // Served at once, it would have restarted the host under the running prompt.
  EXPECT_EQ(host_->starts.size(), 1u);
  EXPECT_EQ(host_->shutdowns, 0);

  host_->finish(0, end_turn());
  EXPECT_TRUE(join(running).has_value());
  auto reply = join(ensure);
  ASSERT_TRUE(reply.has_value()) << reply.error().text;
  // Once the prompt is over, the web route gets its replay of "s1" from a second host.
  EXPECT_EQ(*reply, (EnsureHostReply{"s1", true, false}));
  EXPECT_EQ(host_->starts.size(), 2u);
}

TEST_F(ThreadRuntimeTest, DeadHostIsReplacedAndASessionThatFailsToLoadIsCreatedAnew) {
  auto rt = start(thread_with_agents());
  auto first = prompt(rt, "one");
  ASSERT_TRUE(host_->wait([](auto& s) { return s.prompts.size() == 1; }));
  host_->finish(0, end_turn());
  EXPECT_TRUE(join(first).has_value());

  // The agent process exits; its stored session cannot be loaded by the next one.
  host_->lives.at(0)->store(false);
  // Makes the next host refuse to load "s1", so the runtime has to fall back to a new session,
  // "s2".
  host_->fail_load = true;
  log::CaptureSink logs;
  auto second = prompt(rt, "two");
  ASSERT_TRUE(host_->wait([](auto& s) { return s.prompts.size() == 2; }));
  host_->finish(1, end_turn());
  EXPECT_TRUE(join(second).has_value());

  EXPECT_EQ(messages(logs, log::Level::Info),
            std::vector<std::string>{"replacing stopped ACP host generation"});
  EXPECT_EQ(field(logs, "replacing stopped ACP host generation", "thread_id"), "wt_1");
  // The dead host is still shut down once before it is replaced.
  EXPECT_EQ(host_->shutdowns, 1);
  ASSERT_EQ(host_->starts.size(), 2u);
  EXPECT_EQ(host_->starts[1].restore.kind, Restore::ResumeOrLoad);
  EXPECT_EQ(host_->starts[1].restore.session_id, "s1");
  EXPECT_EQ(host_->prompt_sessions, (std::vector<std::string>{"s1", "s2"}));
  EXPECT_EQ(rt->status().session_id, "s2");
  // The new session is a different one, so it is logged as observed again. The first prompt is
  // already set and is not logged a second time.
  EXPECT_EQ(log_events(),
            (std::vector<std::string>{"first_user_prompt_set", "agent_session_observed",
                                      "agent_session_observed"}));
}

TEST_F(ThreadRuntimeTest, CancelledTurnsEndWithinTheirGraces) {
  const char* forced = "ACP prompt did not finish after cancel; forcing agent shutdown";
  const char* pending = "ACP prompt remained pending after agent shutdown";
  struct Case {
    std::string name;
    bool ignore_cancel;
    bool shutdown_ends_prompts;
    PromptOutcome outcome;
    std::vector<std::string> warnings;
    int shutdowns;
  };
  // With both graces at 50 ms, an agent that honours the cancel ends the prompt by itself without
  // a warning. One that ignores it is shut down after the first grace, and the resulting
  // connection error is passed to the caller. If even the shutdown does not end the prompt, the
  // runtime stops waiting after the second grace and answers "cancelled" itself.
  const Case cases[] = {
      {"honoured", false, false, Json{{"stopReason", "cancelled"}}, {}, 0},
      {"ignored",
       true,
       true,
       std::unexpected(AcpError::internal("connection closed")),
       {forced},
       1},
      {"hanging", true, false, Json{{"stopReason", "cancelled"}}, {forced, pending}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Fresh recorders give each case counters that start at zero. They have to be set before
    // `start`, which copies the `host_` pointer into the factory.
    host_ = std::make_shared<FakeHost::Shared>();
    handler_ = std::make_shared<FinishRecorder>();
    host_->ignore_cancel = c.ignore_cancel;
    host_->shutdown_ends_prompts = c.shutdown_ends_prompts;
    auto rt = start(thread_with_agents(), {}, RuntimeOptions{{50ms, 50ms}});
    log::CaptureSink logs;
    auto running = prompt(rt, "work");
    ASSERT_TRUE(host_->wait([](auto& s) { return s.prompts.size() == 1; }));
    EXPECT_TRUE(runtime_.block_on(rt->cancel()).has_value());
    EXPECT_EQ(join(running), c.outcome);
    EXPECT_EQ(messages(logs, log::Level::Warn), c.warnings);
    if (!c.warnings.empty()) {
      // The grace is logged in seconds, so 50 ms reads as 0.05.
      EXPECT_EQ(field(logs, forced, "grace_seconds"), "0.05");
    }
    EXPECT_EQ(host_->cancels, 1);
    EXPECT_EQ(host_->shutdowns, c.shutdowns);
    // Exactly one report per prompt, even on the path where the runtime gives up on a prompt that
    // never ended.
    EXPECT_EQ(handler_->completed(), std::vector<bool>{false});
    EXPECT_FALSE(rt->status().busy);
    // In the honoured case the host is still alive. It is stopped after the shutdown count was
    // checked, so this does not disturb the expected 0.
    runtime_.block_on(rt->stop());
  }
}

TEST_F(ThreadRuntimeTest, AFinishedPromptIsNotCancelledAndReportsCompletedOnce) {
  auto rt = start(thread_with_agents());
  auto running = prompt(rt, "work");
  ASSERT_TRUE(host_->wait([](auto& s) { return s.prompts.size() == 1; }));
  host_->finish(0, end_turn());
  EXPECT_EQ(join(running), PromptOutcome(end_turn()));
  // The turn was taken out of its slot when the prompt ended, so a late cancel finds nothing and
  // no cancel reaches the agent.
  EXPECT_EQ(runtime_.block_on(rt->cancel()).error().code, acp::kMethodNotFound);
  EXPECT_EQ(host_->cancels, 0);
  EXPECT_EQ(handler_->completed(), std::vector<bool>{true});
  EXPECT_FALSE(rt->active_turn()->current().has_value());
}

TEST_F(ThreadRuntimeTest, MalformedContentAndAnswersLeaveTheRuntimeServing) {
  auto rt = start(thread_with_agents());
  // A caller's block whose type is not a text, then agent answers that are no prompt response:
  // each prompt ends, reports "not completed", and the next one is still served.
  Json odd_block = Json::array({Json{{"type", 5}, {"text", "hi"}}});
  auto first =
      runtime_.spawn(rt->send_prompt(route("telegram"), std::nullopt, odd_block, handler_));
  ASSERT_TRUE(host_->wait([](auto& s) { return s.prompts.size() == 1; }));
  // A null answer is handed to the caller unchanged. It has no stop reason to read, so the prompt
  // counts as not completed.
  host_->finish(0, Json());
  EXPECT_EQ(join(first), PromptOutcome(Json()));
  const std::vector<Json> answers = {Json::array(), Json{{"stopReason", 1}}, Json("end_turn")};
  for (std::size_t i = 0; i < answers.size(); ++i) {
    auto next = prompt(rt, "again");
    // Prompt 0 was the odd block, so answer `i` belongs to prompt `i + 1`, and the list must hold
    // `i + 2` entries first. For the first answer that is prompt 1 and two entries.
    ASSERT_TRUE(host_->wait([&](auto& s) { return s.prompts.size() == i + 2; }));
    host_->finish(i + 1, answers[i]);
    EXPECT_EQ(join(next), PromptOutcome(answers[i]));
  }
  // One odd block plus three malformed answers make four reports.
  EXPECT_EQ(handler_->completed(), std::vector<bool>(4, false));
  EXPECT_FALSE(rt->status().busy);
  // The first prompt had no text block, so the first prompt text comes from the second.
  EXPECT_EQ(rt->thread_snapshot().first_user_prompt, "again");
}

TEST_F(ThreadRuntimeTest, ARaisedCallerWatchStartsNoHost) {
  auto rt = start(thread_with_agents());
  auto [cancel, watch] = rt::cancel_flag();
  // Raised before either call is made, so both have to notice it without waiting for a change.
  cancel.send(true);
  auto refused = prompt(rt, "work", watch);
  EXPECT_EQ(join(refused), PromptOutcome(Json{{"stopReason", "cancelled"}}));
  EXPECT_EQ(handler_->completed(), std::vector<bool>{false});
  auto ensured = runtime_.block_on(rt->ensure_host(route("web"), handler_, watch, false));
  ASSERT_TRUE(ensured.has_value());
  // A cancelled ensure is a success with a default reply, so the caller has to look at the reply
  // to see that no session was opened.
  EXPECT_EQ(*ensured, EnsureHostReply{});
  EXPECT_TRUE(host_->starts.empty());
  EXPECT_FALSE(rt->status().busy);
  // Nothing reached the thread's record: not even the first prompt.
  EXPECT_FALSE(rt->thread_snapshot().first_user_prompt.has_value());
}

TEST_F(ThreadRuntimeTest, AWatchRaisedDuringTheStartStopsTheNewHostBeforeItsSession) {
  auto rt = start(thread_with_agents());
  auto [cancel, watch] = rt::cancel_flag();
  // Raises the watch from inside the fake's start, which is after the check that precedes a start.
  // The lambda refers to the local `cancel`, which stays alive because `block_on` returns before
  // the test ends.
  host_->on_start = [&cancel] { cancel.send(true); };
  auto ensured = runtime_.block_on(rt->ensure_host(route("web"), handler_, watch, false));
  ASSERT_TRUE(ensured.has_value());
  EXPECT_EQ(*ensured, EnsureHostReply{});
  // The watch stays raised, so this prompt is turned away before it can start a second host.
  auto refused = prompt(rt, "work", watch);
  EXPECT_EQ(join(refused), PromptOutcome(Json{{"stopReason", "cancelled"}}));
  // One host was started, then stopped without a session; the prompt started none.
  EXPECT_EQ(host_->starts.size(), 1u);
  EXPECT_EQ(host_->shutdowns, 1);
  // The watch is checked again between the host start and the session creation. Without that check
  // a session would be left behind that nobody asked for any longer.
  EXPECT_EQ(host_->new_sessions, 0);
  EXPECT_FALSE(rt->activity_summary().any_host_live);
}

TEST_F(ThreadRuntimeTest, DroppingEveryHandleMidPromptKeepsTheOutcome) {
  auto rt = start(thread_with_agents());
  auto running = prompt(rt, "work");
  ASSERT_TRUE(host_->wait([](auto& s) { return s.prompts.size() == 1; }));
  // Drops the test's handle while the prompt is open. The work in progress must keep what it needs
  // alive until the outcome is delivered.
  rt.reset();
  host_->finish(0, end_turn());
  EXPECT_EQ(join(running), PromptOutcome(end_turn()));
  EXPECT_EQ(handler_->completed(), std::vector<bool>{true});
  // Then the owner ends and lets its host go without an explicit shutdown.
  EXPECT_TRUE(host_->wait([](auto& s) { return s.destroyed == 1; }));
  EXPECT_EQ(host_->shutdowns, 0);
}

// An owner that ends while it serves a command drops that command's reply; afterwards no command
// reaches it. Both come back as "thread runtime stopped"; stop and idle releases just return.
TEST_F(ThreadRuntimeTest, CallsOfARuntimeWhoseOwnerIsGoneFailWithThreadRuntimeStopped) {
  auto rt = start(thread_with_agents());
  auto [open_gate, gate] = rt::oneshot<std::monostate>();
  // The fake's start waits on this gate. The test never sends on `open_gate`, so the owner stays
  // inside the start until its runtime is stopped.
  host_->start_gate = std::make_shared<rt::OneshotReceiver<std::monostate>>(std::move(gate));
  // The caller needs a runtime of its own: on `runtime_` its task would be ended together with the
  // owner and could not report the dropped reply.
  rt::Runtime caller;
  auto starting = caller.spawn(rt->ensure_host(route("web"), handler_, std::nullopt, false));
  // Once the start is recorded, the command is being served and is no longer waiting in the queue.
  // That is the case this part is about.
  ASSERT_TRUE(host_->wait([](auto& s) { return s.starts.size() == 1; }));
  runtime_.stop();  // ends the owner inside the host start
  // Started again because the calls below use `block_on` on it. This does not bring the owner
  // back.
  runtime_.start();

  // An ASSERT returns from the function it stands in, here the lambda, so a failure in one call
  // does not keep the others from being checked.
  auto stopped = [](const auto& result, const std::string& call) {
    ASSERT_FALSE(result.has_value()) << call;
    EXPECT_EQ(result.error().code, acp::kInternalError) << call;
    EXPECT_EQ(result.error().text, "thread runtime stopped") << call;
  };
  auto dropped = caller.block_on(starting.join());
  // The task itself ended normally; the error sits in the inner result.
  ASSERT_TRUE(dropped.has_value());
  stopped(*dropped, "ensure_host while served");

  stopped(runtime_.block_on(
              rt->send_prompt(route("telegram"), std::nullopt, text_prompt("more"), handler_)),
          "send_prompt");
  stopped(runtime_.block_on(rt->ensure_host(route("web"), handler_, std::nullopt, false)),
          "ensure_host");
  stopped(runtime_.block_on(rt->cancel()), "cancel");
  stopped(runtime_.block_on(rt->close_thread(std::string("user closed"))), "close_thread");
  stopped(runtime_.block_on(rt->emit_thread_event(
              ThreadEvent::closed(WorkspaceThreadId("wt_1"), std::string("user closed")))),
          "emit_thread_event");
  runtime_.block_on(rt->stop());
  // The count is current, so the refusal comes from the missing owner and not from new activity.
  EXPECT_FALSE(runtime_.block_on(rt->release_idle_host(rt->activity_summary().prompt_count)));
  // These two return nothing to compare. The point is that they can still be called when nobody is
  // listening.
  rt->cancel_turn();
  rt->touch();
  EXPECT_EQ(host_->starts.size(), 1u);
  // None of the failed calls wrote anything. `emit_thread_event` in particular leaves the "closed"
  // event out of the log.
  EXPECT_TRUE(log_events().empty());

  // The log stays the truth: a status recording still appends its line, though no owner
  // applies it.
  stopped(runtime_.block_on(events::record_thread_event(
              rt, ThreadAgentId("a2"), ThreadAgentStatus::Completed, std::string("s-9"), {}, {})),
          "record_thread_event");
  // The line is appended before the owner is asked to apply it. A caller that gets this error must
  // therefore not assume that nothing was recorded.
  EXPECT_EQ(log_events(), std::vector<std::string>{"thread_agent_status_changed"});
  // The published record stays as it was when the owner ended, so the log is now ahead of it.
  EXPECT_EQ(rt->thread_snapshot().agents.at(ThreadAgentId("a2")).status, ThreadAgentStatus::Ready);
}

TEST(ActiveTurnSlot, ANewTurnCancelsTheOldOneAndALateReleaseKeepsIt) {
  auto slot = ActiveTurnSlot::create();
  // An empty slot has nothing to cancel and says so with false.
  EXPECT_FALSE(slot->cancel());
  auto first = slot->register_turn(attachment::RouteKey{"web", "i", "one", {}, {}}, {});
  auto first_watch = first.watch();
  EXPECT_FALSE(rt::cancel_ready(first_watch));
  auto second =
      slot->register_turn(attachment::RouteKey{"web", "i", "two", {}, {}}, std::string("t"));
  auto second_watch = second.watch();
  // Registering the second turn raised the first one's watch, so two turns are not left running
  // side by side.
  EXPECT_TRUE(rt::cancel_ready(first_watch));

  // The first turn ends after it was replaced. Its release must not empty the slot, or a cancel
  // could no longer reach the second turn.
  first.release();
  ASSERT_TRUE(slot->current().has_value());
  EXPECT_EQ(slot->current()->route.chat_id, "two");
  EXPECT_EQ(slot->current()->text, "t");
  EXPECT_FALSE(rt::cancel_ready(second_watch));
  EXPECT_TRUE(slot->cancel());
  EXPECT_TRUE(rt::cancel_ready(second_watch));
  // Released by the turn that holds the slot, so this time the slot becomes empty. Having been
  // cancelled does not empty it before that.
  second.release();
  EXPECT_FALSE(slot->current().has_value());
}

TEST(ThreadRuntimeSessionPlan, ChoosesHowAHostResumes) {
  ThreadRecord thread;
  thread.host_binding = {"codex", "p1"};
  // Sessions are grouped by agent and profile. The newest of all is "other-agent" at second 9, and
  // it must never be chosen for "codex", because a session belongs to the agent that made it.
  thread.agent_sessions[{"codex", "p1"}] = {{"codex", "p1", "old", "2026-01-01T00:00:01.000Z"},
                                            {"codex", "p1", "last", "2026-01-01T00:00:03.000Z"}};
  thread.agent_sessions[{"codex", "p2"}] = {
      {"codex", "p2", "older-profile", "2026-01-01T00:00:02.000Z"}};
  thread.agent_sessions[{"claude", "p1"}] = {
      {"claude", "p1", "other-agent", "2026-01-01T00:00:09.000Z"}};
  // Switched to another profile of the same agent: the agent's latest session still counts.
  ThreadRecord switched = thread;
  // Profile "p3" has no sessions, so the other codex profiles are searched: "last" at second 3
  // beats "older-profile" at second 2.
  switched.host_binding = {"codex", "p3"};
  // A later session under another profile wins over the own binding's.
  ThreadRecord newer_elsewhere = thread;
  // Second 5 beats the binding's own "last" at second 3, so the agent's newest session counts and
  // not the profile's.
  newer_elsewhere.agent_sessions[{"codex", "p2"}].push_back(
      {"codex", "p2", "newer-profile", "2026-01-01T00:00:05.000Z"});
  ThreadRecord fresh;
  fresh.host_binding = {"codex", "p2x"};
  // The sole session has the same profile but another agent. A matching profile alone is not
  // enough, so the plan is a new session.
  fresh.agent_sessions[{"claude", "p2x"}] = {{"claude", "p2x", "c", "2026-01-01T00:00:01.000Z"}};
  ThreadRecord gemini = thread;
  // Only the agent changes and the codex and claude sessions stay in the copy, so this record also
  // checks that "g" is picked over claude's later one.
  gemini.host_binding.agent_id = "gemini";
  gemini.agent_sessions[{"gemini", "p1"}] = {{"gemini", "p1", "g", "2026-01-01T00:00:04.000Z"}};

  using K = SessionResumePlan::Kind;
  struct Case {
    std::string_view channel;
    std::optional<std::string> explicit_id;
    const ThreadRecord* record;
    bool suppress;
    SessionResumePlan plan;
    Restore restore;
  };
  // An explicit id is taken even when the record has no session for the agent. Replay is chosen
  // for the exact names "web" and "tui"; "Web" is treated like any other channel, so case matters.
  // Suppressing the replay turns it into a plain resume, and gemini gets a plan kind of its own
  // even on the web route.
  const Case cases[] = {
      {"web", {}, &fresh, false, {K::New, ""}, Restore::None},
      {"web", std::string("x"), &fresh, false, {K::ResumeWithReplay, "x"}, Restore::Load},
      {"tui", {}, &thread, false, {K::ResumeWithReplay, "last"}, Restore::Load},
      {"tui", {}, &thread, true, {K::Resume, "last"}, Restore::ResumeOrLoad},
      {"Web", {}, &thread, false, {K::Resume, "last"}, Restore::ResumeOrLoad},
      {"telegram", {}, &thread, false, {K::Resume, "last"}, Restore::ResumeOrLoad},
      {"telegram", {}, &switched, false, {K::Resume, "last"}, Restore::ResumeOrLoad},
      {"telegram",
       {},
       &newer_elsewhere,
       false,
       {K::Resume, "newer-profile"},
       Restore::ResumeOrLoad},
      {"web", {}, &gemini, false, {K::ResumeGemini, "g"}, Restore::ResumeOrLoad},
  };
  for (const auto& c : cases) {
    auto plan = plan_session_resume(c.channel, c.explicit_id, *c.record, c.suppress);
    EXPECT_EQ(plan, c.plan) << c.channel;
    // The second step maps the plan to what the host is asked for: New becomes None,
    // ResumeWithReplay becomes Load, and both Resume and ResumeGemini become ResumeOrLoad. The
    // session id is carried over unchanged.
    auto restore = to_session_restore(plan);
    EXPECT_EQ(restore.kind, c.restore) << c.channel;
    EXPECT_EQ(restore.session_id, c.plan.session_id) << c.channel;
  }
}

}  // namespace
}  // namespace qb::workspace::threads::runtime
