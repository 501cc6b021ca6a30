/*
 * Writes a finished answer as one generateContent body with a single candidate. collect_response
 * first folds the events into whole items, so text split over deltas is already joined here, and
 * the loop only maps items to parts in their order. The members around the parts are then added,
 * the optional ones only when the fold has them.
 */
#include <utility>

#include "qb-ai-api-bridge/collect/collect.h"
#include "qb-ai-api-bridge/gemini_generate_content/parts.h"
#include "qb-ai-api-bridge/gemini_generate_content/response.h"
#include "qb-ai-api-bridge/neutral/stream.h"

namespace qb::api_bridge::gemini_generate_content::response {

using collect::BridgeResponse;
using json::Json;
using neutral::BridgeStreamEvent;
using neutral::MessageItem;
using neutral::ReasoningItem;
using neutral::ToolCallItem;

Json encode_response(const std::vector<BridgeStreamEvent>& events) {
  BridgeResponse folded = collect::collect_response(events);
  Json parts = Json::array();
  for (const auto& item : folded.output) {
    if (const auto* message = std::get_if<MessageItem>(&item)) {
      for (const auto& block : message->content) {
        // The kind has no refusal part: a refusal reads as text.
        if (auto refusal = neutral::stream::refusal_text(block)) {
          Json text = Json::object();
          text["text"] = *refusal;
          parts.push_back(std::move(text));
          continue;
        }
        parts.push_back(content::block_to_part(block));
      }
    } else if (const auto* call = std::get_if<ToolCallItem>(&item)) {
      // Arguments must be an object here, so text that is not JSON is wrapped: "not json" becomes
      // {"value":"not json"}. The signature kept in the call's extensions goes back beside the
      // call.
      parts.push_back(content::function_call_part(
          call->id, call->name, neutral::stream::arguments_object(call->arguments),
          content::extension_thought_signature(&call->extensions)));
    } else if (const auto* reasoning = std::get_if<ReasoningItem>(&item)) {
      // Empty reasoning gives no part; if nothing else follows, the fallback below fills the
      // answer.
      if (!reasoning->text || reasoning->text->empty()) continue;
      Json part = Json::object();
      part["thought"] = true;
      part["text"] = *reasoning->text;
      parts.push_back(std::move(part));
    }
  }
  // A candidate is written with at least one part, so an answer without output carries one empty
  // text.
  if (parts.empty()) {
    Json empty = Json::object();
    empty["text"] = "";
    parts.push_back(std::move(empty));
  }
  Json content = Json::object();
  content["role"] = "model";
  content["parts"] = std::move(parts);
  Json candidate = Json::object();
  candidate["content"] = std::move(content);
  // Clients end the turn at a finish reason: an answer that gave none stopped.
  candidate["finishReason"] =
      folded.finish_reason ? mapping::finish_reason_to_gemini(*folded.finish_reason) : "STOP";
  // Members are inserted in the order in which they are written out, which the tests compare as
  // text.
  Json body = Json::object();
  if (folded.id) body["responseId"] = *folded.id;
  body["candidates"] = Json::array({std::move(candidate)});
  if (folded.usage) body["usageMetadata"] = mapping::usage_metadata(*folded.usage);
  if (folded.model) body["modelVersion"] = *folded.model;
  return body;
}

}  // namespace qb::api_bridge::gemini_generate_content::response
