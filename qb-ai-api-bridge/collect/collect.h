#pragma once

// Folding the neutral events of one whole answer into one record: its output items in order,
// plus the response id, model, status, finish reason, usage and extensions.

#include <optional>
#include <string>
#include <vector>

#include "qb-ai-api-bridge/neutral/model.h"

namespace qb::api_bridge::collect {

// One finished answer.
struct BridgeResponse {
  std::optional<neutral::Usage> usage;  // of the last Finish or Done that carried usage
  // Messages, tool calls, reasoning and raw items, in order.
  std::vector<neutral::BridgeMessage> output;
  std::optional<std::string> id;      // of the last ResponseStart
  std::optional<std::string> model;   // of the last ResponseStart
  std::optional<std::string> status;  // "in_progress", "completed" or "failed"
  neutral::Extensions extensions;     // of ResponseStart and Done, and an "error" entry
  std::optional<neutral::FinishReason> finish_reason;  // of the last Finish
  std::optional<json::Json> raw;                       // left to the caller: the fold never sets it

  bool operator==(const BridgeResponse&) const = default;
};

// Folds the events of one answer, in order; events that do not fit the state reached so far
// are skipped. Never fails.
BridgeResponse collect_response(const std::vector<neutral::BridgeStreamEvent>& events);

}  // namespace qb::api_bridge::collect
