// Test label: concurrent

#include "core/rt/channel.h"

#include "core/rt/runtime.h"
#include "core/rt/time.h"

#include <gtest/gtest.h>

#include <map>
#include <thread>
#include <vector>

namespace qb::rt {
namespace {

using namespace std::chrono_literals;
using boost::asio::awaitable;

// Exercises the multi-producer, single-consumer channels: send order, closing, failed sends that
// hand their value back, and cancelled waits on both sides. collect() reads until recv() reports
// the end, which in the draining tests takes the last sender's death, so each of them drops its
// own handle first. drain() puts a time limit on that, so a sender left alive fails the test
// instead of hanging it.
template <class T>
awaitable<std::vector<T>> collect(Receiver<T>& rx) {
  std::vector<T> out;
  for (;;) {
    auto v = co_await rx.recv();
    if (!v) co_return out;
    out.push_back(std::move(*v));
  }
}

// Receives everything until the channel closes, failing the test if that takes too long.
template <class T>
awaitable<std::vector<T>> drain(Receiver<T>& rx) {
  auto r = co_await with_timeout(10s, collect(rx));
  if (!r) ADD_FAILURE() << "channel did not close in time";
  // After a timeout the values read so far are gone with the cancelled collect(), so the caller
  // gets an empty vector.
  co_return r.value_or(std::vector<T>{});
}

TEST(RtChannel, DeliversInSendOrderAndClosesOnceEverySenderIsDropped) {
  Runtime rt;
  auto [tx, rx] = unbounded_channel<int>();
  EXPECT_EQ(rx.try_recv().error(), TryError::Empty);
  {
    auto tx2 = tx;
    ASSERT_TRUE(tx.send(1));
    ASSERT_TRUE(tx2.send(2));
    auto tx3 = std::move(tx2);
    ASSERT_TRUE(tx3.send(3));
  }
  EXPECT_EQ(rx.try_recv(), 1);
  { auto last = std::move(tx); }
  EXPECT_EQ(rt.block_on(drain(rx)), (std::vector<int>{2, 3}));
  EXPECT_EQ(rx.try_recv().error(), TryError::Closed);
}

TEST(RtChannel, SendersOnManyThreadsKeepTheirOwnOrder) {
  Runtime rt;
  auto [tx, rx] = unbounded_channel<std::pair<int, int>>();
  constexpr int kThreads = 4, kEach = 2000;
  auto received = std::async(std::launch::async, [&] { return rt.block_on(drain(rx)); });
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // Each thread owns a copy of the sender, so the channel can close only after the last thread
    // has finished.
    threads.emplace_back([t, tx = tx] {
      for (int i = 0; i < kEach; ++i) ASSERT_TRUE(tx.send({t, i}));
    });
  }
  { auto drop = std::move(tx); }
  for (auto& th : threads) th.join();
  auto got = received.get();
  ASSERT_EQ(got.size(), std::size_t{kThreads * kEach});
  std::map<int, int> next;
  // Checks order within each thread only, as threads may interleave freely; a missing map entry
  // starts at 0, the first i sent.
  for (auto [t, i] : got) EXPECT_EQ(i, next[t]++) << "thread " << t;
}

TEST(RtChannel, SendAfterTheReceiverIsGoneReturnsTheValue) {
  auto [tx, rx] = unbounded_channel<std::string>();
  ASSERT_TRUE(tx.send("queued"));
  rx.close();
  EXPECT_TRUE(tx.is_closed());
  auto r = tx.send("late");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().value, "late");
  EXPECT_EQ(rx.try_recv(), "queued");  // closing keeps what was queued
  // tx is still alive here, so Closed comes from close() and the emptied queue, not from the
  // sender count.
  EXPECT_EQ(rx.try_recv().error(), TryError::Closed);

  auto [tx2, rx2] = unbounded_channel<int>();
  { auto gone = std::move(rx2); }
  EXPECT_EQ(tx2.send(7).error().value, 7);
}

TEST(RtChannel, ACancelledReceiveLosesNoValue) {
  Runtime rt;
  auto [tx, rx] = unbounded_channel<int>();
  rt.block_on([&]() -> awaitable<void> {
    auto timed_out = co_await with_timeout(10ms, rx.recv());
    EXPECT_FALSE(timed_out);
    // Sent after the timed-out recv() was abandoned: the value must stay queued for the next
    // recv().
    EXPECT_TRUE(tx.send(5));
    EXPECT_EQ(co_await rx.recv(), 5);
  }());
}

TEST(RtBoundedChannel, SendWaitsForRoomAndKeepsOrder) {
  Runtime consumer_rt;
  Runtime producer_rt;  // producers on another thread than the consumer
  auto [tx, rx] = bounded_channel<int>(2);
  ASSERT_TRUE(tx.try_send(0));
  ASSERT_TRUE(tx.try_send(1));
  auto full = tx.try_send(2);
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().first, TryError::Full);

  std::vector<JoinHandle<void>> producers;
  for (int p = 0; p < 3; ++p) {
    producers.push_back(producer_rt.spawn([](Sender<int> tx, int p) -> awaitable<void> {
      // The value encodes its producer: p = 1 sends 2000 to 2099, so dividing by 1000 gives p + 1
      // and the remainder gives i.
      for (int i = 0; i < 100; ++i) EXPECT_TRUE(co_await tx.send(1000 * (p + 1) + i));
    }(tx, p)));
  }
  { auto drop = std::move(tx); }
  auto got = consumer_rt.block_on(drain(rx));
  // The two values queued up front plus 3 producers with 100 each.
  ASSERT_EQ(got.size(), 302u);
  EXPECT_EQ(got[0], 0);
  EXPECT_EQ(got[1], 1);
  std::map<int, int> next;
  // Starts at 2 to skip the two values queued up front; 2057, for example, must arrive when
  // next[2] is 57.
  for (std::size_t k = 2; k < got.size(); ++k) EXPECT_EQ(got[k] % 1000, next[got[k] / 1000]++);
}

TEST(RtBoundedChannel, AWaitingSendFailsWithItsValueWhenTheReceiverGoes) {
  Runtime rt;
  auto [tx, rx] = bounded_channel<std::string>(1);
  ASSERT_TRUE(tx.try_send("first"));
  // The optional lets the coroutine below destroy the receiver at a chosen moment.
  auto rx_holder = std::make_optional(std::move(rx));
  auto r = rt.block_on([&]() -> awaitable<std::expected<void, SendError<std::string>>> {
    auto sending = spawn(co_await boost::asio::this_coro::executor, tx.send("second"));
    // A cancelled waiting send drops its value and does not hold up the queue.
    EXPECT_FALSE(co_await with_timeout(10ms, tx.send("dropped")));
    // Destroying the receiver completes the parked send of "second" with an error that carries its
    // value.
    rx_holder.reset();
    auto joined = co_await with_timeout(10s, sending.join());
    co_return **joined;
  }());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().value, "second");
  EXPECT_EQ(r.error().message(), "channel closed");
}

}  // namespace
}  // namespace qb::rt
