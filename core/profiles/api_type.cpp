/*
 * Converts between ApiType and its wire name by scanning one Describe table, so both directions
 * agree; an unlisted value gives an empty name.
 */
#include "core/profiles/api_type.h"

namespace qb::profiles {

std::string_view api_type_name(ApiType type) {
  for (const auto& v : json::Describe<ApiType>::values) {
    if (v.value == type) return v.name;
  }
  return {};
}

std::optional<ApiType> api_type_from_name(std::string_view name) {
  for (const auto& v : json::Describe<ApiType>::values) {
    if (v.name == name) return v.value;
  }
  return std::nullopt;
}

}  // namespace qb::profiles
