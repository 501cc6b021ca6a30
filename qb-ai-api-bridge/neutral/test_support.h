/*
 * Builds neutral values for tests and makes event lists readable when they differ. event_json
 * turns an event into an object with one member, named after the event type, and events_text joins
 * these as lines. EXPECT_EVENTS first compares the two texts, which shows where the lists part,
 * and then the events themselves, because the text leaves some fields out.
 */
#pragma once

// Helpers of tests over neutral values: a message item in one expression, and event lists
// compared as one line of JSON per event rather than as bytes.

#include <optional>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "core/json/json.h"
#include "qb-ai-api-bridge/neutral/model.h"

namespace qb::api_bridge::neutral::testing {

// Fields not named here keep the defaults of MessageItem, so a test spells out just the role, the
// content and, if needed, the id.
inline MessageItem message(Role role, std::vector<ContentBlock> content,
                           std::optional<std::string> id = std::nullopt) {
  MessageItem m;
  m.role = role;
  m.content = std::move(content);
  m.id = std::move(id);
  return m;
}

inline Json event_json(const BridgeStreamEvent& event) {
  // A missing text is written as null, which keeps it apart from a present but empty one.
  auto optional_text = [](const std::optional<std::string>& text) {
    return text ? Json(*text) : Json(nullptr);
  };
  auto usage = [](const std::optional<Usage>& u) { return u ? serialize(*u) : Json(nullptr); };
  return std::visit(
      [&](const auto& e) -> Json {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, ResponseStart>) {
          return {{"ResponseStart", {optional_text(e.id), optional_text(e.model)}}};
        } else if constexpr (std::is_same_v<E, MessageStart>) {
          return {{"MessageStart", {role_text(e.role), e.id}}};
        } else if constexpr (std::is_same_v<E, ContentBlockStart>) {
          return {{"ContentBlockStart", {e.index, serialize(e.block)}}};
        } else if constexpr (std::is_same_v<E, TextDelta>) {
          // The outer braces make an object and the inner ones an array, so index 0 with text "hi"
          // gives {"TextDelta":[0,"hi"]}.
          return {{"TextDelta", {e.index, e.text}}};
        } else if constexpr (std::is_same_v<E, ReasoningDelta>) {
          return {{"ReasoningDelta", {e.index, e.text}}};
        } else if constexpr (std::is_same_v<E, ToolCallDelta>) {
          return {{"ToolCallDelta", {optional_text(e.name), e.id, e.arguments}}};
        } else if constexpr (std::is_same_v<E, ContentBlockStop>) {
          return {{"ContentBlockStop", {e.index, e.block ? serialize(*e.block) : Json(nullptr)}}};
        } else if constexpr (std::is_same_v<E, Finish>) {
          return {
              {"Finish",
               {e.reason ? Json(finish_reason_text(*e.reason)) : Json(nullptr), usage(e.usage)}}};
        } else if constexpr (std::is_same_v<E, Done>) {
          return {{"Done", usage(e.usage)}};
        } else if constexpr (std::is_same_v<E, Error>) {
          // A missing raw value is written as "(none)" because null could also be a raw value that
          // is present.
          return {{"Error", {e.message, e.raw ? *e.raw : Json("(none)")}}};
        } else {
          // Takes whatever has no branch above. A new event type without a member called value
          // fails to compile here, and one that has it would be printed as "Raw", so give it a
          // branch of its own.
          return {{"Raw", e.value}};
        }
      },
      event);
}

// One line per event.
inline std::string events_text(const std::vector<BridgeStreamEvent>& events) {
  std::string out;
  // JSON escapes line breaks inside strings, so an event stays on one line whatever text it
  // carries.
  for (const auto& event : events) out.append(json::to_compact(event_json(event))).append("\n");
  return out;
}

}  // namespace qb::api_bridge::neutral::testing

// Compares two event lists, showing both as text when they differ.
#define EXPECT_EVENTS(actual, expected)                                                    \
  do {                                                                                     \
    const std::vector<::qb::api_bridge::neutral::BridgeStreamEvent>& qb_actual = (actual); \
    const std::vector<::qb::api_bridge::neutral::BridgeStreamEvent>& qb_want = (expected); \
    EXPECT_EQ(::qb::api_bridge::neutral::testing::events_text(qb_actual),                  \
              ::qb::api_bridge::neutral::testing::events_text(qb_want));                   \
    EXPECT_TRUE(qb_actual == qb_want);                                                     \
  } while (false)
