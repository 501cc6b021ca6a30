#pragma once

// Blocking work of the launcher and session endpoints (settings.json, profile files, launch
// planning) run off the runtime thread within a time limit.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <expected>
#include <type_traits>
#include <utility>

#include "core/rt/time.h"
#include "server/api/answers.h"

namespace qb::server::api::launcher {

// Disk work of one request that takes longer than this has hung.
inline constexpr auto kBlockingTimeLimit = std::chrono::seconds(20);

// run_blocking, bounded: a task still running after kBlockingTimeLimit is answered 500 (it runs
// on to its end and its result is dropped).
template <class F>
boost::asio::awaitable<std::invoke_result_t<F&>> run_limited(F fn) {
  using R = std::invoke_result_t<F&>;
  // (g++ 12 mishandles temporaries inside a co_await expression: each awaitable is named.)
  auto work = run_blocking(std::move(fn));
  auto limited = rt::with_timeout(kBlockingTimeLimit, std::move(work));
  auto done = co_await std::move(limited);
  if (!done) co_return R(std::unexpect, ApiError{500, "blocking work did not finish in time"});
  co_return std::move(*done);
}

}  // namespace qb::server::api::launcher
