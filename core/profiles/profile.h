#pragma once

// The model profile record: one provider account as the user set it up, with its credentials,
// one API config per model API kind and the per-agent connection preferences.
//
// Reading (from text or from a parsed value): an object, or an array of the member values in
// the order below (required members present, trailing optional ones may be left out). Keys are
// matched exactly; unknown keys are skipped and lost on the next write; a member key twice
// rejects JSON text, while a key twice inside the maps (credentials, api_configs, connections)
// keeps the later value; null only where a member is optional.
// Writing: members in the order below, each left out when it holds its default (credentials are
// always written); maps in ascending byte order of their keys. File form: pretty, two-space
// indentation, no final line feed. Command results and web API bodies: compact.

#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "core/json/record.h"
#include "core/profiles/connection.h"
#include "core/profiles/profile_models.h"

namespace qb::profiles {

enum class AuthMode { ApiKey, OauthViaCli, GoogleOauth };

// "api_key", "oauth_via_cli" or "google_oauth".
std::string_view auth_mode_name(AuthMode mode);

// The settings of one model API kind of a profile. A JSON null reads as none for the optional
// members; an empty text is a present value.
struct ProfileApiConfig {
  bool enabled = false;
  std::optional<std::string> endpoint_id;
  std::optional<std::string> base_url;
  // Whether "/v1" is inserted into request URLs; none takes the catalog endpoint's choice.
  std::optional<bool> append_v1_path;
  std::optional<std::string> model;
  std::optional<std::string> reasoning_effort;  // free text
  // Written whenever present, as "{}" when all switches are off.
  std::optional<ContentCapabilities> capabilities;
  std::vector<ProfileHeaderConfig> headers;
  std::vector<ProfileModelConfig> models;
  bool operator==(const ProfileApiConfig&) const = default;
};

struct DeepSeekProviderSettings {
  bool thinking = false;
  bool replay_reasoning_content = false;
  bool operator==(const DeepSeekProviderSettings&) const = default;
};

// Settings that only one provider uses.
struct ProviderSettings {
  DeepSeekProviderSettings deepseek;
  bool operator==(const ProviderSettings&) const = default;
};

struct ProfileDef {
  std::string id;  // also the file stem; the record itself holds any text
  std::string label;
  std::string provider;  // a catalog provider id
  AuthMode auth_mode = AuthMode::ApiKey;
  // By form-field name of the provider's auth mode; "api_key" holds the API key.
  std::map<std::string, std::string> credentials;
  std::map<std::string, ProfileApiConfig> api_configs;  // by API kind name (any key is read)
  bool use_settings_proxy = false;
  ProviderSettings provider_settings;
  std::map<std::string, ProfileConnectionPreference> connections;  // by agent id
  bool operator==(const ProfileDef&) const = default;

  // Reads JSON text; only white space may follow the object. The error names the first problem
  // and, for syntax, its line and column.
  static std::expected<ProfileDef, json::ReadError> from_json(std::string_view text);
  // The profile file text.
  std::string to_pretty_json() const;
  // The compact text of command results and web API bodies.
  std::string serialize() const;

  // Stores `preference` for `agent_id`, replacing an earlier one; an empty preference removes
  // the agent's entry instead.
  void set_connection(std::string_view agent_id, ProfileConnectionPreference preference);
};

// A profile without id, as the desktop window edits it; only read, never written. An "id"
// member is no draft member and is skipped.
struct ProfileDraft {
  std::string label;
  std::string provider;
  AuthMode auth_mode = AuthMode::ApiKey;
  std::map<std::string, std::string> credentials;
  std::map<std::string, ProfileApiConfig> api_configs;
  bool use_settings_proxy = false;
  ProviderSettings provider_settings;
  std::map<std::string, ProfileConnectionPreference> connections;
  bool operator==(const ProfileDraft&) const = default;

  // Reads an already parsed value (a key given twice in the sender's text has already
  // collapsed to its later value).
  static std::expected<ProfileDraft, json::ReadError> from_json_value(const json::Json& value);

  // The profile made of this draft and `id`.
  ProfileDef into_profile(std::string id) &&;
};

}  // namespace qb::profiles

namespace qb::json {

template <>
struct Describe<profiles::AuthMode> {
  using E = profiles::AuthMode;
  static constexpr std::string_view name = "AuthMode";
  static constexpr auto values = std::array{
      enum_value("api_key", E::ApiKey),
      enum_value("oauth_via_cli", E::OauthViaCli),
      enum_value("google_oauth", E::GoogleOauth),
  };
};

template <>
struct Describe<profiles::ProfileApiConfig> {
  using R = profiles::ProfileApiConfig;
  static constexpr std::string_view name = "ProfileApiConfig";
  static constexpr auto fields = std::tuple{
      default_field("enabled", &R::enabled, WriteWhen::NotEmpty),
      optional_field("endpoint_id", &R::endpoint_id).may_end_array(),
      optional_field("base_url", &R::base_url).may_end_array(),
      optional_field("append_v1_path", &R::append_v1_path).may_end_array(),
      optional_field("model", &R::model).may_end_array(),
      optional_field("reasoning_effort", &R::reasoning_effort).may_end_array(),
      optional_field("capabilities", &R::capabilities).may_end_array(),
      default_field("headers", &R::headers, WriteWhen::NotEmpty),
      default_field("models", &R::models, WriteWhen::NotEmpty),
  };
};

template <>
struct Describe<profiles::DeepSeekProviderSettings> {
  using R = profiles::DeepSeekProviderSettings;
  static constexpr std::string_view name = "DeepSeekProviderSettings";
  static constexpr auto fields = std::tuple{
      default_field("thinking", &R::thinking, WriteWhen::NotEmpty),
      default_field("replay_reasoning_content", &R::replay_reasoning_content, WriteWhen::NotEmpty),
  };
};

template <>
struct Describe<profiles::ProviderSettings> {
  using R = profiles::ProviderSettings;
  static constexpr std::string_view name = "ProviderSettings";
  static constexpr auto fields = std::tuple{
      default_field("deepseek", &R::deepseek, WriteWhen::NotEmpty),
  };
};

template <>
struct Describe<profiles::ProfileDef> {
  using R = profiles::ProfileDef;
  static constexpr std::string_view name = "ProfileDef";
  static constexpr auto fields = std::tuple{
      field("id", &R::id),
      field("label", &R::label),
      field("provider", &R::provider),
      field("auth_mode", &R::auth_mode),
      default_field("credentials", &R::credentials),
      default_field("api_configs", &R::api_configs, WriteWhen::NotEmpty),
      default_field("use_settings_proxy", &R::use_settings_proxy, WriteWhen::NotEmpty),
      default_field("provider_settings", &R::provider_settings, WriteWhen::NotEmpty),
      default_field("connections", &R::connections, WriteWhen::NotEmpty),
  };
};

template <>
struct Describe<profiles::ProfileDraft> {
  using R = profiles::ProfileDraft;
  static constexpr std::string_view name = "ProfileDraft";
  static constexpr auto fields = std::tuple{
      field("label", &R::label),
      field("provider", &R::provider),
      field("auth_mode", &R::auth_mode),
      default_field("credentials", &R::credentials),
      default_field("api_configs", &R::api_configs),
      default_field("use_settings_proxy", &R::use_settings_proxy),
      default_field("provider_settings", &R::provider_settings),
      default_field("connections", &R::connections),
  };
};

}  // namespace qb::json
