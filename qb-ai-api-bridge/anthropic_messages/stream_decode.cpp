/*
 * Reads one upstream event into a typed form, then lets its type pick a branch that appends
 * neutral events to the result. What a later event needs is left in the stream's state: tool ids,
 * tool names and signatures by block index, and one input token count for the whole stream. Events
 * must therefore be passed in arrival order with the same state. Event and delta types without a
 * branch of their own go on as Raw.
 */
#include "qb-ai-api-bridge/anthropic_messages/stream_decode.h"

#include <string>
#include <string_view>
#include <utility>

#include "qb-ai-api-bridge/anthropic_messages/blocks.h"
#include "qb-ai-api-bridge/anthropic_messages/bodies.h"

namespace qb::api_bridge::anthropic_messages::stream {

namespace {

using json::Json;
using neutral::BridgeError;
using neutral::BridgeStreamEvent;
using neutral::ContentBlock;
using neutral::ContentBlockStop;
using neutral::Done;
using neutral::Error;
using neutral::Finish;
using neutral::FinishReason;
using neutral::Raw;
using neutral::ReasoningBlock;
using neutral::ReasoningDelta;
using neutral::Role;
using neutral::StreamState;
using neutral::TextDelta;
using neutral::ToolCallDelta;
using neutral::Usage;
using neutral::stream::Key;

// State keys. Those ending in a colon are prefixes that Key completes with the block index, so
// blocks do not overwrite each other; the input count has one plain key per stream.
constexpr std::string_view kToolIdKey = "anthropic_tool_id:";
constexpr std::string_view kToolNameKey = "anthropic_tool_name:";
constexpr std::string_view kInputTokensKey = "anthropic_input_tokens";
constexpr std::string_view kSignatureKey = "anthropic_signature:";

Error error_event(const AnthropicStreamEvent& event) {
  Error out;
  out.message = "Anthropic stream error";
  // "error" is no typed field, so it is looked up among the extra members. Its whole value goes
  // along as raw even when it holds no usable message: {"message":5} keeps the default text and
  // raw {"message":5}.
  if (auto it = event.extra.find("error"); it != event.extra.end()) {
    if (const Json* message = json::find_member(it->second, "message");
        message != nullptr && message->is_string()) {
      out.message = message->get<std::string>();
    }
    out.raw = it->second;
  }
  return out;
}

// Argument fragments carry only a block index upstream, so the id and name come from what the
// block's start stored. Without a stored id, index 2 gives "tool_call_2", which is the same for
// every fragment of that block.
ToolCallDelta tool_call_delta(const StreamState& state, std::uint64_t index,
                              std::string arguments) {
  ToolCallDelta out;
  const Json* id = state.get(Key(kToolIdKey, index));
  out.id =
      id != nullptr && id->is_string() ? id->get<std::string>() : Key("tool_call_", index).str();
  const Json* name = state.get(Key(kToolNameKey, index));
  if (name != nullptr && name->is_string() && !name->get_ref<const std::string&>().empty()) {
    out.name = name->get<std::string>();
  }
  out.arguments = std::move(arguments);
  return out;
}

}  // namespace

std::expected<std::vector<BridgeStreamEvent>, BridgeError> decode_stream_event(const Json& event,
                                                                               StreamState& state) {
  // Reading comes before any write to the state, which is what lets a failed event leave it
  // untouched.
  auto read = AnthropicStreamEvent::deserialize(event);
  if (!read) return std::unexpected(BridgeError(BridgeError::Kind::InvalidResponse, read.error()));
  AnthropicStreamEvent& e = *read;
  // A missing index counts as block 0.
  const std::uint64_t index = e.index ? static_cast<std::uint64_t>(*e.index) : 0;
  const std::string_view type = e.type ? std::string_view(*e.type) : std::string_view();

  std::vector<BridgeStreamEvent> events;
  // Copies the event as it arrived, so moves out of the typed form do not affect it.
  auto raw = [&] { events.emplace_back(Raw{event, {}}); };
  if (type == "ping") {
    // nothing to carry
  } else if (type == "error") {
    events.emplace_back(error_event(e));
  } else if (type == "message_start") {
    std::optional<std::string> id = e.message ? e.message->id : std::nullopt;
    std::optional<std::string> model = e.message ? e.message->model : std::nullopt;
    // Taken before id is moved away by the response start below.
    std::string message_id = id.value_or("anthropic_message");
    // The input count comes only here; the finish's usage usually holds the output alone.
    if (auto usage = usage_to_neutral(e.message ? e.message->usage : std::nullopt)) {
      if (usage->input_tokens) state.insert(kInputTokensKey, *usage->input_tokens);
    }
    neutral::stream::push_response_start(events, state, std::move(id), std::move(model));
    neutral::stream::push_message_start(events, state, std::move(message_id), Role::Assistant);
  } else if (type == "content_block_start") {
    if (!e.content_block) return events;
    const AnthropicContentBlock& block = *e.content_block;
    if (block.type == "tool_use") {
      // An empty id or name is not stored, so the deltas use the fallback. The values are stored
      // even when push_content_start sends nothing for a repeated index; later deltas then carry
      // the newer id.
      if (block.id && !block.id->empty()) state.insert(Key(kToolIdKey, index), *block.id);
      if (block.name && !block.name->empty()) {
        state.insert(Key(kToolNameKey, index), *block.name);
      }
    }
    neutral::stream::push_content_start(events, state, index, content_block_to_neutral(block));
  } else if (type == "content_block_delta") {
    if (!e.delta) return events;
    AnthropicDelta& delta = *e.delta;
    const std::string_view delta_type =
        delta.type ? std::string_view(*delta.type) : std::string_view();
    if (delta_type == "text_delta") {
      events.emplace_back(TextDelta{index, std::move(delta.text).value_or(std::string())});
    } else if (delta_type == "thinking_delta") {
      events.emplace_back(ReasoningDelta{index, std::move(delta.thinking).value_or(std::string())});
    } else if (delta_type == "input_json_delta") {
      events.emplace_back(
          tool_call_delta(state, index, std::move(delta.partial_json).value_or(std::string())));
    } else if (auto signature = delta.extra.find("signature"); delta_type == "signature_delta" &&
                                                               signature != delta.extra.end() &&
                                                               signature->second.is_string()) {
      // It goes on with the block's stop, which completes the thinking block.
      state.insert(Key(kSignatureKey, index), std::move(signature->second));
    } else {
      // Reached by a delta with an unknown or missing type, and by a signature that is no string.
      raw();
    }
  } else if (type == "content_block_stop") {
    std::optional<ContentBlock> block;
    // Removing the signature hands it over once: a second stop for the same index carries no
    // block.
    if (auto signature = state.remove(Key(kSignatureKey, index));
        signature && signature->is_string()) {
      block = ReasoningBlock{std::nullopt, signature->get<std::string>(), {}};
    }
    events.emplace_back(ContentBlockStop{index, std::move(block)});
  } else if (type == "message_delta") {
    std::optional<FinishReason> reason;
    if (e.delta && e.delta->stop_reason) {
      reason = finish_reason_from_stop_reason(*e.delta->stop_reason);
    }
    std::optional<Usage> usage = usage_to_neutral(e.usage);
    if (usage && !usage->input_tokens) {
      usage->input_tokens = state.index(kInputTokensKey);
      // The total is filled in only when the input count was borrowed from the start: 3 stored and
      // 7 in the finish give 10. With no stored count, input and total both stay absent.
      if (usage->input_tokens && usage->output_tokens && !usage->total_tokens) {
        usage->total_tokens = *usage->input_tokens + *usage->output_tokens;
      }
    }
    events.emplace_back(Finish{reason, std::move(usage), {}});
  } else if (type == "message_stop") {
    // A repeated "message_stop" yields no second Done.
    if (state.mark_once("response_done")) events.emplace_back(Done{usage_to_neutral(e.usage), {}});
  } else {
    raw();
  }
  return events;
}

}  // namespace qb::api_bridge::anthropic_messages::stream
