#include "core/profiles/connection.h"

namespace qb::profiles {

using json::Json;

Json to_json(const ContentCapabilities& caps) {
  Json out = Json::object();
  if (caps.image_input) out["image_input"] = true;
  if (caps.file_input) out["file_input"] = true;
  if (caps.web_search) out["web_search"] = true;
  return out;
}

Json to_json(const ProfileBridgeModelPreference& model) {
  Json out = Json::object();
  if (model.upstream_model) out["upstreamModel"] = *model.upstream_model;
  if (model.fake_model_id) out["fakeModelId"] = *model.fake_model_id;
  if (!model.capabilities.empty()) out["capabilities"] = to_json(model.capabilities);
  return out;
}

Json to_json(const ProfileBridgePreference& bridge) {
  Json out = Json::object();
  out["enabled"] = bridge.enabled;
  if (bridge.target_api_type) out["targetApiType"] = *bridge.target_api_type;
  if (!bridge.models.empty()) {
    Json models = Json::array();
    for (const auto& m : bridge.models) models.push_back(to_json(m));
    out["models"] = std::move(models);
  }
  if (!bridge.headers.empty()) {
    Json headers = Json::object();
    for (const auto& [name, value] : bridge.headers) headers[name] = value;
    out["headers"] = std::move(headers);
  }
  return out;
}

Json to_json(const ProfileConnectionPreference& connection) {
  Json out = Json::object();
  if (connection.selected_api_type) out["selectedApiType"] = *connection.selected_api_type;
  if (!connection.bridge.empty()) {
    Json bridge = Json::object();
    for (const auto& [kind, pref] : connection.bridge) bridge[kind] = to_json(pref);
    out["bridge"] = std::move(bridge);
  }
  return out;
}

}  // namespace qb::profiles
