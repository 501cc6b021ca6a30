// Test label: concurrent

#include "core/rt/task.h"

#include "core/rt/channel.h"
#include "core/rt/runtime.h"
#include "core/rt/time.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>

namespace qb::rt {
namespace {

using namespace std::chrono_literals;
using boost::asio::awaitable;

awaitable<int> answer() {
  co_return 42;
}

// Suspends once before throwing, so the failure comes from a resumed coroutine.
awaitable<int> fail() {
  co_await sleep_for(0ms);
  throw std::runtime_error("boom");
}

// Says it has started, then waits on a channel that never delivers; records whether it unwound.
awaitable<void> park_forever(Receiver<int>& rx, UnboundedSender<int> started,
                             std::atomic<bool>& unwound) {
  // The destructor runs when the frame's locals unwind, so the flag is also set when cancellation
  // makes recv() throw.
  struct Mark {
    std::atomic<bool>& flag;
    ~Mark() { flag = true; }
  } mark{unwound};
  (void)started.send(1);
  co_await rx.recv();
}

TEST(RtTask, JoinReportsResultFailureAndAbort) {
  Runtime rt;
  auto [tx, rx] = unbounded_channel<int>();
  std::atomic<bool> unwound{false};
  // The lambda's captures stay valid because block_on returns only after the coroutine has ended,
  // within the same full expression.
  rt.block_on([&]() -> awaitable<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    EXPECT_EQ(co_await spawn(ex, answer()).join(), 42);

    auto failed = co_await spawn(ex, fail()).join();
    EXPECT_EQ(failed ? "" : failed.error().message(), "task failed: boom");

    auto [started_tx, started_rx] = unbounded_channel<int>();
    auto parked = spawn(ex, park_forever(rx, started_tx, unwound));
    // Once this arrives the task has had its first turn, so the abort below hits a running task,
    // not one still to start.
    EXPECT_TRUE(co_await with_timeout(10s, started_rx.recv()));
    EXPECT_FALSE(parked.is_finished());
    parked.abort();
    auto aborted = co_await with_timeout(10s, parked.join());
    // Two layers: the outer expected says the join beat the time-out, the inner one holds the
    // task's own result.
    EXPECT_TRUE(aborted && !*aborted && aborted->error().is_aborted());
    EXPECT_EQ((JoinError{JoinError::Kind::Aborted, nullptr}.message()), "task was aborted");
    EXPECT_TRUE(parked.is_finished());
  }());
  EXPECT_TRUE(unwound);
}

TEST(RtTask, ATaskAbortedBeforeItStartsNeverRuns) {
  Runtime rt;
  std::atomic<bool> ran{false};
  auto h = rt.block_on([&]() -> awaitable<JoinHandle<void>> {
    // The flag is passed as an argument, not captured: the temporary lambda is gone before the
    // task gets its first turn.
    auto h = spawn(co_await boost::asio::this_coro::executor,
                   [](std::atomic<bool>& ran) -> awaitable<void> {
                     ran = true;
                     co_return;
                   }(ran));
    h.abort();  // on the runtime thread: the task has not had a turn yet
    co_return h;
  }());
  // The abort flag makes run() throw before it awaits the task, and finish() turns that into
  // Aborted. The result waits in the state that `h` shares.
  auto r = rt.block_on(h.join());
  EXPECT_TRUE(!r && r.error().is_aborted());
  EXPECT_FALSE(ran);
}

TEST(RtRuntime, StopAbortsRunningTasksAndCanStartAgain) {
  Runtime rt;
  auto [tx, rx] = unbounded_channel<int>();
  std::atomic<bool> unwound{false};
  auto [started_tx, started_rx] = unbounded_channel<int>();
  auto parked = rt.spawn(park_forever(rx, started_tx, unwound));
  EXPECT_TRUE(rt.block_on(with_timeout(10s, started_rx.recv())));
  EXPECT_TRUE(rt.running());
  rt.stop();
  EXPECT_FALSE(rt.running());
  // No further waiting is needed: stop() returns after the registry has emptied, well within its 5
  // s grace, or after that grace.
  EXPECT_TRUE(unwound);
  EXPECT_TRUE(parked.is_finished());

  rt.start();
  EXPECT_EQ(rt.block_on(answer()), 42);
  // block_on passes the exception through its promise, so the original type arrives, not a
  // JoinError.
  EXPECT_THROW(rt.block_on(fail()), std::runtime_error);
  EXPECT_TRUE(
      rt.block_on([](Runtime& rt) -> awaitable<bool> { co_return rt.in_runtime_thread(); }(rt)));
  EXPECT_FALSE(rt.in_runtime_thread());
}

}  // namespace
}  // namespace qb::rt
