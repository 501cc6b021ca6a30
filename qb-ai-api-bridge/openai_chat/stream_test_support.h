#pragma once

// Neutral events written as short JSON arrays, so tests compare whole event lists as text:
// ["TextDelta",0,"Hel"], ["Finish","stop",{"inputTokens":3}], ["Done",null] ...

#include <vector>

#include "qb-ai-api-bridge/neutral/model.h"

namespace qb::api_bridge::openai_chat::testing {

inline Json event_json(const BridgeStreamEvent& event) {
  auto text = [](const std::optional<std::string>& value) {
    return value ? Json(*value) : Json(nullptr);
  };
  auto usage = [](const std::optional<Usage>& value) {
    return value ? serialize(*value) : Json(nullptr);
  };
  struct Visitor {
    decltype(text)& t;
    decltype(usage)& u;
    Json operator()(const ResponseStart& e) const {
      return Json::array({"ResponseStart", t(e.id), t(e.model)});
    }
    Json operator()(const MessageStart& e) const {
      return Json::array({"MessageStart", role_text(e.role), e.id});
    }
    Json operator()(const ContentBlockStart& e) const {
      return Json::array({"ContentBlockStart", e.index, serialize(e.block)});
    }
    Json operator()(const TextDelta& e) const {
      return Json::array({"TextDelta", e.index, e.text});
    }
    Json operator()(const ReasoningDelta& e) const {
      return Json::array({"ReasoningDelta", e.index, e.text});
    }
    Json operator()(const ToolCallDelta& e) const {
      return Json::array({"ToolCallDelta", t(e.name), e.id, e.arguments});
    }
    Json operator()(const ContentBlockStop& e) const {
      return Json::array({"ContentBlockStop", e.index, e.block ? serialize(*e.block) : Json()});
    }
    Json operator()(const Finish& e) const {
      return Json::array(
          {"Finish", e.reason ? Json(finish_reason_text(*e.reason)) : Json(), u(e.usage)});
    }
    Json operator()(const Done& e) const { return Json::array({"Done", u(e.usage)}); }
    Json operator()(const Error& e) const {
      return Json::array({"Error", e.message, e.raw.value_or(nullptr)});
    }
    Json operator()(const Raw& e) const { return Json::array({"Raw", e.value}); }
  };
  return std::visit(Visitor{text, usage}, event);
}

inline Json events_json(const std::vector<BridgeStreamEvent>& events) {
  Json out = Json::array();
  for (const auto& event : events) out.push_back(event_json(event));
  return out;
}

}  // namespace qb::api_bridge::openai_chat::testing
