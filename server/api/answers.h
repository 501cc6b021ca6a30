#pragma once

// What every handler of the HTTP API shares: a success becomes 200 with compact JSON
// ("application/json"), a failure (`ApiError`) its status with the message as the whole
// plain-text body, and blocking work runs on the blocking-work pool with a time limit, so that a
// stuck disk never holds a request without end: through `run_blocking`, whose task failure
// becomes 500, or `run_bounded` for work whose failure the handler words itself.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <exception>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "core/json/json.h"
#include "core/rt/blocking.h"
#include "core/rt/time.h"
#include "server/api/api_error.h"
#include "server/api/responses.h"
#include "server/web_server/http.h"

namespace qb::server::api {

// The failure's status with its message as a "text/plain; charset=utf-8" body, byte for byte.
web_server::Response failure_answer(const ApiError& error);

// 200 with the compact text of a free JSON value (object keys in their stored order).
web_server::Response json_value_answer(const json::Json& value);

// The compact text of `body` for a 200 answer, or 500 with the writer's message when the body
// cannot be written (a path that is not UTF-8).
template <class Body>
web_server::Response json_answer(const Body& body) {
  std::string text;
  if (auto written = write_json(body, text); !written) {
    return failure_answer(ApiError{500, std::move(written.error())});
  }
  return web_server::json_response(200, std::move(text));
}

// A handler's result: its document answered by json_answer, or its failure.
template <class Body>
web_server::Response answer(const std::expected<Body, ApiError>& result) {
  if (!result) return failure_answer(result.error());
  if constexpr (std::is_same_v<Body, json::Json>) {
    return json_value_answer(*result);
  } else {
    return json_answer(*result);
  }
}

namespace detail {
// The text of a blocking task that ended by throwing.
std::string task_failure_text(const std::exception_ptr& failure);

template <class T>
struct ExpectedApi : std::false_type {};
template <class T>
struct ExpectedApi<std::expected<T, ApiError>> : std::true_type {};
}  // namespace detail

// Disk work of one request that takes longer than this has hung.
inline constexpr std::chrono::seconds kBlockingWorkLimit{30};

// Runs `work` (which owns everything it needs) on the blocking-work pool and returns its result
// unchanged. `work` returns std::expected<T, ApiError>; when it throws instead, the result is
// 500 with the description of that failure; when it is still running after kBlockingWorkLimit,
// 500 "blocking work did not finish in time" (it runs on to its end and its result is dropped).
template <class F>
boost::asio::awaitable<std::invoke_result_t<F&>> run_blocking(F work) {
  using R = std::invoke_result_t<F&>;
  static_assert(detail::ExpectedApi<R>::value, "work returns std::expected<T, ApiError>");
  std::exception_ptr failure;
  try {
    // (g++ 12 mishandles temporaries inside a co_await expression: each awaitable is named.)
    auto job = rt::spawn_blocking(std::move(work));
    auto limited = rt::with_timeout(kBlockingWorkLimit, std::move(job));
    auto done = co_await std::move(limited);
    if (!done) co_return R(std::unexpect, ApiError{500, "blocking work did not finish in time"});
    co_return std::move(*done);
  } catch (...) {
    failure = std::current_exception();
  }
  co_return R(std::unexpect, ApiError{500, detail::task_failure_text(failure)});
}

// The text of a blocking task that threw or did not finish in time.
inline constexpr std::string_view kBackgroundFailed = "background task failed";

// The result of `work` run on the blocking pool, or none when it threw or took longer than
// `limit` (the work then runs to its end and its result is dropped). Build `work` in a named
// variable: g++ 12 mis-moves lambdas made inside a co_await expression.
template <class F>
boost::asio::awaitable<std::optional<std::invoke_result_t<F&>>> run_bounded(
    F work, rt::Duration limit = kBlockingWorkLimit) {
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
