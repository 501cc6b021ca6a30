/*
 * Turns neutral stream events into OpenAI chat completion chunks, one SSE event per input event.
 * encode_events hands each event to Encoder through std::visit, and the matching overload builds
 * the chunk's JSON. StreamState is used only for tool calls, where tool_call_index ties a call id
 * to a stable position. One state must therefore serve a whole stream, with its events encoded in
 * arrival order.
 */
#include <string>
#include <utility>

#include "qb-ai-api-bridge/openai_chat_stream.h"

namespace qb::api_bridge::openai_chat {

namespace stream {

using api_bridge::stream::Key;

namespace {

// The chunk for an event with no delta of its own: "choices" is present but empty rather than left
// out.
Json empty_choices() {
  Json out = Json::object();
  out["choices"] = Json::array();
  return out;
}

// {"choices": [{"index": 0, "delta": {key: value}}]}
Json choice_delta(std::string_view key, Json value) {
  Json delta = Json::object();
  delta[key] = std::move(value);
  Json choice = json::object_with_room(2);
  choice["index"] = 0;
  choice["delta"] = std::move(delta);
  Json out = Json::object();
  out["choices"] = Json::array({std::move(choice)});
  return out;
}

// A missing text becomes an explicit null, so the key stays in the chunk.
Json optional_text(const std::optional<std::string>& text) {
  return text ? Json(*text) : Json(nullptr);
}

Json count(const std::optional<std::uint64_t>& value) {
  return value ? Json(*value) : Json(nullptr);
}

// std::visit needs a matching overload for each alternative of BridgeStreamEvent, so a new kind of
// event also needs one here.
struct Encoder {
  // A reference, so an index stored while encoding one delta is found by the encoder built for the
  // next one.
  StreamState& state;

  Json operator()(const ResponseStart& event) const {
    Json out = json::object_with_room(3);
    out["id"] = optional_text(event.id);
    out["model"] = optional_text(event.model);
    out["choices"] = Json::array();
    return out;
  }
  Json operator()(const MessageStart& event) const {
    return choice_delta("role", role_text(event.role));
  }
  // Block boundaries have no delta in this format; an empty chunk keeps one output per input.
  Json operator()(const ContentBlockStart&) const { return empty_choices(); }
  Json operator()(const ContentBlockStop&) const { return empty_choices(); }
  Json operator()(const TextDelta& event) const { return choice_delta("content", event.text); }
  Json operator()(const ReasoningDelta& event) const {
    return choice_delta("reasoning_content", event.text);
  }
  // The id and type are repeated on each delta of a call, while the name is written only when the
  // event carries one. The arguments go out as the fragment received, not as parsed JSON.
  Json operator()(const ToolCallDelta& event) const {
    Json function = json::object_with_room(2);
    if (event.name) function["name"] = *event.name;
    function["arguments"] = event.arguments;
    Json call = json::object_with_room(4);
    call["index"] = tool_call_index(state, event.id);
    call["id"] = event.id;
    call["type"] = "function";
    call["function"] = std::move(function);
    return choice_delta("tool_calls", Json::array({std::move(call)}));
  }
  // The delta is an empty object here; a reason without a text is written as null.
  Json operator()(const Finish& event) const {
    Json choice = json::object_with_room(3);
    choice["index"] = 0;
    choice["delta"] = Json::object();
    auto reason = finish_reason_text(event.reason);
    choice["finish_reason"] = reason ? Json(*reason) : Json(nullptr);
    Json out = Json::object();
    out["choices"] = Json::array({std::move(choice)});
    return out;
  }
  // Usage travels in a chunk with empty choices; without usage the key is still written, as null.
  Json operator()(const Done& event) const {
    Json out = empty_choices();
    out["usage"] = usage_object(event.usage).value_or(nullptr);
    return out;
  }
  Json operator()(const Error& event) const {
    Json error = json::object_with_room(2);
    error["message"] = event.message;
    error["raw"] = event.raw.value_or(nullptr);
    Json out = Json::object();
    out["error"] = std::move(error);
    return out;
  }
  Json operator()(const Raw& event) const { return event.value; }
};

}  // namespace

// Looks the id up before taking a new index, so fragments of one call share an index. With ids a,
// b, a, the third call returns what the first one stored.
std::uint64_t tool_call_index(StreamState& state, std::string_view id) {
  Key key("openaiChatToolCallIndex:");
  key.text(id);
  if (auto stored = state.index(key)) return *stored;
  std::uint64_t index = api_bridge::stream::next_output_index(state);
  state.insert(key, index);
  return index;
}

// Both a missing reason and Unknown give no text, which the Finish overload writes as null.
std::optional<std::string_view> finish_reason_text(std::optional<FinishReason> reason) {
  if (!reason) return std::nullopt;
  switch (*reason) {
    case FinishReason::Stop:
      return "stop";
    case FinishReason::Length:
      return "length";
    case FinishReason::ToolCall:
      return "tool_calls";
    case FinishReason::ContentFilter:
      return "content_filter";
    case FinishReason::Error:
      return "error";
    case FinishReason::Unknown:
      break;
  }
  return std::nullopt;
}

// Counts are passed on singly and the total is not summed: input 5 and output 2 without a total
// give 5, 2 and null.
std::optional<Json> usage_object(const std::optional<Usage>& usage) {
  if (!usage) return std::nullopt;
  Json out = json::object_with_room(3);
  out["prompt_tokens"] = count(usage->input_tokens);
  out["completion_tokens"] = count(usage->output_tokens);
  out["total_tokens"] = count(usage->total_tokens);
  return out;
}

BridgeSseEvent encode_events(StreamState& state, const BridgeStreamEvent& event) {
  return BridgeSseEvent{std::nullopt, std::visit(Encoder{state}, event)};
}

// Encodes in order against the one state, since tool call indexes depend on which id comes first.
std::vector<BridgeSseEvent> encode_events(StreamState& state,
                                          const std::vector<BridgeStreamEvent>& events) {
  std::vector<BridgeSseEvent> out;
  out.reserve(events.size());
  for (const auto& event : events) out.push_back(encode_events(state, event));
  return out;
}

}  // namespace stream

}  // namespace qb::api_bridge::openai_chat
