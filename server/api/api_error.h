#pragma once

// The error answer of the HTTP API: a status code and the message sent as its plain-text body.

#include <string>

#include "core/errors/error.h"

namespace qb::server::api {

struct ApiError {
  unsigned status = 500;
  std::string text;

  const std::string& message() const { return text; }
  const std::string& chained() const { return text; }
  bool operator==(const ApiError&) const = default;
};
static_assert(errors::Error<ApiError>);

}  // namespace qb::server::api
