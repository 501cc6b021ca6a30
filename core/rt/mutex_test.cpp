// Test label: concurrent

#include "core/rt/mutex.h"

#include "core/rt/runtime.h"
#include "core/rt/task.h"
#include "core/rt/time.h"
#include "core/testing/yield.h"

#include <gtest/gtest.h>
#include <boost/asio/post.hpp>

namespace qb::rt {
namespace {

using namespace std::chrono_literals;
using boost::asio::awaitable;

using qb::testing::yield;

TEST(RtMutex, ExcludesAcrossSuspensionsAndRuntimeThreads) {
  Runtime a, b;
  Mutex<std::vector<int>> log;
  auto worker = [](Mutex<std::vector<int>>& log, int id) -> awaitable<void> {
    for (int i = 0; i < 50; ++i) {
      auto g = co_await log.lock();
      g->push_back(id);
      co_await yield();  // hold the lock across a suspension
      g->push_back(id);
    }
  };
  std::vector<JoinHandle<void>> tasks;
  for (int id = 0; id < 4; ++id) tasks.push_back((id % 2 ? a : b).spawn(worker(log, id)));
  a.block_on([&]() -> awaitable<void> {
    for (auto& t : tasks) EXPECT_TRUE(co_await with_timeout(10s, t.join()));
  }());
  auto g = log.try_lock();
  ASSERT_TRUE(g);
  ASSERT_EQ((*g)->size(), 400u);
  for (std::size_t i = 0; i < (*g)->size(); i += 2) EXPECT_EQ((**g)[i], (**g)[i + 1]);
}

TEST(RtMutex, WaitersAreServedInArrivalOrder) {
  Runtime rt;
  Mutex<std::vector<int>> m;
  rt.block_on([&]() -> awaitable<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    auto held = co_await m.lock();
    std::vector<JoinHandle<void>> tasks;
    for (int id = 0; id < 3; ++id) {
      tasks.push_back(spawn(ex, [](Mutex<std::vector<int>>& m, int id) -> awaitable<void> {
        (co_await m.lock())->push_back(id);
      }(m, id)));
      co_await yield();  // let it queue up
    }
    EXPECT_FALSE(m.try_lock());
    held.unlock();
    for (auto& t : tasks) co_await t.join();
    auto g = co_await m.lock();
    EXPECT_EQ(*g, (std::vector<int>{0, 1, 2}));
  }());
}

TEST(RtMutex, AnAbandonedWaiterNeverKeepsTheLock) {
  Runtime rt;
  Mutex<int> m(0);
  rt.block_on([&]() -> awaitable<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    auto held = co_await m.lock();

    // Cancelled while queued: it leaves the queue.
    EXPECT_FALSE(co_await with_timeout(5ms, m.lock()));

    // Cancelled after the lock was passed to it but before it ran: its guard unlocks.
    auto late = spawn(ex, [](Mutex<int>& m) -> awaitable<void> {
      auto g = co_await m.lock();
      *g = 1;
      co_await yield();  // the pending abort lands here
      *g = 2;
    }(m));
    co_await yield();  // `late` is now queued
    late.abort();      // its cancellation is delivered ...
    held.unlock();     // ... after the lock has been handed to it
    auto joined = co_await late.join();
    EXPECT_TRUE(!joined && joined.error().is_aborted());

    auto again = co_await with_timeout(10s, m.lock());
    EXPECT_TRUE(again);
    EXPECT_EQ(again ? **again : -1, 1);
  }());
}

}  // namespace
}  // namespace qb::rt
