#include "core/workspace/threads/runtime/runtime.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <sstream>

#include "core/rt/runtime.h"
#include "core/rt/task.h"

namespace qb::workspace::threads::runtime {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;
using Restore = agent::runtime::SessionRestore::Kind;

// A host whose prompts run until the test finishes them or the owner cancels them.
class FakeHost : public ThreadHost {
 public:
  struct Shared {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<HostStart> starts;
    std::vector<Json> prompts;  // content of every prompt, in arrival order
    // The reply of every prompt, emptied once it is answered.
    std::vector<std::optional<rt::OneshotSender<std::expected<Json, AcpError>>>> open;
    int shutdowns = 0;

    // Waits until `pred` holds; false after a time-out.
    template <class P>
    bool wait(P pred) {
      std::unique_lock lk(mu);
      return cv.wait_for(lk, 5s, [&] { return pred(*this); });
    }
    void finish(std::size_t index, std::expected<Json, AcpError> outcome) {
      std::lock_guard lk(mu);
      (void)std::move(*open.at(index)).send(std::move(outcome));
      open.at(index).reset();
    }
  };

  explicit FakeHost(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

  boost::asio::awaitable<std::expected<std::string, AcpError>> start(HostStart start) override {
    std::lock_guard lk(shared_->mu);
    std::string id = start.restore.kind == Restore::None
                         ? "s" + std::to_string(shared_->starts.size() + 1)
                         : start.restore.session_id;
    shared_->starts.push_back(std::move(start));
    shared_->cv.notify_all();
    co_return id;
  }
  boost::asio::awaitable<std::expected<Json, AcpError>> prompt(std::string, Json content) override {
    auto [tx, rx] = rt::oneshot<std::expected<Json, AcpError>>();
    {
      std::lock_guard lk(shared_->mu);
      shared_->prompts.push_back(std::move(content));
      shared_->open.push_back(std::move(tx));
      shared_->cv.notify_all();
    }
    auto outcome = co_await rx.recv();
    if (!outcome) co_return std::unexpected(AcpError::internal("fake prompt dropped"));
    co_return std::move(*outcome);
  }
  void cancel(const std::string&) override {
    std::lock_guard lk(shared_->mu);
    for (auto& tx : shared_->open) {
      if (tx) (void)std::move(*tx).send(Json{{"stopReason", "cancelled"}});
      tx.reset();
    }
  }
  boost::asio::awaitable<void> shutdown() override {
    std::lock_guard lk(shared_->mu);
    ++shared_->shutdowns;
    live_ = false;
    shared_->cv.notify_all();
    co_return;
  }
  bool live() const override { return live_; }
  Json initialize_response() const override { return Json{{"protocolVersion", 1}}; }

 private:
  std::shared_ptr<Shared> shared_;
  std::atomic<bool> live_{true};
};

Json text_prompt(const std::string& text) {
  return Json::array({Json{{"type", "text"}, {"text", text}}});
}
Json end_turn() {
  return Json{{"stopReason", "end_turn"}};
}

class ThreadRuntimeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = stdfs::temp_directory_path() /
           ("qb-thread-runtime-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    stdfs::remove_all(dir_);
    stdfs::create_directories(dir_);
    log_ = dir_ / "state" / "workspace-threads.jsonl";
  }
  void TearDown() override {
    runtime_.stop();
    stdfs::remove_all(dir_);
  }

  // A thread with one turn of agents "a1" and "a2".
  static ThreadRecord thread_with_agents() {
    WorkspaceThreadId id("wt_1");
    auto a1 = ThreadAgent::create(ThreadAgentId("a1"), "mat_1", "one", "codex", {}, "b1", "w1", {});
    auto a2 = ThreadAgent::create(ThreadAgentId("a2"), "mat_1", "two", "codex", {}, "b2", "w2", {});
    auto turn = MultiAgentTurn::create("mat_1", MultiAgentTurnMode::Parallel,
                                       {ThreadAgentId("a1"), ThreadAgentId("a2")});
    auto projected = project_events(
        {ThreadEvent::created(id, WorkspaceId("ws_1"), {}, {}, HostBinding{"codex", {}}),
         ThreadEvent::multi_agent_turn_initialized(id, turn, {a1, a2})});
    return projected.value().threads.at(id);
  }

  ThreadRuntimeHandle start(ThreadRecord thread, stdfs::path log = {}) {
    return ThreadRuntime::create(runtime_.executor(), std::move(thread), dir_,
                                 ThreadStore(log.empty() ? log_ : log), std::nullopt,
                                 [shared = host_] { return std::make_shared<FakeHost>(shared); });
  }

