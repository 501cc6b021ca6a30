#pragma once

// Model profiles in the layout of older releases, as the configuration migration reads them
// before it stores them again as a ProfileDef. These records are only read, never written.
//
// The older layout differs from today's profile in three places: beside "api_configs" a profile
// may carry "api_types" (a list of API kind names) and "overrides" (per-kind endpoint id, base
// URL, model, reasoning effort and capabilities); and a bridge entry of a connection may carry
// one model mapping of its own, "upstreamModel" and "fakeModelId", next to its "models" list.
// The still older connection member "proxy" is moved to "bridge" by the migration before
// reading; these records know only "bridge".
//
// Reading follows the rules of today's profile records: an object (keys matched exactly,
// unknown keys skipped with their values) or an array of the member values in the order below
// (the required ones present, trailing optional ones may be left out, no more elements than
// members). Null is accepted only for the members marked "or null", where it reads as absent.
// The first problem rejects the whole profile; nothing is read partially.

#include <expected>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "core/json/record.h"
#include "core/profiles/connection.h"
#include "core/profiles/profile.h"
#include "core/profiles/profile_models.h"

namespace qb::profiles {

// The older per-kind values of one API kind; every member is optional ({} sets nothing). An empty
// text is a present value, and capabilities with every switch off are present too.
struct LegacyApiTypeOverrides {
  std::optional<std::string> endpoint_id;           // or null
  std::optional<std::string> base_url;              // or null
  std::optional<std::string> model;                 // or null
  std::optional<std::string> reasoning_effort;      // or null
  std::optional<ContentCapabilities> capabilities;  // or null
  bool operator==(const LegacyApiTypeOverrides&) const = default;
};

// The bridge settings of one client API kind in the older layout.
struct MigrationProfileBridgePreference {
  bool enabled = false;
  std::optional<std::string> target_api_type;  // "targetApiType", or null
  std::optional<std::string> upstream_model;   // "upstreamModel", or null
  std::optional<std::string> fake_model_id;    // "fakeModelId", or null
  std::vector<ProfileBridgeModelPreference> models;
  std::map<std::string, std::string> headers;  // an object of texts, unlike an API config's list
  bool operator==(const MigrationProfileBridgePreference&) const = default;
};

// How one agent used the profile in the older layout.
struct MigrationProfileConnectionPreference {
  std::optional<std::string> selected_api_type;                    // "selectedApiType", or null
  std::map<std::string, MigrationProfileBridgePreference> bridge;  // by the agent's own API kind
  bool operator==(const MigrationProfileConnectionPreference&) const = default;
};

// One profile file of an older release. "id", "label", "provider" and "auth_mode" are required;
// no member accepts null.
struct MigrationProfile {
  std::string id;
  std::string label;
  std::string provider;
  AuthMode auth_mode = AuthMode::ApiKey;
  std::vector<std::string> api_types;  // in file order, repeats kept, names not checked
  std::map<std::string, std::string> credentials;
  std::map<std::string, LegacyApiTypeOverrides> overrides;  // by API kind
  std::map<std::string, ProfileApiConfig> api_configs;      // by API kind, today's form
  bool use_settings_proxy = false;
  ProviderSettings provider_settings;
  std::map<std::string, MigrationProfileConnectionPreference> connections;  // by agent id
  bool operator==(const MigrationProfile&) const = default;

  // Reads the parsed content of one profile file; the error names the first problem met.
  static std::expected<MigrationProfile, json::ReadError> from_json_value(const json::Json& value);
};

}  // namespace qb::profiles

namespace qb::json {

template <>
struct Describe<profiles::LegacyApiTypeOverrides> {
  using R = profiles::LegacyApiTypeOverrides;
  static constexpr std::string_view name = "LegacyApiTypeOverrides";
  static constexpr auto fields = std::tuple{
      optional_field("endpoint_id", &R::endpoint_id).may_end_array(),
      optional_field("base_url", &R::base_url).may_end_array(),
      optional_field("model", &R::model).may_end_array(),
      optional_field("reasoning_effort", &R::reasoning_effort).may_end_array(),
      optional_field("capabilities", &R::capabilities).may_end_array(),
  };
};

template <>
struct Describe<profiles::MigrationProfileBridgePreference> {
  using R = profiles::MigrationProfileBridgePreference;
  static constexpr std::string_view name = "MigrationProfileBridgePreference";
  static constexpr auto fields = std::tuple{
      default_field("enabled", &R::enabled),
      optional_field("targetApiType", &R::target_api_type).may_end_array(),
      optional_field("upstreamModel", &R::upstream_model).may_end_array(),
      optional_field("fakeModelId", &R::fake_model_id).may_end_array(),
      default_field("models", &R::models),
      default_field("headers", &R::headers),
  };
};

template <>
struct Describe<profiles::MigrationProfileConnectionPreference> {
  using R = profiles::MigrationProfileConnectionPreference;
  static constexpr std::string_view name = "MigrationProfileConnectionPreference";
  static constexpr auto fields = std::tuple{
      optional_field("selectedApiType", &R::selected_api_type).may_end_array(),
      default_field("bridge", &R::bridge),
  };
};

template <>
struct Describe<profiles::MigrationProfile> {
  using R = profiles::MigrationProfile;
  static constexpr std::string_view name = "MigrationProfile";
  static constexpr auto fields = std::tuple{
      field("id", &R::id),
      field("label", &R::label),
      field("provider", &R::provider),
      field("auth_mode", &R::auth_mode),
      default_field("api_types", &R::api_types),
      default_field("credentials", &R::credentials),
      default_field("overrides", &R::overrides),
      default_field("api_configs", &R::api_configs),
      default_field("use_settings_proxy", &R::use_settings_proxy),
      default_field("provider_settings", &R::provider_settings),
      default_field("connections", &R::connections),
  };
};

}  // namespace qb::json
