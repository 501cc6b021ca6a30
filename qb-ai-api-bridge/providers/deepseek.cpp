/*
 * Rewrites a request body in place for DeepSeek's chat or Anthropic endpoint. The chat path first
 * has the shared history repair complete the conversation, then writes an explicit thinking type;
 * the Anthropic path moves thinking blocks forward, then writes that type only to turn thinking
 * off. Both read the upstream tool_choice, because a forced tool rules thinking out.
 */
#include "qb-ai-api-bridge/providers/deepseek.h"

#include <algorithm>
#include <optional>

#include "qb-ai-api-bridge/compat/compat.h"
#include "qb-ai-api-bridge/compat/history.h"

namespace qb::api_bridge::providers::deepseek {

namespace {

using compat::set_thinking_type;
using compat::string_member_is;
using json::Json;
using neutral::ApiType;

bool has_web_search_tool(const Json& body) {
  const Json* tools = json::find_member(body, "tools");
  if (tools == nullptr || !tools->is_array()) return false;
  return std::any_of(tools->begin(), tools->end(), [](const Json& tool) {
    return tool.is_object() && string_member_is(tool, "type", "web_search_20250305");
  });
}

// Text made of spaces still counts as filled; a missing, non-string or zero-length value does not.
bool is_filled_thinking_block(const Json& block) {
  if (!block.is_object() || !string_member_is(block, "type", "thinking")) return false;
  const Json* text = json::find_member(block, "thinking");
  return text != nullptr && text->is_string() && !text->get_ref<const std::string&>().empty();
}

}  // namespace

void rewrite_chat_request(const DeepSeekFlags& flags, ApiType client_api,
                          const Json& client_request, Json& upstream_request) {
  const bool replay =
      client_api != ApiType::OpenAiChat && flags.thinking && flags.replay_reasoning_content;
  compat::repair_chat_history(client_api, client_request, upstream_request,
                              replay ? std::optional(kReasoningPlaceholder) : std::nullopt);
  // The repair above has already run by now, so it receives bodies that are not objects too.
  if (!upstream_request.is_object()) return;
  const bool forced =
      compat::tool_choice_forces_tool(json::find_member(upstream_request, "tool_choice"));
  set_thinking_type(upstream_request, flags.thinking && !forced ? "enabled" : "disabled");
}

void order_thinking_first(Json& body) {
  Json* messages = json::find_member(body, "messages");
  if (messages == nullptr || !messages->is_array()) return;
  for (auto& message : *messages) {
    if (!message.is_object() || !string_member_is(message, "role", "assistant")) continue;
    Json* content = json::find_member(message, "content");
    if (content == nullptr || !content->is_array() || content->empty()) continue;
    auto& blocks = content->get_ref<Json::array_t&>();
    auto found = std::find_if(blocks.begin(), blocks.end(), is_filled_thinking_block);
    if (found == blocks.end() || found == blocks.begin()) continue;
    // A text block, or an empty thinking block, ahead of the found one stops the move.
    const bool only_tool_use = std::all_of(blocks.begin(), found, [](const Json& block) {
      return block.is_object() && string_member_is(block, "type", "tool_use");
    });
    // Moves the one found block to the front and keeps the rest in order: tool_use 1, tool_use 2,
    // thinking becomes thinking, tool_use 1, tool_use 2.
    if (only_tool_use) std::rotate(blocks.begin(), found, found + 1);
  }
}

void rewrite_anthropic_request(const DeepSeekFlags& flags, ApiType client_api,
                               Json& upstream_request) {
  order_thinking_first(upstream_request);
  if (!upstream_request.is_object()) return;
  // With the flag off, a body that does not itself ask for thinking leaves here without gaining a
  // thinking member.
  if (!flags.thinking) {
    const Json* thinking = json::find_member(upstream_request, "thinking");
    if (thinking == nullptr || !thinking->is_object() ||
        !(string_member_is(*thinking, "type", "enabled") ||
          string_member_is(*thinking, "type", "adaptive"))) {
      return;
    }
  }
  // A forced tool goes straight to disabling, whatever the client; without one, it takes both a
  // non-Anthropic client and a web search tool.
  if (!compat::tool_choice_forces_tool(json::find_member(upstream_request, "tool_choice"))) {
    if (client_api == ApiType::Anthropic || !has_web_search_tool(upstream_request)) return;
  }
  set_thinking_type(upstream_request, "disabled");
}

}  // namespace qb::api_bridge::providers::deepseek
