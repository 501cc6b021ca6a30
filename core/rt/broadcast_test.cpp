// Test label: concurrent

#include "core/rt/broadcast.h"

#include "core/rt/runtime.h"
#include "core/rt/time.h"

#include <gtest/gtest.h>

#include <thread>

namespace qb::rt {
namespace {

using namespace std::chrono_literals;
using boost::asio::awaitable;

// Receives until Closed, writing lag reports as "lag:<n>", failing the test if it takes too long.
awaitable<std::vector<std::string>> collect(BroadcastReceiver<int>& rx) {
  // The loop is a coroutine of its own so that one 10 s limit covers the whole collection instead
  // of each recv().
  auto all = [&]() -> awaitable<std::vector<std::string>> {
    std::vector<std::string> out;
    for (;;) {
      auto r = co_await rx.recv();
      if (r) {
        out.push_back(std::to_string(*r));
      } else if (r.error().is_lagged()) {
        // A lag report does not end the loop: recv() has already moved the receiver to the oldest
        // retained value, which the next call returns.
        out.push_back("lag:" + std::to_string(r.error().lagged()));
      } else {
        // recv() waits rather than reporting Empty, so the error left here is Closed.
        co_return out;
      }
    }
  };
  auto r = co_await with_timeout(10s, all());
  if (!r) ADD_FAILURE() << "broadcast did not close in time";
  co_return r.value_or(std::vector<std::string>{});
}

TEST(RtBroadcast, EveryReceiverSeesEveryLaterValue) {
  Runtime rt;
  auto [tx, rx1] = broadcast_channel<int>(8);
  auto rx2 = tx.subscribe();
  EXPECT_EQ(tx.receiver_count(), 2u);
  // The thread takes over the only sender, so the channel closes once the thread is done; without
  // that, collect() would run into its time limit.
  std::thread sender([tx = std::move(tx)]() mutable {
    for (int i = 1; i <= 3; ++i) EXPECT_EQ(tx.send(i), 2u);
  });
  auto got = rt.block_on(
      [&]() -> awaitable<std::pair<std::vector<std::string>, std::vector<std::string>>> {
        // rx2 is read only after rx1 has drained; its three values stay in the ring meanwhile,
        // since the capacity is 8.
        auto a = co_await collect(rx1);
        co_return std::pair{a, co_await collect(rx2)};
      }());
  sender.join();
  EXPECT_EQ(got.first, (std::vector<std::string>{"1", "2", "3"}));
  EXPECT_EQ(got.second, got.first);
}

TEST(RtBroadcast, ALaggingReceiverIsToldHowFarAndGoesOnWithTheOldestRetained) {
  Runtime rt;
  auto [tx, rx] = broadcast_channel<int>(2);
  for (int i = 1; i <= 5; ++i) ASSERT_TRUE(tx.send(i));
  auto late = tx.subscribe();  // sees only what is sent from now on
  ASSERT_TRUE(tx.send(6));
  { auto drop = std::move(tx); }
  // Six sends leave 5 and 6 in the ring, with sequence numbers 4 and 5. rx still stands at 0, so
  // it missed 4 - 0 = 4 values; late subscribed at 5 and starts with the value 6.
  EXPECT_EQ(rt.block_on(collect(rx)), (std::vector<std::string>{"lag:4", "5", "6"}));
  EXPECT_EQ(rt.block_on(collect(late)), (std::vector<std::string>{"6"}));
  EXPECT_EQ((BroadcastError{BroadcastError::Kind::Lagged, 3}.message()), "lagged by 3");
  EXPECT_EQ((BroadcastError{BroadcastError::Kind::Closed, 0}.message()), "channel closed");
}

TEST(RtBroadcast, SendWithoutReceiversFails) {
  auto [tx, rx] = broadcast_channel<int>(4);
  EXPECT_TRUE(rx.try_recv().error().is_empty());
  { auto gone = std::move(rx); }
  auto r = tx.send(9);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().value, 9);
  // A failed send leaves the ring and the sequence number untouched, so a new subscriber finds
  // nothing.
  auto rx2 = tx.subscribe();
  EXPECT_TRUE(rx2.try_recv().error().is_empty());  // the failed value was not kept
}

TEST(RtBroadcast, AWaitingReceiverWakesForAValueFromAnotherThread) {
  Runtime rt;
  auto [tx, rx] = broadcast_channel<int>(4);
  auto got = rt.block_on([&]() -> awaitable<std::expected<int, BroadcastError>> {
    std::thread sender([&tx] { EXPECT_TRUE(tx.send(42)); });
    auto r = co_await with_timeout(10s, rx.recv());
    // Joined before r.value(), which throws after a timeout: unwinding past a joinable std::thread
    // would terminate the program.
    sender.join();
    co_return r.value();
  }());
  EXPECT_EQ(got, 42);
}

}  // namespace
}  // namespace qb::rt
