/*
 * Picks the rewrite functions of one provider and runs them at fixed points of a bridged call.
 * ProviderCompat::detect turns the provider id into one alternative of `rules`, and the other
 * functions test which alternative is held and hand the body or events to that provider's code. An
 * alternative that a function does not name leaves its input unchanged. Kimi and MiniMax also keep
 * their stream state inside the alternative, so it lives as long as the ProviderCompat value.
 */
#include "qb-ai-api-bridge/providers/provider_compat.h"

#include "qb-ai-api-bridge/compat/compat.h"
#include "qb-ai-api-bridge/providers/dashscope.h"
#include "qb-ai-api-bridge/providers/mimo.h"
#include "qb-ai-api-bridge/providers/minimax.h"
#include "qb-ai-api-bridge/providers/xai.h"
#include "qb-ai-api-bridge/providers/zai.h"

namespace qb::api_bridge::providers {

using json::Json;
using neutral::ApiType;
using neutral::BridgeStreamEvent;

ThinkingPreference thinking_preference(std::optional<std::string_view> effort) {
  if (!effort) return ThinkingPreference::Unset;
  return compat::is_off_word(*effort) ? ThinkingPreference::Disabled : ThinkingPreference::Enabled;
}

ProviderCompat ProviderCompat::detect(std::string_view provider_id, deepseek::DeepSeekFlags flags,
                                      ThinkingPreference preference) {
  // Unset counts as enabled. The result is stored only for DashScope and Zai; the other
  // alternatives ignore the preference.
  const bool thinking_enabled = preference != ThinkingPreference::Disabled;
  if (provider_id == "deepseek") return {DeepSeek{flags}};
  if (provider_id == "kimi") return {Kimi{}};
  if (provider_id == "mimo") return {MiMo{}};
  if (provider_id == "minimax") return {MiniMax{}};
  if (provider_id == "qwen" || provider_id == "dashscope") return {DashScope{thinking_enabled}};
  if (provider_id == "xai") return {Xai{}};
  if (provider_id == "zai") return {Zai{thinking_enabled}};
  return {None{}};
}

// Changes only the body passed in, and only for MiMo. A body without a "choices" array, such as
// one holding just an "id", is left as it is.
void ProviderCompat::fix_upstream_response(Json& body) const {
  if (!std::holds_alternative<MiMo>(rules)) return;
  Json* choices = json::find_member(body, "choices");
  if (choices == nullptr || !choices->is_array()) return;
  for (auto& choice : *choices) {
    compat::null_tool_calls_to_empty(choice, "message");
    compat::null_tool_calls_to_empty(choice, "delta");
  }
}

// get_if gives a pointer into `rules`, so the rewrites update the stored state itself. Working on
// a copy would lose a tag or section cut between two chunks, along with the block numbers handed
// out so far.
void ProviderCompat::fix_stream_events(std::vector<BridgeStreamEvent>& events) {
  if (auto* kimi = std::get_if<Kimi>(&rules)) {
    kimi::rewrite_stream_events(kimi->state, events);
  } else if (auto* minimax = std::get_if<MiniMax>(&rules)) {
    minimax::think_tags::rewrite_stream_events(minimax->state, events);
  }
}

// Kimi, Xai and None have no branch here, so their chat bodies go out unchanged. The client's body
// goes only to the providers whose rules take it; MiniMax works from the upstream body alone.
void rewrite_chat_request(const ProviderCompat& compat, ApiType client_api,
                          const Json& client_request, Json& upstream_request) {
  const auto& rules = compat.rules;
  if (const auto* deepseek = std::get_if<ProviderCompat::DeepSeek>(&rules)) {
    deepseek::rewrite_chat_request(deepseek->flags, client_api, client_request, upstream_request);
  } else if (std::holds_alternative<ProviderCompat::MiMo>(rules)) {
    mimo::rewrite_chat_request(client_api, client_request, upstream_request);
  } else if (std::holds_alternative<ProviderCompat::MiniMax>(rules)) {
    minimax::rewrite_chat_request(upstream_request);
  } else if (const auto* dashscope = std::get_if<ProviderCompat::DashScope>(&rules)) {
    dashscope::rewrite_chat_request(dashscope->thinking_enabled, client_request, upstream_request);
  } else if (const auto* zai = std::get_if<ProviderCompat::Zai>(&rules)) {
    zai::rewrite_chat_request(zai->thinking_enabled, client_request, upstream_request);
  }
}

// Only DeepSeek and Kimi have rules for this target, and Kimi's do not depend on the client's API.
void rewrite_anthropic_request(const ProviderCompat& compat, ApiType client_api,
                               Json& upstream_request) {
  if (const auto* deepseek = std::get_if<ProviderCompat::DeepSeek>(&compat.rules)) {
    deepseek::rewrite_anthropic_request(deepseek->flags, client_api, upstream_request);
  } else if (std::holds_alternative<ProviderCompat::Kimi>(compat.rules)) {
    kimi::rewrite_request(upstream_request);
  }
}

void rewrite_responses_request(const ProviderCompat& compat, Json& upstream_request) {
  if (std::holds_alternative<ProviderCompat::Xai>(compat.rules))
    xai::clean_request(upstream_request);
}

}  // namespace qb::api_bridge::providers
