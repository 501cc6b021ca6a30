/*
 * Turns one parsed generateContent body into the neutral event list that a stream of the same
 * answer would give. decode_response walks the parts of the first candidate in order, lets
 * part_to_block classify each one, and wraps the block in start, delta and stop events under its
 * position. The call ids seen and the saw_call flag live only for one decode, so no state passes
 * between answers.
 */
#include "qb-ai-api-bridge/gemini_generate_content/response.h"

#include <set>
#include <string>
#include <utility>

#include "qb-ai-api-bridge/gemini_generate_content/parts.h"
#include "qb-ai-api-bridge/wire/read.h"

namespace qb::api_bridge::gemini_generate_content::response {

namespace {

using json::Json;
using neutral::BridgeError;
using neutral::BridgeStreamEvent;
using neutral::ContentBlock;
using neutral::ContentBlockStart;
using neutral::ContentBlockStop;
using neutral::Done;
using neutral::Finish;
using neutral::FinishReason;
using neutral::MessageStart;
using neutral::ReasoningBlock;
using neutral::ReasoningDelta;
using neutral::ResponseStart;
using neutral::Role;
using neutral::TextBlock;
using neutral::TextDelta;
using neutral::ToolCallBlock;
using neutral::ToolCallDelta;
using neutral::Usage;

// A call's arguments as one text: a string's own text, any other value its compact JSON.
std::string call_arguments_text(const Json& arguments) {
  if (arguments.is_string()) return arguments.get<std::string>();
  return json::to_compact(arguments);
}

}  // namespace

std::expected<std::vector<BridgeStreamEvent>, BridgeError> decode_response(const Json& body) {
  std::vector<BridgeStreamEvent> events;
  events.emplace_back(ResponseStart{
      wire::string_member(body, "responseId"), wire::string_member(body, "modelVersion"), {}});
  const Json* candidates = json::find_member(body, "candidates");
  if (candidates == nullptr || !candidates->is_array()) {
    return std::unexpected(
        BridgeError(BridgeError::Kind::InvalidResponse, "Gemini response missing candidates"));
  }
  // Read before the candidates, so an answer with an empty array still reports its usage in Done.
  std::optional<Usage> usage = mapping::read_usage_metadata(body);
  if (!candidates->empty()) {
    const Json& candidate = candidates->front();
    events.emplace_back(MessageStart{Role::Assistant, std::string(kMessageId), {}});
    const Json* parts = nullptr;
    if (const Json* content = json::find_member(candidate, "content")) {
      parts = json::find_member(*content, "parts");
    }
    bool saw_call = false;
    std::set<std::string, std::less<>> call_ids;
    if (parts != nullptr && parts->is_array()) {
      // Room for three events a part plus Finish and Done: with three parts, 2 + 9 + 2 = 13.
      events.reserve(events.size() + 3 * parts->size() + 2);
      std::uint64_t index = 0;
      for (const Json& part : *parts) {
        ContentBlock block = content::part_to_block(part);
        if (auto* call = std::get_if<ToolCallBlock>(&block)) {
          saw_call = true;
          if (const Json* inner = member(part, "functionCall", "function_call")) {
            // The id is settled before any event is built, so start, delta and stop carry the same
            // one. Two calls to "read" without ids become "read" and "read_2".
            call->id = content::unique_call_id(
                *inner, [&](std::string_view id) { return call_ids.contains(id); });
          }
          call_ids.insert(call->id);
        }
        // The start takes a copy, because the branches below still read the block and the stop
        // moves it away last.
        events.emplace_back(ContentBlockStart{index, block});
        if (const auto* text = std::get_if<TextBlock>(&block)) {
          events.emplace_back(TextDelta{index, text->text});
        } else if (const auto* call = std::get_if<ToolCallBlock>(&block)) {
          events.emplace_back(
              ToolCallDelta{call->name, call->id, call_arguments_text(call->arguments)});
        } else if (const auto* reasoning = std::get_if<ReasoningBlock>(&block)) {
          // A reasoning block without text, such as one from an empty thought, gets its start and
          // stop but no delta.
          if (reasoning->text) events.emplace_back(ReasoningDelta{index, *reasoning->text});
        }
        events.emplace_back(ContentBlockStop{index, std::move(block)});
        ++index;
      }
    }
    if (auto reason = wire::string_member(candidate, "finishReason")) {
      FinishReason mapped = mapping::finish_reason_from_gemini(*reason);
      // Only Stop is rewritten: an answer cut off by MAX_TOKENS after a call keeps its length
      // reason.
      if (mapped == FinishReason::Stop && saw_call) mapped = FinishReason::ToolCall;
      events.emplace_back(Finish{mapped, usage, {}});
    }
  }
  events.emplace_back(Done{usage, {}});
  return events;
}

}  // namespace qb::api_bridge::gemini_generate_content::response
