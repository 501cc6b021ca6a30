/*
 * Reduces a JSON schema to a fixed set of keywords, each with a checked value, and infers a
 * missing "type" where it can. normalize_schema first asks is_clean whether anything would change
 * and returns a clean schema whole; otherwise it rebuilds the schema through kept_value, which
 * calls back into normalize_schema for nested schemas. clean_member mirrors kept_value key by key,
 * so the two must change together: a schema wrongly judged clean skips the rebuild entirely.
 */
#include "qb-ai-api-bridge/schema.h"

#include <algorithm>
#include <array>
#include <string>
#include <string_view>
#include <utility>

#include "core/text/unicode.h"

namespace qb::api_bridge::schema {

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

bool is_key(std::string_view key, std::initializer_list<std::string_view> names) {
  for (std::string_view name : names) {
    if (key == name) return true;
  }
  return false;
}

// All in lower case, which both the lowered comparison in type_value and the exact one in
// clean_member rely on.
constexpr std::array<std::string_view, 7> kTypes{"null",   "array",   "string", "number",
                                                 "object", "integer", "boolean"};

// "STRING" gives "string". An unknown name, or a list such as ["string","null"], gives nothing, so
// the key is dropped and a type may be inferred later.
std::optional<Json> type_value(const Json& value) {
  if (!value.is_string()) return std::nullopt;
  std::string lower = text::ascii_lower(value.get_ref<const std::string&>());
  for (std::string_view type : kTypes) {
    if (lower == type) return Json(std::move(lower));
  }
  return std::nullopt;
}

// The array's non-empty strings, none when there is no such string.
std::optional<Json> string_list(const Json& value) {
  if (!value.is_array()) return std::nullopt;
  Json out = Json::array();
  for (const auto& element : value) {
    if (element.is_string() && !element.get_ref<const std::string&>().empty()) {
      out.push_back(element);
    }
  }
  if (out.empty()) return std::nullopt;
  return out;
}

// A count keyword: a string as it is, an integer as its decimal text.
std::optional<Json> count_value(const Json& value) {
  if (value.is_string()) return value;
  // Read as unsigned, so a value above the signed range keeps its digits. -1 takes the next
  // branch, and 1.5 matches neither and is dropped.
  if (value.is_number_unsigned()) return Json(std::to_string(value.get<std::uint64_t>()));
  if (value.is_number_integer()) return Json(std::to_string(value.get<std::int64_t>()));
  return std::nullopt;
}

// The value to store under the key, or nothing when the key is to be dropped. A keyword not listed
// here, such as "additionalProperties", falls through to the end and is dropped.
std::optional<Json> kept_value(std::string_view key, const Json& value) {
  if (key == "type") return type_value(value);
  if (is_key(key, {"enum", "required", "propertyOrdering"})) return string_list(value);
  if (is_key(key, {"title", "format", "pattern", "description"})) {
    if (value.is_string() && !value.get_ref<const std::string&>().empty()) return value;
    return std::nullopt;
  }
  if (is_key(key, {"example", "default"})) return value;
  if (is_key(key, {"minimum", "maximum"})) {
    return value.is_number() ? std::optional<Json>(value) : std::nullopt;
  }
  if (key == "nullable") return value.is_boolean() ? std::optional<Json>(value) : std::nullopt;
  if (is_key(key, {"minItems", "maxItems", "minLength", "maxLength", "minProperties",
                   "maxProperties"})) {
    return count_value(value);
  }
  if (key == "properties") {
    if (!value.is_object()) return std::nullopt;
    Json out = json::object_with_room(value.size());
    for (const auto& [name, property] : value.items()) {
      // Property names are data, not keywords, so every name is kept and only its schema is
      // normalized. A property of {} becomes {"type":"string"}.
      out[name] = normalize_schema(property, false);
    }
    return out;
  }
  // A value that is no object, such as true or a list of schemas, comes back as the string schema,
  // so "items" itself is kept.
  if (key == "items") return normalize_schema(value, false);
  if (key == "anyOf") {
    if (!value.is_array()) return std::nullopt;
    Json out = Json::array();
    for (const auto& element : value) {
      Json schema = normalize_schema(element, false);
      if (schema.is_object() && !schema.empty()) out.push_back(std::move(schema));
    }
    if (out.empty()) return std::nullopt;
    return out;
  }
  return std::nullopt;
}

// The array holds only non-empty strings, at least one: string_list keeps it as it is.
bool clean_string_list(const Json& value) {
  if (!value.is_array() || value.empty()) return false;
  for (const auto& element : value) {
    if (!element.is_string() || element.get_ref<const std::string&>().empty()) return false;
  }
  return true;
}

// Declared ahead because clean_member and is_clean call each other.
bool is_clean(const Json& value, bool top);

// Whether kept_value gives `value` back unchanged (it keeps the key, with the same value).
bool clean_member(std::string_view key, const Json& value) {
  if (key == "type") {
    // type_value lowers the name: only a name already in lower case comes back unchanged.
    if (!value.is_string()) return false;
    const std::string& name = value.get_ref<const std::string&>();
    return std::find(kTypes.begin(), kTypes.end(), name) != kTypes.end();
  }
  if (is_key(key, {"enum", "required", "propertyOrdering"})) return clean_string_list(value);
  if (is_key(key, {"title", "format", "pattern", "description"})) {
    return value.is_string() && !value.get_ref<const std::string&>().empty();
  }
  if (is_key(key, {"example", "default"})) return true;
  if (is_key(key, {"minimum", "maximum"})) return value.is_number();
  if (key == "nullable") return value.is_boolean();
  if (is_key(key, {"minItems", "maxItems", "minLength", "maxLength", "minProperties",
                   "maxProperties"})) {
    // Only the string form is unchanged: count_value turns 5 into "5".
    return value.is_string();
  }
  if (key == "properties") {
    if (!value.is_object()) return false;
    for (const auto& [name, property] : value.items()) {
      if (!is_clean(property, false)) return false;
    }
    return true;
  }
  if (key == "items") return is_clean(value, false);
  if (key == "anyOf") {
    if (!value.is_array() || value.empty()) return false;
    for (const auto& element : value) {
      if (!is_clean(element, false)) return false;
    }
    return true;
  }
  return false;
}

// Whether normalize_schema gives `value` back unchanged: every key kept as it is and no "type"
// to infer. Such a schema (one the bridge wrote, or a client that sends Gemini's own form) is
// copied whole rather than rebuilt key by key.
bool is_clean(const Json& value, bool top) {
  // An empty object always gets a type in the rebuild, so it is not clean.
  if (!value.is_object() || value.empty()) return false;
  bool typed = false;
  for (const auto& [key, member] : value.items()) {
    if (!clean_member(key, member)) return false;
    typed = typed || key == "type";
  }
  if (typed) return true;
  // Without a "type", the top schema always gains one. A nested {"description":"d"} stays untyped
  // and is clean, but a nested {"enum":["a"]} gains "string" and is not.
  return !top && !value.contains("properties") && !value.contains("items") &&
         !value.contains("enum");
}

}  // namespace

// Moves a clean schema out without copying it; the rest are rebuilt by the overload below.
Json normalize_schema(Json&& value, bool top) {
  if (is_clean(value, top)) return std::move(value);
  return normalize_schema(std::as_const(value), top);
}

Json normalize_schema(const Json& value, bool top) {
  if (is_clean(value, top)) return value;
  if (!value.is_object()) return top ? object_schema() : string_schema();
  // One more for an inferred "type".
  Json out = json::object_with_room(value.size() + 1);
  for (const auto& [key, member] : value.items()) {
    if (auto kept = kept_value(key, member)) out[key] = std::move(*kept);
  }
  // Looks at the keys that were kept, not at the input: a "properties" of 5 was dropped and does
  // not make an object. The order decides when several are present, so "properties" wins over
  // "items", and "items" over "enum".
  if (!out.contains("type")) {
    if (out.contains("properties")) {
      out["type"] = "object";
    } else if (out.contains("items")) {
      out["type"] = "array";
    } else if (out.contains("enum")) {
      out["type"] = "string";
    } else if (top) {
      out["type"] = "object";
    }
  }
  if (!top && out.empty()) return string_schema();
  return out;
}

}  // namespace qb::api_bridge::schema
