/*
 * Hands the parsed JSON to the generic record reader, driven by the Describe tables.
 */
#include "core/profiles/legacy_profile.h"

namespace qb::profiles {

std::expected<MigrationProfile, json::ReadError> MigrationProfile::from_json_value(
    const json::Json& value) {
  return json::from_json<MigrationProfile>(value);
}

}  // namespace qb::profiles
