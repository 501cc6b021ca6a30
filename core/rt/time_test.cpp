// Test label: concurrent

#include "core/rt/time.h"

#include "core/rt/runtime.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace qb::rt {
namespace {

using namespace std::chrono_literals;
using boost::asio::awaitable;
using Clock = std::chrono::steady_clock;

TEST(RtTime, SleepForWaitsAtLeastTheDuration) {
  Runtime rt;
  // Taken before block_on, so the measured time covers the whole sleep; scheduling can only add to
  // it, hence just a lower bound.
  auto start = Clock::now();
  rt.block_on(sleep_for(20ms));
  EXPECT_GE(Clock::now() - start, 20ms);
}

TEST(RtTime, WithTimeoutGivesTheResultOrCancelsTheOperation) {
  Runtime rt;
  rt.block_on([]() -> awaitable<void> {
    auto quick = co_await with_timeout(10s, []() -> awaitable<int> { co_return 7; }());
    EXPECT_EQ(quick, 7);

    bool cancelled = false;
    auto slow = co_await with_timeout(5ms, [](bool& cancelled) -> awaitable<void> {
      try {
        co_await sleep_for(1h);
      } catch (const boost::system::system_error& e) {
        cancelled = e.code() == boost::asio::error::operation_aborted;
        // The rethrown error ends up as step_error, but with_timeout looks at guard_first before
        // it, so the caller gets TimedOut.
        throw;
      }
    }(cancelled));
    EXPECT_FALSE(slow);
    EXPECT_TRUE(cancelled);  // the operation has unwound by the time with_timeout returns
    EXPECT_EQ(TimedOut{}.message(), "deadline has elapsed");

    bool threw = false;
    try {
      co_await with_timeout(10s, []() -> awaitable<int> {
        throw std::runtime_error("inner");
        // Never reached, but it makes the lambda a coroutine; otherwise the exception would leave
        // the call itself, before with_timeout started.
        co_return 0;
      }());
    } catch (const std::runtime_error& e) {
      threw = std::string(e.what()) == "inner";
    }
    EXPECT_TRUE(threw);
  }());
}

}  // namespace
}  // namespace qb::rt
