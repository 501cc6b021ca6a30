#pragma once
// Cancellation flags and the race of a cancellable step against its flag.
//
// A flag is a latest-value channel of one boolean: false = go on, true = cancelled. The canceller
// keeps the sender and raises the flag with `sender.send(true)`; the step's side keeps a receiver.
// A flag whose every sender is gone counts as raised.
//
//   auto [cancel, flag] = rt::cancel_flag();
//   auto r = co_await rt::run_cancellable(&flag, start_agent());  // T or Cancelled

#include "core/rt/race.h"
#include "core/rt/watch.h"

#include <expected>

namespace qb::rt {

using CancelSender = rt::WatchSender<bool>;
using CancelReceiver = rt::WatchReceiver<bool>;

// A fresh, lowered flag.
inline std::pair<CancelSender, CancelReceiver> cancel_flag() {
  return rt::watch_channel(false);
}

// Completes as soon as the flag is seen raised or its channel is closed. A change that leaves the
// flag lowered keeps it waiting. Needs exclusive use of `flag` (it updates the seen version).
boost::asio::awaitable<void> wait_cancelled(CancelReceiver& flag);

// Whether wait_cancelled would complete right now (marks the current version seen).
bool cancel_ready(CancelReceiver& flag);

// The outcome of a step that was abandoned because its flag was raised.
struct Cancelled {};

// Runs `step` against `flag`. Without a flag (nullptr) the step runs to its end. With one:
//   - a flag already raised when the race starts cancels the step before it runs at all;
//   - otherwise the wait and the step run side by side, the wait first; whichever completes first
//     decides and the other is cancelled;
//   - a flag raised by the time the finished step is looked at still cancels it.
// What the step throws is rethrown, unless the flag cancelled it.
template <class T>
boost::asio::awaitable<std::expected<T, Cancelled>> run_cancellable(
    CancelReceiver* flag, boost::asio::awaitable<T> step) {
  if (flag == nullptr) {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(step);
      co_return std::expected<void, Cancelled>{};
    } else {
      co_return co_await std::move(step);
    }
  }
  if (cancel_ready(*flag)) co_return std::unexpected(Cancelled{});
  auto out = co_await rt::race_guarded(wait_cancelled(*flag), std::move(step));
  if (out.guard_first) {
    if (out.guard_error) std::rethrow_exception(out.guard_error);
    co_return std::unexpected(Cancelled{});
  }
  if (cancel_ready(*flag)) co_return std::unexpected(Cancelled{});
  if (out.step_error) std::rethrow_exception(out.step_error);
  if constexpr (std::is_void_v<T>) {
    co_return std::expected<void, Cancelled>{};
  } else {
    co_return std::move(*out.step_value);
  }
}

}  // namespace qb::rt
