// Test label: concurrent

#include "core/workspace/manager/warm_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>

#include "core/log/log.h"
#include "core/testing/fake_acp.h"
#include "core/workspace/manager/manager.h"
#include "core/workspace/manager/manager_test_support.h"

namespace qb::workspace::manager {
namespace {

using namespace std::chrono_literals;
using threads::runtime::RuntimeActivity;
using warm_pool::Clock;

// A fixed time makes the cases repeatable, and it lies far enough from the clock's origin to
// subtract the largest idle time used, 9000 s.
const Clock::time_point kNow = Clock::time_point{} + 100'000s;

// A runtime as the check sees it: its summary, and a release that keeps to the rule of the real
// one (only a live host whose activity count is unchanged is released).
struct FakeRuntime {
  RuntimeActivity activity;
  // Set for the case in which the choice is made from a summary that is out of date by the time of
  // the release.
  bool touched_after_read = false;  // a prompt arrives between the summary and the release
  int releases = 0;

  RuntimeActivity activity_summary() const { return activity; }
  // The caller passes the count it read in the summary. With a late prompt the count goes from 7
  // to 8 first, so the 7 passed in no longer matches and the host is kept.
  boost::asio::awaitable<bool> release_idle_host(std::uint64_t count) {
    if (touched_after_read) ++activity.prompt_count;
    if (!activity.any_host_live || count != activity.prompt_count) co_return false;
    activity.any_host_live = false;
    ++releases;
    co_return true;
  }
};

using Listing =
    std::expected<std::vector<std::pair<WorkspaceThreadId, std::shared_ptr<FakeRuntime>>>,
                  std::string>;

// Lists its runtimes in the order given, or fails as a registry whose owner is gone.
struct FakeRegistry {
  Listing entries;
  // The list is copied but its entries are shared pointers, so the test sees a release on the same
  // runtime objects.
  boost::asio::awaitable<Listing> list() const { co_return entries; }
};

// The defaults describe a live host idle for 1000 s, which is releasable as soon as the limit is
// exceeded. A case spells out only what differs from that.
struct Row {
  std::string id;
  double idle_s = 1000;  // seconds since its last activity; negative: after the check's time
  bool live = true;
  bool busy = false;
  bool subagents = false;
  bool touched_after_read = false;
};

std::map<std::string, std::string> fields_of(const log::Record& r) {
  std::map<std::string, std::string> out;
  for (const auto& f : r.fields) out[f.key] = f.value;
  return out;
}

// Every case runs the whole check with a limit of four and then verifies both effects: which
// runtime was released, and which line was logged.
TEST(WarmPool, ReleasesTheLeastRecentlyUsedIdleHostOnlyWhenOverTheLimit) {
  struct Case {
    const char* what;
    std::vector<Row> rows;
    std::string started;
    std::string released;  // empty: none
    std::string logged;    // the one line logged at the check's target, empty: none
    std::map<std::string, std::string> fields;
  };
  const std::string kEvicted = "evicted least-recently-used warm thread";
  const std::string kExceeds = "warm thread pool temporarily exceeds its soft limit";
  const Case cases[] = {
      {"four live hosts are at the limit",
       {{"a", 5000}, {"b", 5000}, {"c", 5000}, {"d", 5000}},
       "a",
       "",
       "",
       {}},
      {"dead hosts do not count",
       {{"a"}, {"b"}, {"c"}, {"d"}, {"e", 9000, false}, {"f", 9000, false}},
       "a",
       "",
       "",
       {}},
      {"five live, all used within 600 s",
       {{"a", 1}, {"b", 10}, {"c", 100}, {"d", 500}, {"e", 599}},
       "a",
       "",
       kExceeds,
       {{"resident_count", "5"}, {"max_warm_threads", "4"}}},
      {"six live, two idle: the older one goes",
       {{"a", 1}, {"b", 700}, {"c", 10}, {"d", 900}, {"e", 10}, {"f", 10}},
       "a",
       "d",
       kEvicted,
       {{"thread_id", "d"}, {"resident_count", "6"}, {"max_warm_threads", "4"}}},
      {"the started thread is never chosen, even the oldest",
       {{"a", 9000}, {"b", 700}, {"c", 10}, {"d", 10}, {"e", 10}},
       "a",
       "b",
       kEvicted,
       {{"thread_id", "b"}, {"resident_count", "5"}, {"max_warm_threads", "4"}}},
      {"busy or with subagent hosts is never chosen",
       {{"a", 1}, {"b", 9000, true, true}, {"c", 9000, true, false, true}, {"d", 10}, {"e", 10}},
       "a",
       "",
       kExceeds,
       {{"resident_count", "5"}, {"max_warm_threads", "4"}}},
      {"599.9 s idle is not enough",
       {{"a", 1}, {"b", 599.9}, {"c", 10}, {"d", 10}, {"e", 10}},
       "a",
       "",
       kExceeds,
       {{"resident_count", "5"}, {"max_warm_threads", "4"}}},
      {"600 s idle is",
       {{"a", 1}, {"b", 600}, {"c", 10}, {"d", 10}, {"e", 10}},
       "a",
       "b",
       kEvicted,
       {{"thread_id", "b"}, {"resident_count", "5"}, {"max_warm_threads", "4"}}},
      {"a last activity after the check counts as idle 0 s",
       {{"a", 1}, {"b", -5}, {"c", 10}, {"d", 10}, {"e", 10}},
       "a",
       "",
       kExceeds,
       {{"resident_count", "5"}, {"max_warm_threads", "4"}}},
      {"equal last activities: the first listed goes",
       {{"a", 1}, {"c", 800}, {"b", 800}, {"d", 10}, {"e", 10}},
       "a",
       "c",
       kEvicted,
       {{"thread_id", "c"}, {"resident_count", "5"}, {"max_warm_threads", "4"}}},
      {"touched between the summary and the release: kept, nothing logged",
       {{"a", 1}, {"b", 800, true, false, false, true}, {"c", 10}, {"d", 10}, {"e", 10}},
       "a",
       "",
       "",
       {}},
      {"seven live, three idle: only one is released per check",
       {{"a", 1}, {"b", 700}, {"c", 800}, {"d", 900}, {"e", 10}, {"f", 10}, {"g", 10}},
       "a",
       "d",
       kEvicted,
       {{"thread_id", "d"}, {"resident_count", "7"}, {"max_warm_threads", "4"}}},
  };
  for (const auto& c : cases) {
    FakeRegistry registry;
    registry.entries.emplace();
    std::map<std::string, std::shared_ptr<FakeRuntime>> by_id;
    for (const auto& row : c.rows) {
      auto runtime = std::make_shared<FakeRuntime>();
      // Converting to the clock's own duration keeps fractions such as 599.9 s. A negative value
      // puts the last activity after kNow.
      const auto idle =
          std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(row.idle_s));
      // The count of 7 has no special meaning; it is only compared with the count passed to the
      // release.
      runtime->activity = {.last_activity = kNow - idle,
                           .prompt_count = 7,
                           .any_host_live = row.live,
                           .busy = row.busy,
                           .has_subagent_hosts = row.subagents};
      runtime->touched_after_read = row.touched_after_read;
      registry.entries->emplace_back(WorkspaceThreadId(row.id), runtime);
      by_id[row.id] = runtime;
    }
    log::CaptureSink logs;
    rt::Runtime rt;
    rt.block_on(warm_pool::enforce(registry, WorkspaceThreadId(c.started), 4, kNow));
    rt.stop();

    // An empty expected id equals no runtime's id, so in those cases every runtime must show zero
    // releases.
    for (const auto& [id, runtime] : by_id)
      EXPECT_EQ(runtime->releases, id == c.released ? 1 : 0) << c.what << ": " << id;
    std::vector<log::Record> lines;
    for (const auto& r : logs.records())
      if (r.target == warm_pool::kLogTarget) lines.push_back(r);
    if (c.logged.empty()) {
      // The message is evaluated only when the expectation fails, that is, when there is a first
      // line to show.
      EXPECT_TRUE(lines.empty()) << c.what << ": " << lines.front().message;
      continue;
    }
    ASSERT_EQ(lines.size(), 1u) << c.what;
    EXPECT_EQ(lines[0].message, c.logged) << c.what;
    // A release is reported at Info. Staying over the limit because nothing qualifies is only a
    // Debug line.
    EXPECT_EQ(lines[0].level, c.logged == kEvicted ? log::Level::Info : log::Level::Debug);
    EXPECT_EQ(fields_of(lines[0]), c.fields) << c.what;
  }
}

// Both error texts must end the check in the same way, without a log line at its target.
TEST(WarmPool, ARegistryWhoseOwnerIsGoneEndsTheCheckQuietly) {
  for (const char* text :
       {"runtime registry owner must outlive its handle", "runtime registry owner must reply"}) {
    FakeRegistry registry{std::unexpected(std::string(text))};
    log::CaptureSink logs;
    rt::Runtime rt;
    // With a limit of 0 a single live host would already be too many, so the silence comes from
    // the failed listing and not from being under the limit.
    rt.block_on(warm_pool::enforce(registry, WorkspaceThreadId("a"), 0, kNow));
    rt.stop();
    for (const auto& r : logs.records()) EXPECT_NE(r.target, warm_pool::kLogTarget) << r.message;
  }
}

// A host that answers every prompt at once. It offers session/resume or not: a stored session is
// then resumed or loaded, and the conversation goes on in it either way.
class ResumingHost : public threads::runtime::ThreadHost {
 public:
  // Belongs to the fixture and is shared by all its hosts. A released host is replaced by a new
  // object, so the history has to live outside any single host to show what happened across the
  // restart.
  struct Shared {
    bool supports_resume = true;
    std::mutex mu;
    std::vector<std::string> restores;  // "new", "resume <id>" or "load <id>" per start
    std::vector<std::string> prompt_sessions;
    int sessions = 0;
  };
  explicit ResumingHost(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

  boost::asio::awaitable<std::expected<threads::runtime::HostStartOutcome, acp::AcpError>> start(
      threads::runtime::HostStart start) override {
    using Kind = agents::runtime::SessionRestore::Kind;
    // No co_await follows while the lock is held, here or in the other methods. A coroutine
    // suspended with the mutex locked could resume, and unlock it, on another thread.
    std::lock_guard lk(shared_->mu);
    if (start.restore.kind == Kind::None) {
      shared_->restores.push_back("new");
      co_return threads::runtime::HostStarted{};
    }
    // An explicit Resume is followed as it is. ResumeOrLoad depends on the flag: with support the
    // entry reads "resume session-1", without it "load session-1".
    const bool resume = start.restore.kind == Kind::Resume ||
                        (start.restore.kind == Kind::ResumeOrLoad && shared_->supports_resume);
    shared_->restores.push_back((resume ? "resume " : "load ") + start.restore.session_id);
    // Answers with the stored id, so the conversation continues there. The fresh start above
    // leaves the id unset.
    co_return threads::runtime::HostStarted{start.restore.session_id};
  }
  boost::asio::awaitable<std::expected<std::string, acp::AcpError>> new_session(
      std::filesystem::path) override {
    std::lock_guard lk(shared_->mu);
    // The counter is shared, so ids stay distinct across hosts: the first session is session-1,
    // the next session-2.
    co_return "session-" + std::to_string(++shared_->sessions);
  }
  boost::asio::awaitable<threads::runtime::PromptOutcome> prompt(std::string session_id,
                                                                 json::Json) override {
    std::lock_guard lk(shared_->mu);
    shared_->prompt_sessions.push_back(std::move(session_id));
    co_return json::Json{{"stopReason", "end_turn"}};
  }
  void cancel(const std::string&) override {}
  // Nothing sets live_ back to true. A thread whose host was shut down needs a new host from the
  // factory.
  boost::asio::awaitable<void> shutdown() override {
    live_ = false;
    co_return;
  }
  bool live() const override { return live_; }
  json::Json initialize_response() const override { return json::Json{{"protocolVersion", 1}}; }

 private:
  std::shared_ptr<Shared> shared_;
  std::atomic<bool> live_{true};
};

// Runs the pool check through a real manager. The boolean parameter chooses whether the hosts
// offer resume.
class WarmPoolManagerTest : public testing::ManagerTest,
                            public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    TempDataDirTest::SetUp();
    shared_->supports_resume = GetParam();
    ManagerOptions options;
    // Each call makes a new host around the same shared record. The lambda holds its own pointer,
    // so it does not depend on the fixture object.
    options.hosts = [shared = shared_] { return std::make_shared<ResumingHost>(shared); };
    // With a limit of one, two open conversations are enough to go over it.
    options.max_warm_threads = 1;
    // Every runtime has been idle for more than 600 s when the pool is checked.
    options.clock = [] { return Clock::now() + 700s; };
    start_manager(std::move(options));
    std::filesystem::create_directories(root() / "proj");
    workspace_ = run(manager_->register_workspace(root() / "proj")).value();
  }

