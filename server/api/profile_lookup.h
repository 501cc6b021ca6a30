#pragma once

// Looking up a stored model profile for the HTTP API.

#include <expected>
#include <string>
#include <string_view>

#include "core/profiles/profile_files.h"
#include "server/api/api_error.h"

namespace qb::server::api {

// The stored profile, or status 404 with "profile '<id>' not found" whenever the store reports
// it absent (an invalid id included). Blocking: run it on the blocking-work pool.
std::expected<::qb::profiles::ProfileDef, ApiError> profile_or_not_found(std::string_view id);

}  // namespace qb::server::api
