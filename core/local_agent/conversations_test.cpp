#include "core/local_agent/conversations.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <map>

#include "core/acp/connection.h"
#include "core/log/log.h"
#include "core/process/registry.h"
#include "core/rt/runtime.h"
#include "core/testing/eventually.h"

namespace qb::local_agent::conversations {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using agents::runtime::AgentConnection;
using process::supervisor::ProcessSupervisor;

// An agent connection with no agent behind it: its transport is a socket pair that is closed at
// once. `process_id` is what the spawn would have registered.
asio::awaitable<std::shared_ptr<AgentConnection>> unattached_agent(
    std::string id, std::optional<std::uint64_t> process_id) {
  auto ex = co_await asio::this_coro::executor;
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
    throw std::runtime_error("socketpair failed");
  std::optional<acp::ClientHandle> handle;
  {
    acp::Connection connection(ex, id, process::Pipe(ex, fds[0]), process::Pipe(ex, fds[1]), {});
    handle = connection.handle();
  }
  auto agent = std::make_shared<AgentConnection>(id, json::Json::object(), std::move(*handle),
                                                 std::make_shared<std::atomic<bool>>(false));
  if (process_id) agent->set_process_id(*process_id);
  co_return agent;
}

// A store on a clock the test sets, whose sweeper has made its first sweep (of the empty store)
// and waits a day for the next; the test sweeps with sweep(). Runtimes are shut down through a
// supervisor of the test's own, which knows no process.
class ConversationSweep : public ::testing::Test {
 protected:
  void SetUp() override {
    StoreOptions options;
    options.now = [this] { return Clock::time_point(Clock::duration(clock_.load())); };
    options.supervisor = supervisor_;
    options.sweep_period = 24h;
    options.after_sweep = [this] { ++sweeps_; };
    store_ = ConversationStore::create(runtime_.executor(), std::move(options));
    ASSERT_TRUE(qb::testing::eventually([this] { return sweeps_.load() == 1; }));
  }
  void TearDown() override {
    store_.reset();
    runtime_.block_on(supervisor_.shutdown());
  }

  Clock::time_point now() const { return store_->now(); }

  struct Spec {
    std::string id;
    std::optional<Clock::duration> idle;  // none: no recorded activity
    bool busy = false;
    std::optional<std::uint64_t> process_id = std::nullopt;
  };

  // Adds a conversation with a runtime and the latest response id "resp-<id>".
  void add(const Spec& spec) {
    auto conversation = store_->make_conversation(spec.id);
    auto agent = runtime_.block_on(unattached_agent(spec.id, spec.process_id));
    agents_[spec.id] = agent;
    conversation->with_state([&](auto& s) {
      if (spec.idle) s.last_activity = now() - *spec.idle;
      s.turn_running = spec.busy;
      s.runtime = AgentRuntime{agent, nullptr};
      s.latest_response_id = "resp-" + spec.id;
    });
    store_->with_maps([&](auto& maps) {
      maps.conversations[spec.id] = conversation;
      maps.response_index["resp-" + spec.id] = spec.id;
    });
    kept_[spec.id] = std::move(conversation);
  }

  void sweep() { runtime_.block_on(conversations::sweep(*store_)); }

  bool in_store(const std::string& id) {
    return store_->with_maps([&](auto& m) { return m.conversations.contains(id); });
  }
  bool indexed(const std::string& id) {
    return store_->with_maps([&](auto& m) { return m.response_index.contains("resp-" + id); });
  }
  bool has_runtime(const std::string& id) {
    return kept_.at(id)->with_state([](auto& s) { return s.runtime.has_value(); });
  }
  // Whether the agent was shut down (shutdown_agent marks it dead).
  bool shut_down(const std::string& id) const { return !agents_.at(id)->alive(); }
  std::size_t store_size() {
    return store_->with_maps([](auto& m) { return m.conversations.size(); });
  }
  // The messages logged by agent shutdowns.
  std::vector<std::string> shutdown_lines() const {
    std::vector<std::string> out;
    for (const auto& r : logs_.records())
      if (r.target == "common::agent::runtime") out.push_back(r.message);
    return out;
  }

