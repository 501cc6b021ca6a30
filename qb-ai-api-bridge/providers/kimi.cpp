#include "qb-ai-api-bridge/providers/kimi.h"

#include "qb-ai-api-bridge/compat.h"

namespace qb::api_bridge::providers::kimi {

void rewrite_request(Json& body) {
  if (!body.is_object()) return;
  if (Json* model = json::find_member(body, "model"); model != nullptr && model->is_string()) {
    const auto& name = model->get_ref<const std::string&>();
    if (name == "k2p5" || name == "kimi-code") *model = "kimi-for-coding";
  }
  compat::set_thinking_type(body, "disabled");
}

}  // namespace qb::api_bridge::providers::kimi
