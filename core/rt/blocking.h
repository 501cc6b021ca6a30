#pragma once
// Blocking work offload: runs a function on the runtime's thread pool and resumes the awaiting
// coroutine on its own executor with the function's result (or rethrows what it threw).
//
//   auto bytes = co_await rt::spawn_blocking([path] { return read_whole_file(path); });
//
// If the awaiting coroutine is cancelled, it ends with operation_aborted at once; the function
// still runs to its end and its result is dropped.

#include "core/rt/oneshot.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/this_coro.hpp>

#include <exception>
#include <functional>
#include <stdexcept>
#include <type_traits>

namespace qb::rt {

namespace detail {
// Queues `job` on the blocking pool of `ex`'s execution context (see runtime.cpp).
void post_blocking(const boost::asio::any_io_executor& ex, std::move_only_function<void()> job);
}  // namespace detail

// Runs `job` on the blocking pool of `ex`'s execution context without waiting for it: blocking
// work that a destructor on the runtime thread hands over. A job the stopped pool never runs is
// destroyed with it.
inline void spawn_blocking_detached(const boost::asio::any_io_executor& ex,
                                    std::move_only_function<void()> job) {
  detail::post_blocking(ex, std::move(job));
}

template <class F>
boost::asio::awaitable<std::invoke_result_t<F&>> spawn_blocking(F fn) {
  using R = std::invoke_result_t<F&>;
  using Slot = std::conditional_t<std::is_void_v<R>, std::monostate, R>;
  using Outcome = std::expected<Slot, std::exception_ptr>;
  auto channel = oneshot<Outcome>();
  auto ex = co_await boost::asio::this_coro::executor;
  detail::post_blocking(ex, [fn = std::move(fn), tx = std::move(channel.first)]() mutable {
    Outcome out{std::unexpected(std::exception_ptr{})};
    try {
      if constexpr (std::is_void_v<R>) {
        fn();
        out = Outcome{std::monostate{}};
      } else {
        out = Outcome{fn()};
      }
    } catch (...) {
      out = std::unexpected(std::current_exception());
    }
    (void)std::move(tx).send(std::move(out));
  });
  auto got = co_await channel.second.recv();
  if (!got) throw std::runtime_error("blocking work was dropped before it ran");
  if (!*got) std::rethrow_exception(got->error());
  if constexpr (!std::is_void_v<R>) co_return std::move(**got);
}

}  // namespace qb::rt
