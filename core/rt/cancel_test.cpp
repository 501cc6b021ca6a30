// Test label: concurrent

#include "core/rt/cancel.h"

#include "core/rt/runtime.h"
#include "core/rt/task.h"
#include "core/rt/time.h"
#include "core/testing/yield.h"

#include <gtest/gtest.h>
#include <boost/asio/post.hpp>

#include <stdexcept>

namespace qb::rt {
namespace {

using namespace std::chrono_literals;
using boost::asio::awaitable;

using qb::testing::yield;

// Lets the waiter run until it has taken in every change sent so far.
awaitable<void> settle(const CancelReceiver& waiter_flag) {
  auto until_seen = [&]() -> awaitable<void> {
    while (waiter_flag.has_changed()) co_await yield();
  };
  EXPECT_TRUE(co_await rt::with_timeout(10s, until_seen()));
  co_await yield();
}

class RtCancel : public ::testing::Test {
 protected:
  rt::Runtime runtime;
};

TEST_F(RtCancel, WaitCompletesAtOnceForARaisedOrClosedFlag) {
  runtime.block_on([]() -> awaitable<void> {
    auto [raise, flag] = cancel_flag();
    raise.send(true);
    EXPECT_TRUE(co_await rt::with_timeout(10s, wait_cancelled(flag)));

    auto [gone, orphan] = cancel_flag();
    { auto drop = std::move(gone); }
    EXPECT_TRUE(co_await rt::with_timeout(10s, wait_cancelled(orphan)));
  }());
}

TEST_F(RtCancel, WaitKeepsWaitingWhileTheFlagEndsLowered) {
  runtime.block_on([]() -> awaitable<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    auto [raise, flag] = cancel_flag();
    auto waiting = rt::spawn(ex, wait_cancelled(flag));
    co_await settle(flag);

    raise.send(false);  // sent again without being raised: wakes, checks, waits on
    co_await settle(flag);
    EXPECT_FALSE(waiting.is_finished());

    raise.send(true);  // raised and lowered before the waiter gets to run
    raise.send(false);
    co_await settle(flag);
    EXPECT_FALSE(waiting.is_finished());

    std::thread raiser([&raise] { raise.send(true); });  // raised from another thread
    EXPECT_TRUE(co_await rt::with_timeout(10s, waiting.join()));
    raiser.join();
  }());
}

TEST_F(RtCancel, RaceOutcomes) {
  runtime.block_on([]() -> awaitable<void> {
    // No flag: the step runs to its end.
    auto plain = co_await run_cancellable(nullptr, []() -> awaitable<int> { co_return 1; }());
    EXPECT_EQ(plain, 1);

    // A lowered flag: the step's own result.
    auto [raise, flag] = cancel_flag();
    auto done = co_await run_cancellable(&flag, []() -> awaitable<int> {
      co_await rt::sleep_for(1ms);
      co_return 2;
    }());
    EXPECT_EQ(done, 2);

    // Already raised: the step never runs.
    raise.send(true);
    bool ran = false;
    auto before = co_await run_cancellable(&flag, [](bool& ran) -> awaitable<void> {
      ran = true;
      co_return;
    }(ran));
    EXPECT_FALSE(before);
    EXPECT_FALSE(ran);

    // Raised while the step waits: the step is cancelled and has unwound.
    auto [raise2, flag2] = cancel_flag();
    bool unwound = false;
    auto ex = co_await boost::asio::this_coro::executor;
    auto raiser = rt::spawn(ex, [](CancelSender& s) -> awaitable<void> {
      co_await rt::sleep_for(1ms);
      s.send(true);
    }(raise2));
    auto during = co_await run_cancellable(&flag2, [](bool& unwound) -> awaitable<int> {
      struct Mark {
        bool& b;
        ~Mark() { b = true; }
      } mark{unwound};
      co_await rt::sleep_for(1h);
      co_return 3;
    }(unwound));
    EXPECT_FALSE(during);
    EXPECT_TRUE(unwound);
    co_await raiser.join();

    // Raised in the same turn in which the step finishes: cancelled.
    auto [raise3, flag3] = cancel_flag();
    auto same_poll = co_await run_cancellable(&flag3, [](CancelSender& s) -> awaitable<int> {
      s.send(true);
      co_return 4;
    }(raise3));
    EXPECT_FALSE(same_poll);

    // A step that fails on its own rethrows.
    auto [raise4, flag4] = cancel_flag();
    bool threw = false;
    try {
      co_await run_cancellable(&flag4, []() -> awaitable<void> {
        co_await rt::sleep_for(0ms);
        throw std::runtime_error("step failed");
      }());
    } catch (const std::runtime_error&) {
      threw = true;
    }
    EXPECT_TRUE(threw);
  }());
}

}  // namespace
}  // namespace qb::rt
