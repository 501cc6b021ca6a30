/*
 * Loads a profile from the store and turns an empty result into a 404 echoing the id.
 */
#include "server/api/profile_lookup.h"

namespace qb::server::api {

std::expected<profiles::ProfileDef, ApiError> profile_or_not_found(std::string_view id) {
  if (auto profile = profiles::load_profile(id)) return *std::move(profile);
  return std::unexpected(ApiError{404, "profile '" + std::string(id) + "' not found"});
}

}  // namespace qb::server::api
