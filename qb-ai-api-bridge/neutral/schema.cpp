#include "qb-ai-api-bridge/neutral/schema.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qb::api_bridge::neutral::schema {

Json object_schema() {
  Json out = json::object_with_room(2);
  out["type"] = "object";
  out["properties"] = Json::object();
  return out;
}

Json string_schema() {
  Json out = Json::object();
  out["type"] = "string";
  return out;
}

namespace {

// The keywords Gemini takes, by what their values are.
enum class Keyword : std::uint8_t {
  Other,
  Type,
  Enum,        // a string list that implies the string type
  StringList,  // "required", "propertyOrdering"
  Text,        // a non-empty string
  Value,       // any value
  Number,
  Flag,
  Count,
  Properties,
  Items,
  AnyOf,
};

Keyword keyword(std::string_view key) {
  static constexpr std::pair<std::string_view, Keyword> kKeywords[] = {
      {"type", Keyword::Type},
      {"description", Keyword::Text},
      {"properties", Keyword::Properties},
      {"items", Keyword::Items},
      {"required", Keyword::StringList},
      {"enum", Keyword::Enum},
      {"anyOf", Keyword::AnyOf},
      {"title", Keyword::Text},
      {"format", Keyword::Text},
      {"pattern", Keyword::Text},
      {"propertyOrdering", Keyword::StringList},
      {"example", Keyword::Value},
      {"default", Keyword::Value},
      {"minimum", Keyword::Number},
      {"maximum", Keyword::Number},
      {"nullable", Keyword::Flag},
      {"minItems", Keyword::Count},
      {"maxItems", Keyword::Count},
      {"minLength", Keyword::Count},
      {"maxLength", Keyword::Count},
      {"minProperties", Keyword::Count},
      {"maxProperties", Keyword::Count},
  };
  for (const auto& [name, kind] : kKeywords) {
    if (name == key) return kind;
  }
  return Keyword::Other;
}

constexpr std::array<std::string_view, 7> kTypes{"null",   "array",   "string", "number",
                                                 "object", "integer", "boolean"};

bool equals_ignoring_ascii_case(std::string_view text, std::string_view lower) {
  return std::ranges::equal(text, lower, [](char c, char l) {
    return (c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c) == l;
  });
}

// A type name in any ASCII case, made lower case; false for anything else.
bool keep_type(Json& value) {
  if (!value.is_string()) return false;
  std::string& name = value.get_ref<std::string&>();
  if (std::ranges::find(kTypes, name) != kTypes.end()) return true;
  for (std::string_view type : kTypes) {
    if (!equals_ignoring_ascii_case(name, type)) continue;
    name = type;
    return true;
  }
  return false;
}

// Keeps the array's non-empty strings; false for no array or when none is left.
bool keep_string_list(Json& value) {
  if (!value.is_array()) return false;
  std::erase_if(value.get_ref<Json::array_t&>(), [](const Json& element) {
    return !element.is_string() || element.get_ref<const std::string&>().empty();
  });
  return !value.empty();
}

// A count keyword: a string as it is, an integer as its decimal text.
bool keep_count(Json& value) {
  if (value.is_string()) return true;
  if (value.is_number_unsigned()) {
    value = std::to_string(value.get<std::uint64_t>());
  } else if (value.is_number_integer()) {
    value = std::to_string(value.get<std::int64_t>());
  } else {
    return false;
  }
  return true;
}

void normalize_in_place(Json& value, bool top);

// Whether a member of the keyword `kind` is one Gemini takes, `value` made its way on the way.
bool keep_member(Keyword kind, Json& value) {
  switch (kind) {
    case Keyword::Type:
      return keep_type(value);
    case Keyword::Enum:
    case Keyword::StringList:
      return keep_string_list(value);
    case Keyword::Text:
      return value.is_string() && !value.get_ref<const std::string&>().empty();
    case Keyword::Value:
      return true;
    case Keyword::Number:
      return value.is_number();
    case Keyword::Flag:
      return value.is_boolean();
    case Keyword::Count:
      return keep_count(value);
    case Keyword::Properties:
      if (!value.is_object()) return false;
      for (auto& [name, property] : *value.get_ptr<Json::object_t*>()) {
        normalize_in_place(property, false);
      }
      return true;
    case Keyword::Items:
      normalize_in_place(value, false);
      return true;
    case Keyword::AnyOf: {
      if (!value.is_array()) return false;
      Json::array_t& schemas = value.get_ref<Json::array_t&>();
      for (auto& schema : schemas) normalize_in_place(schema, false);
      std::erase_if(schemas,
                    [](const Json& schema) { return !schema.is_object() || schema.empty(); });
      return !schemas.empty();
    }
    case Keyword::Other:
      break;
  }
  return false;
}

// The schema cut down where it is: kept members stay in their order, dropped ones go, the
// inferred "type" goes last. A schema Gemini takes as it is (one the bridge wrote, or a client's
// in Gemini's own form) is walked without a change.
void normalize_in_place(Json& value, bool top) {
  if (!value.is_object()) {
    value = top ? object_schema() : string_schema();
    return;
  }
  // A member that moves up over a dropped one is built anew (the keys are const).
  std::vector<std::pair<const std::string, Json>>& members = *value.get_ptr<Json::object_t*>();
  bool typed = false, properties = false, items = false, listed = false;
  std::size_t kept = 0;
  for (std::size_t i = 0; i < members.size(); ++i) {
    const Keyword kind = keyword(members[i].first);
    if (!keep_member(kind, members[i].second)) continue;
    typed = typed || kind == Keyword::Type;
    properties = properties || kind == Keyword::Properties;
    items = items || kind == Keyword::Items;
    listed = listed || kind == Keyword::Enum;
    if (kept != i) {
      json::replace_member_at(members, kept, members[i].first, std::move(members[i].second));
    }
    ++kept;
  }
  while (members.size() > kept) members.pop_back();
  if (!typed) {
    if (properties) {
      members.emplace_back("type", "object");
    } else if (items) {
      members.emplace_back("type", "array");
    } else if (listed) {
      members.emplace_back("type", "string");
    } else if (top) {
      members.emplace_back("type", "object");
    }
  }
  if (!top && members.empty()) value = string_schema();
}

}  // namespace

Json normalize_schema(Json&& value, bool top) {
  normalize_in_place(value, top);
  return std::move(value);
}

Json normalize_schema(const Json& value, bool top) {
  return normalize_schema(Json(value), top);
}

}  // namespace qb::api_bridge::neutral::schema
