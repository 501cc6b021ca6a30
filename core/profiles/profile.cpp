#include "core/profiles/profile.h"

#include <fstream>
#include <set>
#include <sstream>

#include "core/config/paths.h"

namespace qb::profiles {

using json::Json;

namespace {

constexpr std::string_view kAuthModes[] = {"api_key", "oauth_via_cli", "google_oauth"};

std::string type_error(std::string_view key, std::string_view wanted, const Json& value) {
  return "invalid type for \"" + std::string(key) + "\": " + std::string(value.type_name()) +
         ", expected " + std::string(wanted);
}

}  // namespace

std::string_view auth_mode_name(AuthMode mode) {
  return kAuthModes[static_cast<int>(mode)];
}

std::expected<AuthMode, std::string> auth_mode_from_json_value(const Json& value) {
  const Json* name = &value;
  if (value.is_object() && value.size() == 1 && value.begin().value().is_null()) {
    static const Json keys[] = {"api_key", "oauth_via_cli", "google_oauth"};
    for (const auto& key : keys) {
      if (value.begin().key() == key.get_ref<const std::string&>()) name = &key;
    }
  }
  if (name->is_string()) {
    const auto& text = name->get_ref<const std::string&>();
    for (int i = 0; i < 3; ++i) {
      if (text == kAuthModes[i]) return static_cast<AuthMode>(i);
    }
    return std::unexpected("unknown variant \"" + text +
                           "\", expected one of api_key, oauth_via_cli, google_oauth");
  }
  return std::unexpected(type_error("auth_mode", "an auth mode", value));
}

std::expected<ProfileDef, std::string> profile_from_json(std::string_view text) {
  // Members of the profile object may appear once; maps nested in it keep their later value.
  std::string duplicate;
  std::set<std::string> seen;
  auto watch_keys = [&](int depth, Json::parse_event_t event, Json& parsed) {
    if (event == Json::parse_event_t::key && depth == 1) {
      const auto& key = parsed.get_ref<const std::string&>();
      if (!seen.insert(key).second && duplicate.empty()) duplicate = key;
    }
    return true;
  };
  Json doc;
  try {
    doc = Json::parse(text.begin(), text.end(), watch_keys);
  } catch (const Json::parse_error& e) {
    return std::unexpected(std::string(e.what()));
  }
  if (!duplicate.empty()) return std::unexpected("duplicate field `" + duplicate + "`");
  if (!doc.is_object()) return std::unexpected(type_error("profile", "struct ProfileDef", doc));

  ProfileDef profile;
  const Json* fields[4] = {};
  const char* required[4] = {"id", "label", "provider", "auth_mode"};
  for (int i = 0; i < 4; ++i) {
    fields[i] = json::find_member(doc, required[i]);
    if (!fields[i]) return std::unexpected("missing field `" + std::string(required[i]) + "`");
  }
  std::string* strings[3] = {&profile.id, &profile.label, &profile.provider};
  for (int i = 0; i < 3; ++i) {
    if (!fields[i]->is_string())
      return std::unexpected(type_error(required[i], "a string", *fields[i]));
    *strings[i] = fields[i]->get<std::string>();
  }
  auto mode = auth_mode_from_json_value(*fields[3]);
  if (!mode) return std::unexpected(mode.error());
  profile.auth_mode = *mode;

  if (const Json* creds = json::find_member(doc, "credentials")) {
    if (!creds->is_object()) return std::unexpected(type_error("credentials", "a map", *creds));
    for (const auto& [key, value] : creds->items()) {
      if (!value.is_string()) return std::unexpected(type_error(key, "a string", value));
      profile.credentials[key] = value.get<std::string>();
    }
  }
  for (auto [key, slot] : {std::pair{"api_configs", &profile.api_configs},
                           std::pair{"provider_settings", &profile.provider_settings},
                           std::pair{"connections", &profile.connections}}) {
    if (const Json* member = json::find_member(doc, key)) {
      if (!member->is_object()) return std::unexpected(type_error(key, "a map", *member));
      *slot = *member;
    }
  }
  if (const Json* proxy = json::find_member(doc, "use_settings_proxy")) {
    if (!proxy->is_boolean()) {
      return std::unexpected(type_error("use_settings_proxy", "a boolean", *proxy));
    }
    profile.use_settings_proxy = proxy->get<bool>();
  }
  return profile;
}

bool is_valid_profile_id(std::string_view id) {
  if (id.empty() || id.size() > 64) return false;
  for (char c : id) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-')) return false;
  }
  return true;
}

std::filesystem::path profiles_dir() {
  return config::data_dir() / "profiles";
}

std::optional<ProfileDef> load_profile(std::string_view id) {
  if (!is_valid_profile_id(id)) return std::nullopt;
  std::ifstream in(profiles_dir() / (std::string(id) + ".json"), std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream text;
  text << in.rdbuf();
  if (in.bad()) return std::nullopt;
  auto profile = profile_from_json(text.str());
  if (!profile) return std::nullopt;
  return *std::move(profile);
}

}  // namespace qb::profiles
