#pragma once

// How one agent uses one model profile: the selected API kind and the bridge settings per API
// kind the agent speaks. Stored as the values of a profile's "connections" and written in
// compact JSON with camelCase keys.
//
// Reading: every member may be missing or (for the optional texts) null; a missing switch is
// off and a missing list or map is empty; within "bridge" and "headers" a repeated name takes
// its last value; the array form holds the members in order, trailing ones optional. Writing:
// members in the order below, switches of ContentCapabilities only when on, absent texts and empty
// lists and maps left out ("enabled" of a bridge entry is always written); a connection with
// nothing set is written `{}`. Writing cannot fail.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "core/json/record.h"
#include "core/profiles/profile_models.h"

namespace qb::profiles {

struct ProfileBridgeModelPreference {
  std::optional<std::string> upstream_model;
  std::optional<std::string> fake_model_id;
  ContentCapabilities capabilities;
  bool operator==(const ProfileBridgeModelPreference&) const = default;
};

struct ProfileBridgePreference {
  bool enabled = false;
  std::optional<std::string> target_api_type;
  std::vector<ProfileBridgeModelPreference> models;
  std::map<std::string, std::string> headers;  // byte order of the names
  bool operator==(const ProfileBridgePreference&) const = default;
};

struct ProfileConnectionPreference {
  std::optional<std::string> selected_api_type;
  std::map<std::string, ProfileBridgePreference> bridge;  // by the agent's own API kind

  // Nothing chosen: no selected kind (none or blank), and every bridge entry disabled with no
  // target kind (none or blank), no models and no headers. An empty preference is not stored.
  bool is_empty() const;
  bool operator==(const ProfileConnectionPreference&) const = default;
};

}  // namespace qb::profiles

namespace qb::json {

template <>
struct Describe<profiles::ProfileBridgeModelPreference> {
  using R = profiles::ProfileBridgeModelPreference;
  static constexpr std::string_view name = "ProfileBridgeModelPreference";
  static constexpr auto fields = std::tuple{
      optional_field("upstreamModel", &R::upstream_model).may_end_array(),
      optional_field("fakeModelId", &R::fake_model_id).may_end_array(),
      default_field("capabilities", &R::capabilities, WriteWhen::NotEmpty),
  };
};

template <>
struct Describe<profiles::ProfileBridgePreference> {
  using R = profiles::ProfileBridgePreference;
  static constexpr std::string_view name = "ProfileBridgePreference";
  static constexpr auto fields = std::tuple{
      default_field("enabled", &R::enabled),
      optional_field("targetApiType", &R::target_api_type).may_end_array(),
      default_field("models", &R::models, WriteWhen::NotEmpty),
      default_field("headers", &R::headers, WriteWhen::NotEmpty),
  };
};

template <>
struct Describe<profiles::ProfileConnectionPreference> {
  using R = profiles::ProfileConnectionPreference;
  static constexpr std::string_view name = "ProfileConnectionPreference";
  static constexpr auto fields = std::tuple{
      optional_field("selectedApiType", &R::selected_api_type).may_end_array(),
      default_field("bridge", &R::bridge, WriteWhen::NotEmpty),
  };
};

}  // namespace qb::json
