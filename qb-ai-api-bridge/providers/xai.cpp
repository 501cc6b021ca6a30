/*
 * Removes from a Responses request the parts that are not to be sent to xAI. clean_request first
 * strips one member at every depth, then filters the top-level "input", "include" and "tools"
 * arrays, skipping those that are missing or not arrays.
 */
#include "qb-ai-api-bridge/providers/xai.h"

#include <vector>

#include "qb-ai-api-bridge/compat/compat.h"

namespace qb::api_bridge::providers::xai {

using json::Json;

void strip_external_web_access(Json& value) {
  // An explicit stack: the value may come from outside and nest deeply.
  std::vector<Json*> pending{&value};
  // The member is removed before pointers to the remaining ones are pushed, so no pending pointer
  // refers to an erased value.
  while (!pending.empty()) {
    Json* v = pending.back();
    pending.pop_back();
    if (v->is_object()) {
      json::remove_member(*v, "external_web_access");
      for (auto& [key, member] : v->items()) pending.push_back(&member);
    } else if (v->is_array()) {
      for (auto& element : *v) pending.push_back(&element);
    }
  }
}

// The stripping also runs on a body that is no object; the rest needs named members.
void clean_request(Json& body) {
  strip_external_web_access(body);
  if (!body.is_object()) return;
  if (Json* input = json::find_member(body, "input"); input != nullptr && input->is_array()) {
    compat::drop_reasoning_items(*input);
  }
  if (Json* include = json::find_member(body, "include");
      include != nullptr && include->is_array()) {
    Json kept = Json::array();
    for (auto& element : *include) {
      if (!(element.is_string() &&
            element.get_ref<const std::string&>() == "reasoning.encrypted_content")) {
        kept.push_back(std::move(element));
      }
    }
    *include = std::move(kept);
    // An "include" that was empty from the start is dropped too. The pointer must not be used
    // after this removal.
    if (include->empty()) json::remove_member(body, "include");
  }
  if (Json* tools = json::find_member(body, "tools"); tools != nullptr && tools->is_array()) {
    compat::keep_supported_tools(*tools);
  }
}

}  // namespace qb::api_bridge::providers::xai
