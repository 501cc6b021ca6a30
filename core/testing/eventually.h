#pragma once

// Waiting, with a deadline, for something another thread or process makes true.

#include <chrono>
#include <functional>

namespace qb::testing {

// Checks `condition` until it holds or `limit` has passed (checking once more at the end).
// Returns whether it held.
bool eventually(const std::function<bool()>& condition,
                std::chrono::milliseconds limit = std::chrono::seconds(10));

}  // namespace qb::testing
