#include "qb-ai-api-bridge/providers/kimi.h"

namespace qb::api_bridge::providers::kimi {

void rewrite_request(Json& body) {
  if (!body.is_object()) return;
  if (Json* model = json::find_member(body, "model"); model != nullptr && model->is_string()) {
    const auto& name = model->get_ref<const std::string&>();
    if (name == "k2p5" || name == "kimi-code") *model = "kimi-for-coding";
  }
  Json thinking = Json::object();
  thinking["type"] = "disabled";
  json::set_member(body, "thinking", std::move(thinking));
}

}  // namespace qb::api_bridge::providers::kimi
