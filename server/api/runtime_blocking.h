#pragma once

// Blocking work of the API handlers (disk reads of listings, settings and plugin reads, file
// writes) on the blocking-work pool with a time limit, so that a stuck disk never holds a request
// without end.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

#include "core/rt/blocking.h"
#include "core/rt/time.h"

namespace qb::server::api {

inline constexpr std::chrono::seconds kBlockingLimit{30};

// The text of a blocking task that threw or did not finish in time.
inline constexpr std::string_view kBackgroundFailed = "background task failed";

// The result of `work` run on the blocking pool, or none when it threw or took longer than
// `limit` (the work then runs to its end and its result is dropped). Build `work` in a named
// variable: g++ 12 mis-moves lambdas made inside a co_await expression.
template <class F>
boost::asio::awaitable<std::optional<std::invoke_result_t<F&>>> run_bounded(
    F work, rt::Duration limit = kBlockingLimit) {
  using R = std::invoke_result_t<F&>;
  static_assert(!std::is_void_v<R>, "bounded work returns a value");
  try {
    auto done = co_await rt::with_timeout(limit, rt::spawn_blocking(std::move(work)));
    if (done) co_return std::optional<R>(std::move(*done));
  } catch (const std::exception&) {
  }
  co_return std::nullopt;
}

}  // namespace qb::server::api