  // Routes differ only in the chat name, so "one" and "two" lead to separate threads.
  static RouteKey route(const std::string& chat) { return {"wecom", "bot", chat, {}, {}}; }
  ThreadRuntimeHandle open(const std::string& chat) {
    auto opened = run(manager_->create_route_thread(route(chat), workspace_.workspace_id,
                                                    threads::HostBinding{"codex", {}}));
    EXPECT_TRUE(opened.has_value()) << (opened ? "" : opened.error().chained());
    return *opened;
  }
  void prompt(const ThreadRuntimeHandle& runtime, const std::string& chat) {
    auto answered = run(
        runtime->send_prompt(route(chat), std::nullopt, qb::testing::text_prompt("hi"), handler_));
    ASSERT_TRUE(answered.has_value()) << answered.error().message();
  }

  std::shared_ptr<ResumingHost::Shared> shared_ = std::make_shared<ResumingHost::Shared>();
  std::shared_ptr<qb::testing::QuietHandler> handler_ =
      std::make_shared<qb::testing::QuietHandler>();
  Workspace workspace_;
};

// Follows one conversation through release and return: two hosts are brought up, the first is
// released, and a new prompt on its thread must continue in session-1 without opening a third
// session.
TEST_P(WarmPoolManagerTest, ReleasedHostsConversationGoesOnInItsSession) {
  auto first = open("one");
  prompt(first, "one");
  auto second = open("two");
  prompt(second, "two");
  const auto second_id = second->status().thread_id;

  // Two live hosts over a limit of one: the other thread's host is released, not the new one.
  run(manager_->enforce_warm_thread_limit(second_id));
  EXPECT_FALSE(first->activity_summary().any_host_live);
  EXPECT_TRUE(second->activity_summary().any_host_live);
  EXPECT_EQ(first->status().session_id, "session-1");  // the thread keeps its session

  // Its next prompt brings a host up again on the same session.
  prompt(first, "one");
  EXPECT_TRUE(first->activity_summary().any_host_live);
  // Taken only after the last prompt, because the hosts lock the same mutex while they answer;
  // holding it earlier would block them.
  std::lock_guard lk(shared_->mu);
  // Three starts are recorded: two fresh ones, and one restore whose verb depends on the
  // parameter.
  EXPECT_EQ(
      shared_->restores,
      (std::vector<std::string>{"new", "new", GetParam() ? "resume session-1" : "load session-1"}));
  // The third prompt returns to session-1; a lost session would have shown up here as session-3.
  EXPECT_EQ(shared_->prompt_sessions,
            (std::vector<std::string>{"session-1", "session-2", "session-1"}));
}

// Bool() supplies false and true, and the name generator labels them LoadOnly and Resume in the
// test names.
INSTANTIATE_TEST_SUITE_P(AgentsWithAndWithoutResume, WarmPoolManagerTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Resume" : "LoadOnly"; });

}  // namespace
}  // namespace qb::workspace::manager
