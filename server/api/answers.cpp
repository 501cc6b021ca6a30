/*
 * Builds the plain-text failure answers and free JSON answers the handlers share, and words the
 * exception of a failed task.
 */
#include "server/api/answers.h"

#include <stdexcept>

namespace qb::server::api {

web_server::Response failure_answer(const ApiError& error) {
  return web_server::text_response(error.status, error.text);
}

web_server::Response json_value_answer(const json::Json& value) {
  try {
    return web_server::json_response(200, json::to_compact(value));
  } catch (const std::exception& e) {
    return failure_answer(ApiError{500, e.what()});
  }
}

namespace detail {

std::string task_failure_text(const std::exception_ptr& failure) {
  try {
    // `failure` must not be null. Rethrowing is how its type is found, so that a standard
    // exception can add its message.
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return std::string("blocking task failed: ") + e.what();
  } catch (...) {
    return "blocking task failed";
  }
}

}  // namespace detail

}  // namespace qb::server::api
