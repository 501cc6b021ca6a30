// Test label: concurrent

// The sweeper as a task of the runtime: it sweeps on its own, while request handlers on other
// threads change conversations, and it ends with its runtime or its store.

#include <gtest/gtest.h>

#include <atomic>
#include <memory>

#include "core/local_agent/conversations.h"
#include "core/rt/runtime.h"
#include "core/testing/eventually.h"

namespace qb::local_agent::conversations {
namespace {

using namespace std::chrono_literals;

// A runtime whose process nothing supervises: taking it out is all a shutdown does.
AgentRuntime bare_runtime() {
  return AgentRuntime{nullptr, nullptr};
}

class Sweeper : public ::testing::Test {
 protected:
  // A store sweeping every 10 ms that counts its sweeps in `sweeps_` (kept alive by the task).
  std::shared_ptr<ConversationStore> start() {
    StoreOptions options;
    options.sweep_period = 10ms;
    options.after_sweep = [count = sweeps_] { ++*count; };
    return ConversationStore::create(runtime_.executor(), std::move(options));
  }

  // Waits until `n` more sweeps have run than now.
  bool sweeps_pass(int n) const {
    const int target = sweeps_->load() + n;
    return qb::testing::eventually([&] { return sweeps_->load() >= target; });
  }

  static ConversationPtr add(ConversationStore& store, const std::string& id, Clock::duration idle,
                             bool busy) {
    auto conversation = store.make_conversation(id);
    conversation->with_state([&](auto& s) {
      s.last_activity = store.now() - idle;
      s.turn_running = busy;
      s.runtime = bare_runtime();
    });
    store.with_maps([&](auto& m) { m.conversations[id] = conversation; });
    return conversation;
  }

  static bool has_runtime(const ConversationPtr& c) {
    return c->with_state([](auto& s) { return s.runtime.has_value(); });
  }

  std::shared_ptr<std::atomic<int>> sweeps_ = std::make_shared<std::atomic<int>>(0);
  rt::Runtime runtime_;
};

TEST_F(Sweeper, SkipsABusyConversationAndStopsWithItsRuntime) {
  auto store = start();
  auto busy = add(*store, "busy", 3h, true);
  auto idle = add(*store, "idle", 10min, false);
  ASSERT_TRUE(qb::testing::eventually([&] { return !has_runtime(idle); }));
  ASSERT_TRUE(sweeps_pass(2));
  EXPECT_TRUE(has_runtime(busy));
  EXPECT_TRUE(store->with_maps([](auto& m) { return m.conversations.size() == 2; }));

  // The turn ends on this thread while the sweeper runs: the next sweeps evict it.
  busy->with_state([](auto& s) { s.turn_running = false; });
  ASSERT_TRUE(qb::testing::eventually(
      [&] { return store->with_maps([](auto& m) { return m.conversations.size() == 1; }); }));
  // The sweep takes the runtime out after it removed the conversation from the map.
  EXPECT_TRUE(qb::testing::eventually([&] { return !has_runtime(busy); }));

  runtime_.stop();
  EXPECT_TRUE(store->sweeper_finished());
}

TEST_F(Sweeper, EndsWhenItsStoreIsDropped) {
  auto store = start();
  ASSERT_TRUE(sweeps_pass(1));
  std::weak_ptr<std::atomic<int>> task_state = sweeps_;
  sweeps_.reset();
  store.reset();
  // The task's frame held the last reference to the sweep counter.
  EXPECT_TRUE(qb::testing::eventually([&] { return task_state.expired(); }));
}

}  // namespace
}  // namespace qb::local_agent::conversations
