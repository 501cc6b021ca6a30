#pragma once

// The request frame of the launcher and session endpoints: the JSON body read as its record,
// blocking work run off the runtime thread within a time limit, and the answers.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <exception>
#include <expected>
#include <string>
#include <utility>

#include "core/json/record.h"
#include "core/rt/blocking.h"
#include "core/rt/time.h"
#include "server/api/profile_lookup.h"
#include "server/web_server/http.h"

namespace qb::server::api::launcher {

// Disk work of one request (settings.json, profile files) that takes longer than this has hung.
inline constexpr auto kBlockingTimeLimit = std::chrono::seconds(20);

// The body as T: 415 without a JSON content type, 400 when it is not JSON, 422 when it does not
// fit the record.
template <class T>
std::expected<T, ApiError> read_json_body(const web_server::Request& request) {
  const auto type = request.header("content-type");
  if (!type || !type->starts_with("application/json")) {
    return std::unexpected(ApiError{415, "Expected request with `Content-Type: application/json`"});
  }
  auto parsed = json::read_record<T>(request.body);
  if (!parsed) {
    const bool syntax = parsed.error().line != 0;
    return std::unexpected(
        ApiError{syntax ? 400u : 422u,
                 (syntax ? "Failed to parse the request body as JSON: "
                         : "Failed to deserialize the JSON body into the target type: ") +
                     parsed.error().text});
  }
  return std::move(*parsed);
}

// Runs `fn` (returning std::expected<T, ApiError>) on the blocking pool; a throw or the time
// limit is a 500.
template <class F>
boost::asio::awaitable<std::invoke_result_t<F&>> run_limited(F fn) {
  using R = std::invoke_result_t<F&>;
  try {
    // (g++ 12 mishandles temporaries inside a co_await expression: each awaitable is named.)
    auto work = rt::spawn_blocking(std::move(fn));
    auto limited = rt::with_timeout(kBlockingTimeLimit, std::move(work));
    auto done = co_await std::move(limited);
    if (!done) co_return R(std::unexpected(ApiError{500, "blocking work did not finish in time"}));
    co_return std::move(*done);
  } catch (const std::exception& e) {
    co_return R(std::unexpected(ApiError{500, e.what()}));
  }
}

inline web_server::Response failure(const ApiError& error) {
  return web_server::text_response(error.status, error.text);
}

template <class T>
web_server::Response json_answer(const T& value) {
  return web_server::json_response(200, json::write_record_compact(value));
}

}  // namespace qb::server::api::launcher
