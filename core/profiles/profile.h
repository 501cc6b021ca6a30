#pragma once

// Stored model profiles: the profile record and its lookup by id in the "profiles" folder of the
// data directory (one "<id>.json" file per profile).
//
// This holds only what lookups need so far: the identity members and the credentials are typed;
// the API configs, provider settings and connections are kept as the JSON objects read from the
// file.

#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/json/json.h"

namespace qb::profiles {

enum class AuthMode { ApiKey, OauthViaCli, GoogleOauth };

// "api_key", "oauth_via_cli" or "google_oauth".
std::string_view auth_mode_name(AuthMode mode);
// One of the three strings (exact case), or an object whose only key is one of them with the
// value null; anything else is an error.
std::expected<AuthMode, std::string> auth_mode_from_json_value(const json::Json& value);

struct ProfileDef {
  std::string id;
  std::string label;
  std::string provider;
  AuthMode auth_mode = AuthMode::ApiKey;
  std::map<std::string, std::string> credentials;
  json::Json api_configs = json::Json::object();  // API kind -> API config object
  bool use_settings_proxy = false;
  json::Json provider_settings = json::Json::object();
  json::Json connections = json::Json::object();  // agent id -> connection object
};

// Reads a profile file's text: one JSON object (trailing white space only), with "id", "label",
// "provider" and "auth_mode" required, members of the wrong JSON type and a member given twice
// rejected, unknown members skipped.
std::expected<ProfileDef, std::string> profile_from_json(std::string_view text);

// 1 to 64 characters, each of a-z, 0-9, "_" or "-".
bool is_valid_profile_id(std::string_view id);

// The data directory joined with "profiles".
std::filesystem::path profiles_dir();

// The stored profile with this id, or none when the id is not valid (checked before any file
// access) or its file is missing, unreadable or not a valid profile. Blocking.
std::optional<ProfileDef> load_profile(std::string_view id);

}  // namespace qb::profiles
