// Test label: concurrent

#include "core/rt/oneshot.h"

#include "core/rt/runtime.h"
#include "core/rt/time.h"

#include <gtest/gtest.h>

#include <thread>

namespace qb::rt {
namespace {

using namespace std::chrono_literals;
using boost::asio::awaitable;

TEST(RtOneshot, DeliversAValueSentFromAnotherThread) {
  Runtime rt;
  auto [tx, rx] = oneshot<std::string>();
  auto got = rt.block_on([&]() -> awaitable<std::expected<std::string, SenderDropped>> {
    std::thread sender(
        [tx = std::move(tx)]() mutable { EXPECT_TRUE(std::move(tx).send("reply")); });
    // Passes whichever side runs first: recv() finds the value at once, or parks until send()
    // wakes it and its loop tries again.
    auto r = co_await with_timeout(10s, rx.recv());
    // Join before value(), which may throw after a time-out; destroying a joinable std::thread
    // would terminate the process.
    sender.join();
    co_return r.value();
  }());
  EXPECT_EQ(got, "reply");
}

TEST(RtOneshot, ReceiverReportsSenderDropped) {
  Runtime rt;
  auto [tx, rx] = oneshot<int>();
  auto got = rt.block_on([&]() -> awaitable<std::expected<int, SenderDropped>> {
    // The order of recv() and the sender's drop does not matter, since sender_gone is checked
    // under the lock before parking.
    auto waiting = spawn(co_await boost::asio::this_coro::executor, rx.recv());
    { auto gone = std::move(tx); }
    co_return (co_await waiting.join()).value();
  }());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "sender dropped");
}

TEST(RtOneshot, SendToAGoneReceiverReturnsTheValue) {
  auto [tx, rx] = oneshot<int>();
  EXPECT_FALSE(tx.is_closed());
  { auto gone = std::move(rx); }
  // Ask before send(), which moves the state out of tx.
  EXPECT_TRUE(tx.is_closed());
  auto r = std::move(tx).send(3);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().value, 3);
}

TEST(RtOneshot, TryRecvTellsEmptyFromClosed) {
  auto [tx, rx] = oneshot<int>();
  EXPECT_EQ(rx.try_recv().error(), TryError::Empty);
  ASSERT_TRUE(std::move(tx).send(1));
  EXPECT_EQ(rx.try_recv(), 1);
  // The first try_recv() emptied the slot and sender_gone is set, so this gives Closed, not Empty.
  EXPECT_EQ(rx.try_recv().error(), TryError::Closed);
}

}  // namespace
}  // namespace qb::rt
