#pragma once

// Looking up a stored model profile for the HTTP API.

#include <expected>
#include <string>
#include <string_view>

#include "core/errors/error.h"
#include "core/profiles/profile_files.h"

namespace qb::server::api {

// An error answer of the HTTP API: a status code and its message.
struct ApiError {
  unsigned status = 500;
  std::string text;

  const std::string& message() const { return text; }
  const std::string& chained() const { return text; }
  bool operator==(const ApiError&) const = default;
};
static_assert(errors::Error<ApiError>);

// The stored profile, or status 404 with "profile '<id>' not found" whenever the store reports
// it absent (an invalid id included). Blocking: run it on the blocking-work pool.
std::expected<::qb::profiles::ProfileDef, ApiError> profile_or_not_found(std::string_view id);

}  // namespace qb::server::api
