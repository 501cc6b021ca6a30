/*
 * Turns one complete chat answer into a flat list of neutral events. decode_response reads the
 * body, folds the two spellings of the token counts into one usage, then walks the choices and
 * pushes content, refusal, reasoning and tool calls as whole blocks under one running index. The
 * ids of all calls are gathered before the first choice is walked, because invented ids must avoid
 * those the answer names. The same usage goes on each Finish and on the closing Done.
 */
#include "qb-ai-api-bridge/openai_chat/response.h"

#include <set>
#include <string>
#include <utility>

#include "core/text/unicode.h"
#include "qb-ai-api-bridge/neutral/stream.h"
#include "qb-ai-api-bridge/openai_chat/stream.h"

namespace qb::api_bridge::openai_chat {

using json::Json;
using neutral::BridgeError;
using neutral::BridgeStreamEvent;
using neutral::Done;
using neutral::Finish;
using neutral::FinishReason;
using neutral::MessageStart;
using neutral::parse_role;
using neutral::ReasoningBlock;
using neutral::ResponseStart;
using neutral::Role;
using neutral::ToolCallBlock;
using neutral::Usage;
using openai::OpenAiUsage;

namespace response {

namespace {

// The arguments of a call: null for none or blank text, the parsed value, else the text itself
// (a call whose arguments are cut off or malformed keeps what the model wrote).
Json call_arguments(const std::optional<std::string>& text) {
  if (!text || text::trim_unicode_whitespace(*text).empty()) return nullptr;
  auto parsed = neutral::stream::parse_arguments(*text);
  return parsed ? std::move(*parsed) : Json(*text);
}

// Ids of the calls of one answer: a call without one (or with an empty one) gets "tool_call_" +
// choice + "_" + position, made unique among the ids the answer names.
class CallIds {
 public:
  // All choices are scanned up front, so an id named late in the answer already blocks an invented
  // one that comes earlier.
  explicit CallIds(const std::vector<ChatChoice>& choices) {
    for (const auto& choice : choices) {
      if (!choice.message) continue;
      for (const auto& call : choice.message->tool_calls) {
        if (call.id && !call.id->empty()) taken_.insert(*call.id);
      }
    }
  }

  // Choice 0, position 2 gives "tool_call_0_2"; when that is taken, the loop tries
  // "tool_call_0_2_1", then "tool_call_0_2_2". A given id goes back unchanged.
  std::string id_for(const std::optional<std::string>& id, std::uint64_t choice,
                     std::size_t position) {
    if (id && !id->empty()) return *id;
    std::string base = "tool_call_" + std::to_string(choice) + "_" + std::to_string(position);
    std::string candidate = base;
    for (std::size_t n = 1; taken_.contains(candidate); ++n) {
      candidate = base + "_" + std::to_string(n);
    }
    // Recording the new id keeps later ones apart too: two choices that both lack an index count
    // as choice 0, so their first calls would otherwise both be "tool_call_0_0".
    taken_.insert(candidate);
    return candidate;
  }

 private:
  std::set<std::string, std::less<>> taken_;
};

}  // namespace

// Each count falls back by itself: input 7 with prompt 10 gives 7, prompt 10 alone gives 10. The
// stream decoder calls this too, so both paths count alike.
std::optional<Usage> neutral_usage(const std::optional<OpenAiUsage>& usage) {
  if (!usage) return std::nullopt;
  return Usage{usage->input_tokens ? usage->input_tokens : usage->prompt_tokens,
               usage->output_tokens ? usage->output_tokens : usage->completion_tokens,
               usage->total_tokens};
}

std::expected<std::vector<BridgeStreamEvent>, BridgeError> decode_response(Json body) {
  auto read = ChatCompletionResponse::deserialize(body);
  if (!read) return std::unexpected(BridgeError(BridgeError::Kind::InvalidResponse, read.error()));
  ChatCompletionResponse& response = *read;
  std::optional<Usage> usage = neutral_usage(response.usage);
  CallIds call_ids(response.choices);
  std::vector<BridgeStreamEvent> events;
  events.emplace_back(ResponseStart{response.id, response.model, {}});
  for (auto& choice : response.choices) {
    if (!choice.message) continue;
    ChatMessage& message = *choice.message;
    std::uint64_t c = choice.index.value_or(0);
    // The choice number keeps message ids apart within one answer: "chatcmpl-9" with index 2 gives
    // "chatcmpl-9:2".
    std::string id = response.id.value_or("chatcmpl");
    id.append(":").append(std::to_string(c));
    events.emplace_back(
        MessageStart{parse_role(message.role).value_or(Role::Assistant), std::move(id), {}});
    // Shared by all blocks of this choice, so text, reasoning and one call get 0, 1 and 2.
    std::uint64_t index = 0;
    for (auto& block : openai::content::to_blocks(message.content)) {
      neutral::stream::push_block_events(events, index++, std::move(block));
    }
    // Refusal and reasoning are read from the extra fields; null, a number or an empty string adds
    // no block and uses up no index.
    if (auto it = message.extra.find("refusal");
        it != message.extra.end() && it->second.is_string() &&
        !it->second.get_ref<const std::string&>().empty()) {
      neutral::stream::push_block_events(
          events, index++, neutral::stream::refusal_block(it->second.get<std::string>()));
    }
    if (auto it = message.extra.find("reasoning_content");
        it != message.extra.end() && it->second.is_string() &&
        !it->second.get_ref<const std::string&>().empty()) {
      neutral::stream::push_block_events(
          events, index++, ReasoningBlock{it->second.get<std::string>(), std::nullopt, {}});
    }
    for (std::size_t p = 0; p < message.tool_calls.size(); ++p) {
      ChatToolCall& call = message.tool_calls[p];
      ToolCallBlock block;
      block.id = call_ids.id_for(call.id, c, p);
      // A call without a function still becomes a block, with an empty name and null arguments.
      if (call.function) {
        block.name = call.function->name.value_or(std::string());
        block.arguments = call_arguments(call.function->arguments);
      }
      neutral::stream::push_block_events(events, index++, std::move(block));
    }
    std::optional<FinishReason> reason;
    if (choice.finish_reason) reason = stream::finish_reason_from_chat(*choice.finish_reason);
    events.emplace_back(Finish{reason, usage, {}});
  }
  events.emplace_back(Done{usage, {}});
  return events;
}

}  // namespace response

}  // namespace qb::api_bridge::openai_chat
