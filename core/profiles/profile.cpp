/*
 * Connects the profile records to the JSON layer and holds their few edits. Reading and writing go
 * through the Describe tables, so a new member needs an entry there to be read or stored.
 */
#include "core/profiles/profile.h"

namespace qb::profiles {

std::string_view auth_mode_name(AuthMode mode) {
  // Searches the table that also drives the JSON form, so both use the same names; a value outside
  // it gives an empty view.
  for (const auto& v : json::Describe<AuthMode>::values) {
    if (v.value == mode) return v.name;
  }
  return {};
}

std::expected<ProfileDef, json::ReadError> ProfileDef::from_json(std::string_view text) {
  return json::read_record<ProfileDef>(text);
}

std::string ProfileDef::to_pretty_json() const {
  return json::to_pretty(json::to_json(*this));
}

std::string ProfileDef::serialize() const {
  return json::write_record_compact(*this);
}

void ProfileDef::set_connection(std::string_view agent_id, ProfileConnectionPreference preference) {
  if (preference.is_empty()) {
    // Removing an agent that has no entry changes nothing.
    if (auto it = connections.find(std::string(agent_id)); it != connections.end()) {
      connections.erase(it);
    }
    return;
  }
  connections.insert_or_assign(std::string(agent_id), std::move(preference));
}

std::expected<ProfileDraft, json::ReadError> ProfileDraft::from_json_value(
    const json::Json& value) {
  return json::from_json<ProfileDraft>(value);
}

// Callable only on an rvalue, since it moves the texts and maps out of the draft. The id is taken
// as given, without validation.
ProfileDef ProfileDraft::into_profile(std::string id) && {
  return ProfileDef{
      .id = std::move(id),
      .label = std::move(label),
      .provider = std::move(provider),
      .auth_mode = auth_mode,
      .credentials = std::move(credentials),
      .api_configs = std::move(api_configs),
      .use_settings_proxy = use_settings_proxy,
      .provider_settings = provider_settings,
      .connections = std::move(connections),
  };
}

}  // namespace qb::profiles
