// Test label: concurrent

#include "core/rt/blocking.h"

#include "core/rt/runtime.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

namespace qb::rt {
namespace {

using boost::asio::awaitable;

// Checks offloaded work end to end: where the function runs, where the awaiting coroutine resumes,
// and that both a void result and a thrown exception come back through co_await.
TEST(RtBlocking, RunsOnThePoolAndResumesOnTheRuntimeThread) {
  Runtime rt;
  rt.block_on([](Runtime& rt) -> awaitable<void> {
    auto runtime_thread = std::this_thread::get_id();
    auto worker_thread = co_await spawn_blocking([] { return std::this_thread::get_id(); });
    EXPECT_NE(worker_thread, runtime_thread);
    EXPECT_TRUE(rt.in_runtime_thread());

    int side = 0;
    // Capturing side by reference works because this coroutine stays suspended, keeping side
    // alive, until the function has finished.
    co_await spawn_blocking([&side] { side = 5; });
    EXPECT_EQ(side, 5);

    bool threw = false;
    try {
      co_await spawn_blocking([]() -> int { throw std::runtime_error("disk"); });
    } catch (const std::runtime_error& e) {
      threw = std::string(e.what()) == "disk";
    }
    EXPECT_TRUE(threw);
    EXPECT_TRUE(rt.in_runtime_thread());
  }(rt));
}

}  // namespace
}  // namespace qb::rt
