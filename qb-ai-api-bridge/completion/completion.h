#pragma once

// A finished answer, held as its neutral events, as the one body the client's API kind expects
// when it did not ask for a stream; and the decoding of an upstream's whole answer by its kind.
//
// Bodies without the upstream's ids use fixed ids: "chatcmpl_bridge", "msg_bridge",
// "resp_bridge", "rs_bridge", and "call_bridge" for the first call without an id (the next ones
// "call_bridge_1", "call_bridge_2", ... so that a client can tell them apart).

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "qb-ai-api-bridge/neutral/model.h"

namespace qb::api_bridge::completion {

// The upstream's whole answer, in the upstream's kind, as neutral events; the decoder's error
// unchanged.
std::expected<std::vector<neutral::BridgeStreamEvent>, neutral::BridgeError>
decode_upstream_response(neutral::ApiType upstream, json::Json body);

struct SummaryToolCall {
  std::string id;  // empty when the upstream gave none
  std::string arguments;
  std::optional<std::string> name;
  bool operator==(const SummaryToolCall&) const = default;
};

// The answer flattened for the chat, Anthropic and Responses bodies.
struct CompletionSummary {
  std::optional<neutral::Usage> usage;
  std::string text;  // every text block of every message item, in order
  std::vector<SummaryToolCall> tool_calls;
  std::string reasoning;  // every reasoning text, in order
  // The upstream's reasoning item id and opaque reasoning, the first given.
  std::optional<std::string> reasoning_id;
  std::optional<std::string> reasoning_encrypted;
  std::string refusal;  // every refusal text, in order
  std::optional<std::string> response_id;
  std::optional<std::string> message_id;  // of the first message item that has one
  std::optional<std::string> model;
  std::optional<neutral::FinishReason> finish_reason;
  std::optional<std::string> status;  // "completed", "failed", ... as the fold left it
  std::optional<std::string> error;   // the upstream's error message of a failed answer
  bool operator==(const CompletionSummary&) const = default;
};

CompletionSummary summarize_completion(const std::vector<neutral::BridgeStreamEvent>& events);

// The "tool_calls" of a chat message: {"id", "type": "function", "function": {"name",
// "arguments"}}.
std::vector<json::Json> chat_tool_calls(const std::vector<SummaryToolCall>& calls);

// The Responses body; `created_at` in seconds since the Unix epoch.
json::Json render_responses_completion(const std::vector<neutral::BridgeStreamEvent>& events,
                                       std::int64_t created_at);

// The body for the client's kind, the model override (when given) in place of the upstream's
// model; `now` in seconds since the Unix epoch. Never fails.
json::Json render_client_body(neutral::ApiType client,
                              std::vector<neutral::BridgeStreamEvent> events,
                              std::optional<std::string> model_override, std::int64_t now);

}  // namespace qb::api_bridge::completion
