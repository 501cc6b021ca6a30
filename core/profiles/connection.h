#pragma once

// How one agent uses one model profile: the selected API kind and the bridge settings per API
// kind the agent speaks. Written in compact JSON with camelCase keys.

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/json/json.h"

namespace qb::profiles {

struct ContentCapabilities {
  bool image_input = false;
  bool file_input = false;
  bool web_search = false;
  bool empty() const { return !image_input && !file_input && !web_search; }
  bool operator==(const ContentCapabilities&) const = default;
};

struct ProfileBridgeModelPreference {
  std::optional<std::string> upstream_model;  // "upstreamModel"
  std::optional<std::string> fake_model_id;   // "fakeModelId"
  ContentCapabilities capabilities;
  bool operator==(const ProfileBridgeModelPreference&) const = default;
};

struct ProfileBridgePreference {
  bool enabled = false;
  std::optional<std::string> target_api_type;  // "targetApiType"
  std::vector<ProfileBridgeModelPreference> models;
  std::map<std::string, std::string> headers;  // byte order of the names
  bool operator==(const ProfileBridgePreference&) const = default;
};

struct ProfileConnectionPreference {
  std::optional<std::string> selected_api_type;           // "selectedApiType"
  std::map<std::string, ProfileBridgePreference> bridge;  // by the agent's own API kind
  bool operator==(const ProfileConnectionPreference&) const = default;
};

// Writers: members in their fixed order, switches written only when on, optional members and
// empty lists and maps left out ("enabled" of a bridge entry is always written).
json::Json to_json(const ContentCapabilities& caps);
json::Json to_json(const ProfileBridgeModelPreference& model);
json::Json to_json(const ProfileBridgePreference& bridge);
json::Json to_json(const ProfileConnectionPreference& connection);

}  // namespace qb::profiles
