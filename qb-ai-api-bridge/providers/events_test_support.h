#pragma once

// Test helpers: neutral stream events as short lines that a table of expectations can hold.

#include <string>
#include <variant>
#include <vector>

#include "core/json/json.h"
#include "qb-ai-api-bridge/neutral/model.h"

namespace qb::api_bridge::providers::testing {

// One line per event: "start I {block}", "text I t", "reasoning I t", "call name id args",
// "stop I {block}" (or "stop I"), "finish reason", "done", "event" for the rest. With `merged`,
// consecutive text or reasoning deltas of one index become one line, so that outputs of
// differently split inputs compare equal.
inline std::vector<std::string> lines(const std::vector<neutral::BridgeStreamEvent>& events,
                                      bool merged = false) {
  std::vector<std::string> out;
  std::string last_delta;  // "text I " or "reasoning I " of the last line, when it is a delta
  for (const auto& event : events) {
    std::string delta_head, delta_text;
    if (const auto* start = std::get_if<neutral::ContentBlockStart>(&event)) {
      out.push_back("start " + std::to_string(start->index) + " " +
                    json::to_compact(serialize(start->block)));
    } else if (const auto* text = std::get_if<neutral::TextDelta>(&event)) {
      delta_head = "text " + std::to_string(text->index) + " ";
      delta_text = text->text;
    } else if (const auto* reasoning = std::get_if<neutral::ReasoningDelta>(&event)) {
      delta_head = "reasoning " + std::to_string(reasoning->index) + " ";
      delta_text = reasoning->text;
    } else if (const auto* call = std::get_if<neutral::ToolCallDelta>(&event)) {
      out.push_back("call " + call->name.value_or("-") + " " + call->id + " " + call->arguments);
    } else if (const auto* stop = std::get_if<neutral::ContentBlockStop>(&event)) {
      out.push_back("stop " + std::to_string(stop->index) +
                    (stop->block ? " " + json::to_compact(serialize(*stop->block)) : ""));
    } else if (const auto* finish = std::get_if<neutral::Finish>(&event)) {
      out.push_back("finish " +
                    std::string(finish->reason ? finish_reason_text(*finish->reason) : "-"));
    } else if (std::holds_alternative<neutral::Done>(event)) {
      out.push_back("done");
    } else {
      out.push_back("event");
    }
    if (delta_head.empty()) {
      last_delta.clear();
    } else if (merged && delta_head == last_delta) {
      out.back() += delta_text;
    } else {
      out.push_back(delta_head + delta_text);
      last_delta = delta_head;
    }
  }
  return out;
}

}  // namespace qb::api_bridge::providers::testing