  std::atomic<Clock::rep> clock_{Clock::duration(100h).count()};
  std::atomic<int> sweeps_{0};
  log::CaptureSink logs_;
  rt::Runtime runtime_;
  ProcessSupervisor supervisor_ =
      ProcessSupervisor::create(runtime_.executor(), std::make_shared<process::ChildRegistry>(),
                                process::supervisor::SupervisorOptions{.run_tick_task = false});
  std::shared_ptr<ConversationStore> store_;
  std::map<std::string, ConversationPtr> kept_;
  std::map<std::string, std::shared_ptr<AgentConnection>> agents_;
};

TEST_F(ConversationSweep, AnEmptyStoreStaysEmpty) {
  sweep();
  EXPECT_EQ(store_size(), 0u);
  EXPECT_TRUE(store_->with_maps([](auto& m) { return m.response_index.empty(); }));
  EXPECT_TRUE(shutdown_lines().empty());
}

// Idle times count in whole seconds against the sweep's clock reading.
TEST_F(ConversationSweep, IdleTimeDecidesRuntimeAndPlace) {
  struct Case {
    Spec spec;
    bool stays;
    bool keeps_runtime;
  };
  const Case cases[] = {
      {{"recent", 10s}, true, true},
      {{"almost-idle", 300s - 1ms}, true, true},
      {{"idle", 300s}, true, false},
      {{"long-idle", 7199s}, true, false},
      {{"stale", 7200s}, false, false},
      {{"ancient", 48h}, false, false},
      {{"never-active", std::nullopt}, true, true},
      {{"later-than-sweep", -5min}, true, true},
      {{"busy-for-hours", 3h, true}, true, true},
      {{"busy-idle", 10min, true}, true, true},
  };
  for (const auto& c : cases) add(c.spec);
  sweep();
  for (const auto& c : cases) {
    const auto& id = c.spec.id;
    EXPECT_EQ(in_store(id), c.stays) << id;
    EXPECT_EQ(indexed(id), c.stays) << id;
    EXPECT_EQ(has_runtime(id), c.keeps_runtime) << id;
    EXPECT_EQ(shut_down(id), !c.keeps_runtime) << id;
  }
}

TEST_F(ConversationSweep, BeyondTheNewest32TheOldestIsEvicted) {
  for (int i = 0; i < 33; ++i) add({"c" + std::to_string(i), std::chrono::seconds(59 - i)});
  sweep();
  EXPECT_FALSE(in_store("c0"));
  EXPECT_FALSE(indexed("c0"));
  EXPECT_TRUE(shut_down("c0"));
  for (int i = 1; i < 33; ++i) {
    const auto id = "c" + std::to_string(i);
    EXPECT_TRUE(in_store(id) && indexed(id) && has_runtime(id)) << id;
  }
  EXPECT_EQ(store_size(), 32u);
}

TEST_F(ConversationSweep, ABusyOldestConversationIsNotReplacedForCapacity) {
  add({"busy-oldest", 59s, true});
  for (int i = 1; i < 33; ++i) add({"c" + std::to_string(i), std::chrono::seconds(59 - i)});
  sweep();
  EXPECT_EQ(store_size(), 33u);
  EXPECT_TRUE(has_runtime("busy-oldest"));
}

// A conversation without recorded activity counts as active at the sweep.
TEST_F(ConversationSweep, ConversationsWithoutActivityAreEvictedLast) {
  add({"never-a", std::nullopt});
  add({"never-b", std::nullopt});
  for (int i = 0; i < 32; ++i) add({"c" + std::to_string(i), std::chrono::seconds(59 - i)});
  sweep();
  EXPECT_FALSE(in_store("c0"));
  EXPECT_FALSE(in_store("c1"));
  EXPECT_TRUE(in_store("never-a") && in_store("never-b"));
}

TEST_F(ConversationSweep, EvictionLeavesOtherResponseEntriesAlone) {
  add({"stale", 3h});
  add({"fresh", 1s});
  store_->with_maps([](auto& m) { m.response_index["unrelated"] = "gone-earlier"; });
  kept_.at("stale")->with_state([](auto& s) { s.latest_response_id.reset(); });
  sweep();
  EXPECT_FALSE(in_store("stale"));
  EXPECT_TRUE(store_->with_maps([](auto& m) {
    return m.response_index.size() == 3 && m.response_index.contains("unrelated");
  }));
}

TEST_F(ConversationSweep, ATurnStartedAfterTheClassificationKeepsTheRuntime) {
  add({"started", 10min});
  add({"started-and-ended", 10min});
  auto found = classify(*store_);
  ASSERT_EQ(found.idle.size(), 2u);
  kept_.at("started")->with_state([](auto& s) { s.turn_running = true; });
  kept_.at("started-and-ended")->with_state([this](auto& s) {
    s.turn_running = false;  // started and ended again: activity is recent now
    s.last_activity = now();
  });
  runtime_.block_on(shut_down_runtimes(std::move(found), supervisor_));
  EXPECT_TRUE(has_runtime("started"));
  EXPECT_FALSE(has_runtime("started-and-ended"));
}

TEST_F(ConversationSweep, AnIdleRuntimeIsShutDownOnce) {
  add({"idle", 10min});
  sweep();
  sweep();
  clock_ += Clock::duration(30min).count();
  sweep();
  EXPECT_TRUE(in_store("idle"));
  EXPECT_EQ(shutdown_lines(), std::vector<std::string>{"[idle-agent] shutdown signaled"});
}

// A stop the supervisor refuses is logged, and the sweep goes on with the next conversation.
TEST_F(ConversationSweep, AFailedStopIsLoggedAndTheSweepGoesOn) {
  add({"first", 3h, false, 77});
  add({"second", 10min});
  sweep();
  EXPECT_EQ(shutdown_lines(),
            (std::vector<std::string>{
                // idle conversations first, then the evicted ones
                "[second-agent] shutdown signaled",
                "[first-agent] shutdown signaled",
                "[first-agent] supervisor force_stop failed: process #77 is not registered",
            }));
  EXPECT_TRUE(shut_down("first") && shut_down("second"));
}

TEST(ConversationSweepTimes, IdleSecondsDropTheFraction) {
  const Clock::time_point t0{Clock::duration(10h)};
  const std::pair<Clock::duration, std::chrono::seconds> cases[] = {
      {0s, 0s}, {999ms, 0s}, {300s - 1ns, 299s}, {300s, 300s}, {-1s, 0s}, {7200s + 999ms, 7200s},
  };
  for (const auto& [ago, seconds] : cases)
    EXPECT_EQ(idle_seconds(t0, t0 - ago), seconds) << ago.count();
}

// A late tick is taken at once and the next one is due a full period after it.
TEST(ConversationSweepTimes, MissedSweepsAreNotMadeUp) {
  const Clock::time_point t0{Clock::duration(10h)};
  EXPECT_EQ(next_sweep_due(t0, t0, 60s), t0 + 60s);
  EXPECT_EQ(next_sweep_due(t0 + 60s, t0 + 130s, 60s), t0 + 190s);
  EXPECT_EQ(next_sweep_due(t0 + 60s, t0 + 59s, 60s), t0 + 120s);
}

}  // namespace
}  // namespace qb::local_agent::conversations