  rt::JoinHandle<PromptOutcome> prompt(const ThreadRuntimeHandle& rt, const std::string& text,
                                       std::string channel = "telegram") {
    return runtime_.spawn(
        rt->send_prompt(attachment::RouteKey{std::move(channel), "i", "c", {}, {}}, std::nullopt,
                        text_prompt(text), nullptr));
  }
  template <class T>
  T join(rt::JoinHandle<T>& h) {
    auto r = runtime_.block_on(h.join());
    EXPECT_TRUE(r.has_value());
    return std::move(*r);
  }
  std::vector<std::string> log_events() const {
    std::vector<std::string> kinds;
    std::ifstream in(log_);
    for (std::string line; std::getline(in, line);)
      kinds.push_back(Json::parse(line).at("event").get<std::string>());
    return kinds;
  }

  rt::Runtime runtime_;
  stdfs::path dir_;
  stdfs::path log_;
  std::shared_ptr<FakeHost::Shared> host_ = std::make_shared<FakeHost::Shared>();
};

TEST_F(ThreadRuntimeTest, PromptsRunOneAtATimeInArrivalOrderWhileOtherCommandsAreServed) {
  auto rt = start(thread_with_agents());
  auto first = prompt(rt, "first");
  ASSERT_TRUE(host_->wait([](auto& s) { return s.prompts.size() == 1; }));
  auto second = prompt(rt, "second");
  auto third = prompt(rt, "third");

  // Served at once although a prompt runs, and after the two held-back prompts were queued.
  auto changed = runtime_.block_on(
      rt->record_thread_event(ThreadAgentId("a1"), ThreadAgentStatus::Running, {}, {}, {}));
  ASSERT_TRUE(changed.has_value()) << changed.error().message;
  EXPECT_EQ(host_->wait([](auto& s) { return s.prompts.size() == 1; }), true);

  host_->finish(0, end_turn());
  EXPECT_EQ(join(first), PromptOutcome(end_turn()));
  ASSERT_TRUE(host_->wait([](auto& s) { return s.prompts.size() == 2; }));
  EXPECT_EQ(host_->prompts[1], text_prompt("second"));
  host_->finish(1, std::unexpected(AcpError::internal("boom")));
  EXPECT_EQ(join(second).error().message, "boom");
  ASSERT_TRUE(host_->wait([](auto& s) { return s.prompts.size() == 3; }));
  EXPECT_EQ(host_->prompts[2], text_prompt("third"));
  host_->finish(2, end_turn());
  EXPECT_TRUE(join(third).has_value());

  // One host, one session, observed once; the first prompt named the thread.
  EXPECT_EQ(host_->starts.size(), 1u);
  EXPECT_EQ(log_events(),
            (std::vector<std::string>{"first_user_prompt_set", "agent_session_observed",
                                      "thread_agent_status_changed"}));
}

TEST_F(ThreadRuntimeTest, ReadsAnswerFromPublishedStateWhileAPromptRuns) {
  auto rt = start(thread_with_agents());
  // 300 two-byte characters behind white space: the first 240 name the thread.
  std::string long_text;
  for (int i = 0; i < 300; ++i) long_text += "\xC3\xA9";
  auto running = prompt(rt, " \t" + long_text + "\n");
  ASSERT_TRUE(host_->wait([](auto& s) { return s.prompts.size() == 1; }));

  auto status = rt->status();
  EXPECT_TRUE(status.busy);
  EXPECT_EQ(status.session_id, "s1");
  EXPECT_EQ(status.live_host, (Json{{"protocolVersion", 1}}));
  ASSERT_EQ(status.agents.size(), 2u);
  EXPECT_EQ(status.agents[0].id, ThreadAgentId("a1"));
  EXPECT_EQ(rt->thread_snapshot().first_user_prompt, long_text.substr(0, 480));
  auto before = rt->activity_summary();
  EXPECT_TRUE(before.busy);
  EXPECT_TRUE(before.any_host_live);

  host_->finish(0, std::unexpected(AcpError::internal("agent failed")));
  EXPECT_FALSE(join(running).has_value());
  status = rt->status();
  EXPECT_FALSE(status.busy);
  EXPECT_EQ(status.last_error, "agent failed");
  EXPECT_GT(rt->activity_summary().prompt_count, before.prompt_count);
}

TEST_F(ThreadRuntimeTest, CloseCancelsTheRunningPromptAndStopKeepsTheRuntime) {
  auto rt = start(thread_with_agents());
  EXPECT_EQ(runtime_.block_on(rt->cancel()).error().code, acp::kMethodNotFound);

  auto running = prompt(rt, "work");
  ASSERT_TRUE(host_->wait([](auto& s) { return s.prompts.size() == 1; }));
  // This reason leaves the thread open.
  auto closed = runtime_.block_on(rt->close_thread(std::string("web idle timeout")));
  ASSERT_TRUE(closed.has_value()) << closed.error().message;
  EXPECT_EQ(join(running), PromptOutcome(Json{{"stopReason", "cancelled"}}));
  EXPECT_EQ(host_->shutdowns, 1);
  EXPECT_EQ(rt->thread_snapshot().status, ThreadStatus::Open);
  EXPECT_EQ(rt->status().session_id, std::nullopt);
  EXPECT_EQ(log_events().back(), "closed");

  // Stop with no host does nothing; a later prompt starts a new host on the observed session.
  runtime_.block_on(rt->stop());
  runtime_.block_on(rt->stop());
  EXPECT_EQ(host_->shutdowns, 1);
  auto again = prompt(rt, "again");
  ASSERT_TRUE(host_->wait([](auto& s) { return s.prompts.size() == 2; }));
  host_->finish(1, end_turn());
  EXPECT_TRUE(join(again).has_value());
  ASSERT_EQ(host_->starts.size(), 2u);
  EXPECT_EQ(host_->starts[1].restore.kind, Restore::Resume);
  EXPECT_EQ(host_->starts[1].restore.session_id, "s1");
  // An idle host is released only when nothing touched the runtime since the count was read.
  auto seen = rt->activity_summary().prompt_count;
  rt->touch();
  EXPECT_FALSE(runtime_.block_on(rt->release_idle_host(seen)));
  EXPECT_EQ(host_->shutdowns, 1);
  EXPECT_TRUE(runtime_.block_on(rt->release_idle_host(rt->activity_summary().prompt_count)));
  EXPECT_EQ(host_->shutdowns, 2);
  EXPECT_FALSE(rt->activity_summary().any_host_live);

  // A real close: no host is started for later prompts.
  ASSERT_TRUE(runtime_.block_on(rt->close_thread(std::string("user closed"))).has_value());
  EXPECT_EQ(rt->thread_snapshot().status, ThreadStatus::Closed);
  auto refused = prompt(rt, "more");
  EXPECT_EQ(join(refused).error().message, "workspace thread is closed");
  EXPECT_EQ(rt->status().last_error, "workspace thread is closed");
  EXPECT_EQ(host_->starts.size(), 2u);
}

TEST_F(ThreadRuntimeTest, StatusChangesAreRefusedForUnknownAgentsAndFailedAppends) {
  auto rt = start(thread_with_agents());
  auto unknown = runtime_.block_on(
      rt->record_thread_event(ThreadAgentId("a9"), ThreadAgentStatus::Error, {}, {}, {}));
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().message, "thread wt_1 has no agent a9");
  EXPECT_FALSE(stdfs::exists(log_.parent_path()));

