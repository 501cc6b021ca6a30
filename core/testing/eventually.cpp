/*
 * Polls on the calling thread, with pauses doubling from 1 ms up to 50 ms, measured on the steady
 * clock so that wall-clock changes don't matter.
 */
#include "core/testing/eventually.h"

#include <algorithm>
#include <thread>

namespace qb::testing {

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  auto pause = std::chrono::milliseconds(1);
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds(50));
  }
  // With a limit of zero this is the sole check.
  return condition();
}

}  // namespace qb::testing
