/*
 * Turns neutral stream events into readable text, so that a test can compare a whole answer with
 * one expected string. event_lines walks the events in order and event_line picks a format by the
 * event's variant type. Optional strings and usage go through two small helpers that give an
 * absent value a visible mark, so that the fields of a line keep their places.
 */
#pragma once

// Helpers of the Gemini tests: neutral events written one per line, so that a whole answer
// compares as one text.

#include <string>
#include <vector>

#include "qb-ai-api-bridge/neutral/model.h"

namespace qb::api_bridge::gemini_generate_content::testing {

// A present text is written as a quoted JSON string, so an absent one (-), an empty one ("") and a
// literal dash ("-") stay distinct, and a line break inside a text is escaped and cannot split the
// line.
inline std::string json_text(const std::optional<std::string>& text) {
  return text ? json::to_compact(json::Json(*text)) : "-";
}

inline std::string usage_text(const std::optional<neutral::Usage>& usage) {
  return usage ? json::to_compact(serialize(*usage)) : "-";
}

inline std::string event_line(const neutral::BridgeStreamEvent& event) {
  return std::visit(
      [](const auto& e) -> std::string {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, neutral::ResponseStart>) {
          return "ResponseStart " + json_text(e.id) + " " + json_text(e.model);
        } else if constexpr (std::is_same_v<E, neutral::MessageStart>) {
          return "MessageStart " + std::string(role_text(e.role)) + " " + e.id;
        } else if constexpr (std::is_same_v<E, neutral::ContentBlockStart>) {
          return "ContentBlockStart " + std::to_string(e.index) + " " +
                 json::to_compact(serialize(e.block));
        } else if constexpr (std::is_same_v<E, neutral::TextDelta>) {
          return "TextDelta " + std::to_string(e.index) + " " + json_text(e.text);
        } else if constexpr (std::is_same_v<E, neutral::ReasoningDelta>) {
          return "ReasoningDelta " + std::to_string(e.index) + " " + json_text(e.text);
        } else if constexpr (std::is_same_v<E, neutral::ToolCallDelta>) {
          return "ToolCallDelta " + json_text(e.name) + " " + json_text(e.id) + " " +
                 json_text(e.arguments);
        } else if constexpr (std::is_same_v<E, neutral::ContentBlockStop>) {
          // The block follows only when the stop carries one: "ContentBlockStop 2" without it, and
          // the same text plus a space and the block's JSON with it.
          return "ContentBlockStop " + std::to_string(e.index) +
                 (e.block ? " " + json::to_compact(serialize(*e.block)) : "");
        } else if constexpr (std::is_same_v<E, neutral::Finish>) {
          // Reason and usage are marked separately, so a finish with neither reads "Finish - -".
          return "Finish " + (e.reason ? std::string(finish_reason_text(*e.reason)) : "-") + " " +
                 usage_text(e.usage);
        } else if constexpr (std::is_same_v<E, neutral::Done>) {
          return "Done " + usage_text(e.usage);
        } else if constexpr (std::is_same_v<E, neutral::Error>) {
          return "Error " + json_text(e.message);
        } else {
          // Whatever no branch above names lands here and must have a `value` that to_compact
          // accepts; an alternative without one fails to compile.
          return "Raw " + json::to_compact(e.value);
        }
      },
      event);
}

inline std::string event_lines(const std::vector<neutral::BridgeStreamEvent>& events) {
  std::string out;
  // The last line ends in a line break too, so expected texts need it; no events give an empty
  // string.
  for (const auto& event : events) out += event_line(event) + "\n";
  return out;
}

}  // namespace qb::api_bridge::gemini_generate_content::testing
