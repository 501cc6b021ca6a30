#include <string>
#include <utility>

#include "core/json/json.h"
#include "qb-ai-api-bridge/openai_chat/stream.h"

namespace qb::api_bridge::openai_chat {

using json::Json;
using neutral::BridgeSseEvent;
using neutral::BridgeStreamEvent;
using neutral::ContentBlockStart;
using neutral::ContentBlockStop;
using neutral::Done;
using neutral::Error;
using neutral::Finish;
using neutral::FinishReason;
using neutral::MessageStart;
using neutral::Raw;
using neutral::ReasoningDelta;
using neutral::ResponseStart;
using neutral::StreamState;
using neutral::TextDelta;
using neutral::ToolCallDelta;
using neutral::Usage;

namespace stream {

using neutral::stream::Key;

namespace {

// The chunk id every chunk after the first carries (the SDKs take the usage and the other
// top-level members of a chunk only from chunks that carry an id); the role was sent; a tool
// call was sent.
constexpr std::string_view kChunkId = "openaiChatChunkId";
constexpr std::string_view kRoleSent = "openaiChatRoleSent";
constexpr std::string_view kToolCallSent = "openaiChatToolCallSent";
// A finish was sent; the usage a finish carried, for a Done that carries none.
constexpr std::string_view kFinishSent = "openaiChatFinishSent";
constexpr std::string_view kFinishUsage = "openaiChatFinishUsage";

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

Json optional_text(const std::optional<std::string>& text) {
  return text ? Json(*text) : Json(nullptr);
}

Json count(const std::optional<std::uint64_t>& value) {
  return value ? Json(*value) : Json(nullptr);
}

struct Encoder {
  StreamState& state;

  Json operator()(const ResponseStart& event) const {
    state.insert(kChunkId, event.id ? *event.id : std::string("chatcmpl_bridge"));
    Json out = Json::object();
    out["id"] = optional_text(event.id);
    out["model"] = optional_text(event.model);
    out["choices"] = Json::array();
    return out;
  }
  Json operator()(const MessageStart& event) const {
    state.mark_once(kRoleSent);
    return choice_delta("role", role_text(event.role));
  }
  // A refusal arrives as one whole block; other blocks show through their deltas.
  Json operator()(const ContentBlockStart& event) const {
    if (auto refusal = neutral::stream::refusal_text(event.block)) {
      return choice_delta("refusal", *refusal);
    }
    return empty_choices();
  }
  Json operator()(const ContentBlockStop&) const { return empty_choices(); }
  Json operator()(const TextDelta& event) const { return choice_delta("content", event.text); }
  Json operator()(const ReasoningDelta& event) const {
    return choice_delta("reasoning_content", event.text);
  }
  Json operator()(const ToolCallDelta& event) const {
    state.mark_once(kToolCallSent);
    Json function = Json::object();
    if (event.name) function["name"] = *event.name;
    function["arguments"] = event.arguments;
    Json call = json::object_with_room(4);
    call["index"] = tool_call_index(state, event.id);
    call["id"] = event.id;
    call["type"] = "function";
    call["function"] = std::move(function);
    return choice_delta("tool_calls", Json::array({std::move(call)}));
  }
  // {"choices": [{"index": 0, "delta": {}, "finish_reason": ...}]}. A started answer whose
  // message never started still names its role (the client's assembly of the answer needs one
  // per choice); without a known reason the calls sent decide.
  Json finish_chunk(std::optional<FinishReason> finish_reason) const {
    state.mark_once(kFinishSent);
    Json delta = Json::object();
    if (state.get(kChunkId) != nullptr && state.mark_once(kRoleSent)) delta["role"] = "assistant";
    Json choice = Json::object();
    choice["index"] = 0;
    choice["delta"] = std::move(delta);
    auto reason = finish_reason_text(finish_reason);
    if (!reason) reason = state.get(kToolCallSent) != nullptr ? "tool_calls" : "stop";
    choice["finish_reason"] = *reason;
    Json out = Json::object();
    out["choices"] = Json::array({std::move(choice)});
    return out;
  }
  // A finish without a reason (the end of one message of a Responses answer, with calls that
  // may follow) waits for the end of the answer, where the calls sent decide the reason.
  Json operator()(const Finish& event) const {
    if (auto usage = usage_object(event.usage)) state.insert(kFinishUsage, std::move(*usage));
    if (!event.reason) return empty_choices();
    return finish_chunk(event.reason);
  }
  // The usage of the answer; a stream that ended without a finish gets it here.
  Json operator()(const Done& event) const {
    Json out = state.get(kFinishSent) == nullptr && state.get(kChunkId) != nullptr
                   ? finish_chunk(std::nullopt)
                   : empty_choices();
    auto usage = usage_object(event.usage);
    const Json* finish_usage = state.get(kFinishUsage);
    out["usage"] = usage ? std::move(*usage) : finish_usage ? *finish_usage : Json(nullptr);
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

std::uint64_t tool_call_index(StreamState& state, std::string_view id) {
  Key key("openaiChatToolCallIndex:");
  key.text(id);
  if (auto stored = state.index(key)) return *stored;
  std::uint64_t index = neutral::stream::next_output_index(state);
  state.insert(key, index);
  return index;
}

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

std::optional<Json> usage_object(const std::optional<Usage>& usage) {
  if (!usage) return std::nullopt;
  Json out = json::object_with_room(3);
  out["prompt_tokens"] = count(usage->input_tokens);
  out["completion_tokens"] = count(usage->output_tokens);
  out["total_tokens"] = count(usage->total_tokens);
  return out;
}

BridgeSseEvent encode_events(StreamState& state, const BridgeStreamEvent& event) {
  Json data = std::visit(Encoder{state}, event);
  const Json* id = state.get(kChunkId);
  if (id != nullptr && data.is_object() && !data.contains("id")) {
    Json chunk = Json::object();
    chunk["id"] = *id;
    for (auto it = data.begin(); it != data.end(); ++it) chunk[it.key()] = std::move(it.value());
    data = std::move(chunk);
  }
  return BridgeSseEvent{std::nullopt, std::move(data)};
}

std::vector<BridgeSseEvent> encode_events(StreamState& state,
                                          const std::vector<BridgeStreamEvent>& events) {
  std::vector<BridgeSseEvent> out;
  out.reserve(events.size());
  for (const auto& event : events) out.push_back(encode_events(state, event));
  return out;
}

}  // namespace stream

}  // namespace qb::api_bridge::openai_chat
