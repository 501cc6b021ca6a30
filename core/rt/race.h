#pragma once
// Two awaitables side by side, `guard` started first. The first to complete decides; the other is
// cancelled and awaited until it has unwound, so neither outlives the race.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <exception>
#include <optional>
#include <type_traits>
#include <variant>

namespace qb::rt {

template <class T>
struct RaceOutcome {
  using Value = std::conditional_t<std::is_void_v<T>, std::monostate, T>;
  bool guard_first = false;
  std::exception_ptr guard_error;
  std::exception_ptr step_error;
  std::optional<Value> step_value;  // set when the step returned normally
};

namespace detail {

template <class T>
boost::asio::awaitable<std::optional<typename RaceOutcome<T>::Value>> as_optional(
    boost::asio::awaitable<T> step) {
  if constexpr (std::is_void_v<T>) {
    co_await std::move(step);
    co_return std::monostate{};
  } else {
    co_return co_await std::move(step);
  }
}

}  // namespace detail

template <class T>
boost::asio::awaitable<RaceOutcome<T>> race_guarded(boost::asio::awaitable<void> guard,
                                                    boost::asio::awaitable<T> step) {
  namespace asio = boost::asio;
  auto ex = co_await asio::this_coro::executor;
  auto [order, guard_error, step_error, value] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(ex, std::move(guard), asio::deferred),
          asio::co_spawn(ex, detail::as_optional(std::move(step)), asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  RaceOutcome<T> out;
  out.guard_first = order[0] == 0;
  out.guard_error = guard_error;
  out.step_error = step_error;
  if (!step_error) out.step_value = std::move(value);
  co_return out;
}

}  // namespace qb::rt
