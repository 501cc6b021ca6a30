#pragma once
// Timers and time-outs on the awaiting coroutine's executor.
//
//   co_await rt::sleep_for(100ms);
//   auto r = co_await rt::with_timeout(2s, fetch());   // std::expected<T, TimedOut>

#include "core/errors/error.h"
#include "core/rt/race.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <chrono>
#include <expected>
#include <string_view>

namespace qb::rt {

using Duration = std::chrono::steady_clock::duration;

// The operation given to with_timeout did not finish in time.
struct TimedOut {
  std::string_view message() const { return "deadline has elapsed"; }
  std::string_view chained() const { return message(); }
};
static_assert(errors::Error<TimedOut>);

inline boost::asio::awaitable<void> sleep_for(Duration d) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, d);
  co_await timer.async_wait(boost::asio::use_awaitable);
}

// Runs `op` for at most `d`. When the time is up first, `op` is cancelled (and waited for while it
// unwinds) and TimedOut is returned. What `op` throws is rethrown.
template <class T>
boost::asio::awaitable<std::expected<T, TimedOut>> with_timeout(Duration d,
                                                                boost::asio::awaitable<T> op) {
  auto out = co_await race_guarded(sleep_for(d), std::move(op));
  if (out.guard_first) {
    if (out.guard_error) std::rethrow_exception(out.guard_error);
    co_return std::unexpected(TimedOut{});
  }
  if (out.step_error) std::rethrow_exception(out.step_error);
  if constexpr (std::is_void_v<T>) {
    co_return std::expected<void, TimedOut>{};
  } else {
    co_return std::move(*out.step_value);
  }
}

}  // namespace qb::rt
