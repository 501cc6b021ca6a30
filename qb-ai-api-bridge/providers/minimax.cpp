/*
 * Adjusts a MiniMax chat body in place: system messages are merged and moved to the front, then
 * sampling values and the completion length are corrected where present. Each step looks up its
 * own member, so one that is absent does not affect the others.
 */
#include "qb-ai-api-bridge/providers/minimax.h"

#include <string>
#include <vector>

#include "core/text/unicode.h"
#include "qb-ai-api-bridge/compat/compat.h"
#include "qb-ai-api-bridge/wire/read.h"

namespace qb::api_bridge::providers::minimax {

namespace {

using json::Json;

std::string joined(const std::vector<std::string>& texts) {
  std::string out;
  for (const auto& text : texts) {
    // Testing the output rather than the position keeps a separator from leading the text when the
    // first parts are empty.
    if (!out.empty()) out += "\n\n";
    out += text;
  }
  return out;
}

void gather_system_messages(Json& messages) {
  std::vector<std::string> texts;
  Json::array_t kept;
  for (auto& message : messages) {
    if (!compat::string_member_is(message, "role", "system")) {
      kept.push_back(std::move(message));
      continue;
    }
    const Json* content = json::find_member(message, "content");
    // A system message without content is dropped, as it is not added to kept.
    if (content == nullptr) continue;
    std::string text;
    if (content->is_array()) {
      text = joined(compat::collect_text_parts(content->get_ref<const Json::array_t&>()));
    } else if (content->is_string()) {
      text = text::trim_unicode_whitespace(content->get_ref<const std::string&>());
    }
    if (!text.empty()) texts.push_back(std::move(text));
  }
  // If no system message has usable text, all of them vanish and no empty one is put in their
  // place.
  if (!texts.empty()) {
    Json system = Json::object();
    system["role"] = "system";
    system["content"] = joined(texts);
    kept.insert(kept.begin(), std::move(system));
  }
  messages = std::move(kept);
}

}  // namespace

void rewrite_chat_request(Json& upstream_request) {
  if (!upstream_request.is_object()) return;
  if (Json* messages = json::find_member(upstream_request, "messages");
      messages != nullptr && messages->is_array()) {
    gather_system_messages(*messages);
  }
  if (Json* temperature = json::find_member(upstream_request, "temperature")) {
    *temperature = compat::clamp_unit_interval(*temperature, 1.0);
  }
  if (Json* top_p = json::find_member(upstream_request, "top_p")) {
    *top_p = compat::clamp_unit_interval(*top_p, 0.95);
  }
  if (Json* tokens = json::find_member(upstream_request, "max_completion_tokens")) {
    const auto value = wire::non_negative_integer(*tokens);
    // For example, 2047 stays, while 0 and 4096 both become 2048.
    if (!value || *value < 1 || *value > 2047) *tokens = 2048;
  }
}

}  // namespace qb::api_bridge::providers::minimax
