// Test label: concurrent

#include "core/rt/watch.h"

#include "core/rt/runtime.h"
#include "core/rt/task.h"
#include "core/rt/time.h"

#include <gtest/gtest.h>

#include <thread>

namespace qb::rt {
namespace {

using namespace std::chrono_literals;
using boost::asio::awaitable;

// The comparison is by version, not by value: a receiver waits until a version it has not seen
// exists, so sending 0 over 0 still has to wake it.
TEST(RtWatch, ChangedWaitsForANewerVersionEvenOfTheSameValue) {
  Runtime rt;
  auto [tx, rx] = watch_channel(0);
  EXPECT_FALSE(rx.has_changed());
  rt.block_on([&]() -> awaitable<void> {
    EXPECT_FALSE(co_await with_timeout(10ms, rx.changed()));  // nothing sent yet
    // This send may land before or after the wait below begins; both orders must give true,
    // because an earlier send still leaves an unseen version.
    std::thread sender([&tx] { tx.send(0); });                // same value, new version
    EXPECT_EQ(co_await with_timeout(10s, rx.changed()), true);
    sender.join();
    EXPECT_EQ(rx.borrow(), 0);
    EXPECT_FALSE(rx.has_changed());
  }());
}

TEST(RtWatch, ReceiversSeeOnlyTheLatestValue) {
  auto [tx, rx] = watch_channel(std::string("a"));
  tx.send("b");
  tx.send("c");
  EXPECT_TRUE(rx.has_changed());
  // This read marks the version as seen, which turns has_changed() false; "b" was overwritten
  // before any read and is never observed.
  EXPECT_EQ(rx.borrow_and_update(), "c");
  EXPECT_FALSE(rx.has_changed());
  auto copy = rx;  // keeps the seen version
  EXPECT_FALSE(copy.has_changed());
  EXPECT_EQ(tx.borrow(), "c");
}

TEST(RtWatch, ClosesWhenEverySenderIsDroppedButFirstReportsAPendingChange) {
  Runtime rt;
  auto [tx, rx] = watch_channel(1);
  auto tx2 = tx;
  tx.send(2);
  { auto drop = std::move(tx); }
  EXPECT_FALSE(rx.is_closed());
  { auto drop = std::move(tx2); }
  EXPECT_TRUE(rx.is_closed());
  rt.block_on([&]() -> awaitable<void> {
    // The unseen 2 outlives both senders, so the first wait gives true although is_closed()
    // already holds; only the next one, with nothing unseen, gives false.
    EXPECT_TRUE(co_await rx.changed());
    EXPECT_EQ(rx.borrow(), 2);
    EXPECT_FALSE(co_await rx.changed());
  }());
}

TEST(RtWatch, OneSendWakesEveryWaitingReceiver) {
  Runtime rt;
  auto [tx, rx] = watch_channel(false);
  EXPECT_EQ(tx.receiver_count(), 1u);
  rt.block_on([&]() -> awaitable<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    std::vector<JoinHandle<bool>> waiters;
    for (int i = 0; i < 3; ++i) {
      // The receiver is a by-value parameter, not a capture: the coroutine frame then owns it,
      // while the lambda object is a temporary that is gone before the task finishes.
      waiters.push_back(spawn(ex, [](WatchReceiver<bool> rx) -> awaitable<bool> {
        co_await rx.changed();
        co_return rx.borrow();
      }(tx.subscribe())));
    }
    EXPECT_TRUE(tx.send(true));
    for (auto& w : waiters) EXPECT_EQ(co_await with_timeout(10s, w.join()), true);
  }());
}

}  // namespace
}  // namespace qb::rt