  auto changed = runtime_.block_on(
      rt->record_thread_event(ThreadAgentId("a2"), ThreadAgentStatus::Error, std::string("s-a2"),
                              std::string("crashed"), Json{{"z", 1}, {"a", 2}}));
  ASSERT_TRUE(changed.has_value()) << changed.error().message;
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
  EXPECT_TRUE(failed.error().message.starts_with(
      "append thread event to " + (dir_ / "blocker" / "threads.jsonl").string() + ": "))
      << failed.error().message;
  EXPECT_EQ(blocked->thread_snapshot().agents.at(ThreadAgentId("a1")).status,
            ThreadAgentStatus::Ready);
}

TEST(ThreadRuntimeSessionPlan, ChoosesHowAHostResumes) {
  ThreadRecord thread;
  thread.host_binding = {"codex", "p1"};
  thread.agent_sessions[{"codex", "p1"}] = {{"codex", "p1", "old", "T1"},
                                            {"codex", "p1", "last", "T2"}};
  thread.agent_sessions[{"codex", "p2"}] = {{"codex", "p2", "other-profile", "T3"}};
  ThreadRecord fresh;
  fresh.host_binding = {"codex", "p2x"};
  ThreadRecord gemini = thread;
  gemini.host_binding.agent_id = "gemini";
  gemini.agent_sessions[{"gemini", "p1"}] = {{"gemini", "p1", "g", "T4"}};

  using K = SessionResumePlan::Kind;
  struct Case {
    std::string_view channel;
    std::optional<std::string> explicit_id;
    const ThreadRecord* record;
    bool suppress;
    SessionResumePlan plan;
    Restore restore;
  };
  const Case cases[] = {
      {"web", {}, &fresh, false, {K::New, ""}, Restore::None},
      {"web", std::string("x"), &fresh, false, {K::ResumeWithReplay, "x"}, Restore::Load},
      {"tui", {}, &thread, false, {K::ResumeWithReplay, "last"}, Restore::Load},
      {"tui", {}, &thread, true, {K::Resume, "last"}, Restore::Resume},
      {"Web", {}, &thread, false, {K::Resume, "last"}, Restore::Resume},
      {"telegram", {}, &thread, false, {K::Resume, "last"}, Restore::Resume},
      {"web", {}, &gemini, false, {K::ResumeGemini, "g"}, Restore::ResumeOrLoad},
  };
  for (const auto& c : cases) {
    auto plan = plan_session_resume(c.channel, c.explicit_id, *c.record, c.suppress);
    EXPECT_EQ(plan, c.plan) << c.channel;
    auto restore = to_session_restore(plan);
    EXPECT_EQ(restore.kind, c.restore) << c.channel;
    EXPECT_EQ(restore.session_id, c.plan.session_id) << c.channel;
  }
}

}  // namespace
}  // namespace qb::workspace::threads::runtime
