/*
 * Writes neutral stream events as JSON arrays, with the type name first and the chosen fields
 * after it in a fixed order. A list is converted element by element, and std::visit picks the form
 * for each event. Fields that are not written here cannot make a comparison fail.
 */
#pragma once

// Neutral events written as short JSON arrays, so tests compare whole event lists as text:
// ["TextDelta",0,"Hel"], ["Finish","stop",{"inputTokens":3}], ["Done",null] ...

#include <vector>

#include "qb-ai-api-bridge/neutral/model.h"

namespace qb::api_bridge::openai_chat::testing {

// A missing optional becomes null instead of being dropped, so the positions in an array stay the
// same for each event type.
inline json::Json event_json(const neutral::BridgeStreamEvent& event) {
  auto text = [](const std::optional<std::string>& value) {
    return value ? json::Json(*value) : json::Json(nullptr);
  };
  auto usage = [](const std::optional<neutral::Usage>& value) {
    return value ? serialize(*value) : json::Json(nullptr);
  };
  // A local struct cannot capture, so the lambdas come in by reference and outlive the visit
  // below. An event type without an overload here does not compile.
  struct Visitor {
    decltype(text)& t;
    decltype(usage)& u;
    json::Json operator()(const neutral::ResponseStart& e) const {
      return json::Json::array({"ResponseStart", t(e.id), t(e.model)});
    }
    json::Json operator()(const neutral::MessageStart& e) const {
      return json::Json::array({"MessageStart", role_text(e.role), e.id});
    }
    json::Json operator()(const neutral::ContentBlockStart& e) const {
      return json::Json::array({"ContentBlockStart", e.index, serialize(e.block)});
    }
    json::Json operator()(const neutral::TextDelta& e) const {
      return json::Json::array({"TextDelta", e.index, e.text});
    }
    json::Json operator()(const neutral::ReasoningDelta& e) const {
      return json::Json::array({"ReasoningDelta", e.index, e.text});
    }
    json::Json operator()(const neutral::ToolCallDelta& e) const {
      return json::Json::array({"ToolCallDelta", t(e.name), e.id, e.arguments});
    }
    json::Json operator()(const neutral::ContentBlockStop& e) const {
      return json::Json::array(
          {"ContentBlockStop", e.index, e.block ? serialize(*e.block) : json::Json()});
    }
    json::Json operator()(const neutral::Finish& e) const {
      // Null means that no reason was given, which differs from the reason "unknown". The names
      // are the neutral ones, such as "tool_call", not the chat format's "tool_calls".
      return json::Json::array({"Finish",
                                e.reason ? json::Json(finish_reason_text(*e.reason)) : json::Json(),
                                u(e.usage)});
    }
    json::Json operator()(const neutral::Done& e) const {
      return json::Json::array({"Done", u(e.usage)});
    }
    json::Json operator()(const neutral::Error& e) const {
      return json::Json::array({"Error", e.message, e.raw.value_or(nullptr)});
    }
    json::Json operator()(const neutral::Raw& e) const {
      return json::Json::array({"Raw", e.value});
    }
  };
  return std::visit(Visitor{text, usage}, event);
}

inline json::Json events_json(const std::vector<neutral::BridgeStreamEvent>& events) {
  // Starting from an array makes an empty list "[]" rather than null.
  json::Json out = json::Json::array();
  for (const auto& event : events) out.push_back(event_json(event));
  return out;
}

}  // namespace qb::api_bridge::openai_chat::testing
