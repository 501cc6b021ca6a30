/*
 * Converts tools, their input schemas and the tool choice between Anthropic JSON and the neutral
 * types. On the way in, is_web_search decides whether a tool is the hosted web search or a
 * function, and a function's schema is stored as received. On the way out, the schema passes
 * through normalize_input_schema, which returns a well-formed one whole and rebuilds any other
 * member by member. A choice that names a tool is covered by two functions: decode_tool_choice
 * looks at the JSON alone, while hosted_tool_choice also needs the hosted tools decoded before.
 */
#include "qb-ai-api-bridge/anthropic_messages/request_tools.h"

#include <array>
#include <string_view>
#include <utility>

#include "qb-ai-api-bridge/neutral/schema.h"
#include "qb-ai-api-bridge/wire/read.h"

namespace qb::api_bridge::anthropic_messages::request {

namespace {

using json::Json;
using neutral::ApiType;
using neutral::BridgeTool;
using neutral::HostedTool;
using neutral::HostedToolKind;
using neutral::take;
using neutral::ToolChoice;

// Used both to recognize the tool and to write it. The match is exact, so a tool with any other
// "type" is treated as a function if it has a usable name.
constexpr std::string_view kWebSearchType = "web_search_20250305";

bool is_web_search(const Json& tool) {
  // The string check has to precede get_ref, which throws when the value has another type.
  const Json* type = json::find_member(tool, "type");
  return type != nullptr && type->is_string() &&
         type->get_ref<const std::string&>() == kWebSearchType;
}

template <std::size_t N>
bool one_of(std::string_view key, const std::array<std::string_view, N>& keys) {
  for (std::string_view k : keys) {
    if (k == key) return true;
  }
  return false;
}

// Keywords whose value is one sub-schema. An array under "items" is therefore not normal, and
// normalize_members replaces it with true.
constexpr std::array<std::string_view, 10> kSchemaKeys{"if",
                                                       "then",
                                                       "else",
                                                       "not",
                                                       "items",
                                                       "contains",
                                                       "propertyNames",
                                                       "additionalItems",
                                                       "additionalProperties",
                                                       "unevaluatedProperties"};
// Keywords whose value maps free names to sub-schemas. The names are not looked up as keywords, so
// a property called "items" is handled like any other property.
constexpr std::array<std::string_view, 5> kSchemaMapKeys{"properties", "$defs", "definitions",
                                                         "dependentSchemas", "patternProperties"};
constexpr std::array<std::string_view, 4> kSchemaListKeys{"allOf", "anyOf", "oneOf", "prefixItems"};

// Declared ahead because is_normal_schema and is_normal_subschema call each other.
bool is_normal_schema(const Json& schema);

// A sub-schema is kept as it is when it is a boolean or a normal schema.
bool is_normal_subschema(const Json& schema) {
  return schema.is_boolean() || is_normal_schema(schema);
}

// Whether normalize_input_schema would give `schema` back unchanged: every sub-schema a boolean or
// an object, every map of sub-schemas an object, every list of them an array. Such a schema is
// copied whole, which costs far less than rebuilding it member by member.
bool is_normal_schema(const Json& schema) {
  if (!schema.is_object()) return false;
  // Keys outside the three lists, such as "type" or "enum", are accepted without a look at their
  // value, just as normalize_members copies them unchanged. The two functions must agree on this,
  // or the shortcut would change results.
  for (const auto& [key, value] : schema.items()) {
    if (one_of(key, kSchemaKeys)) {
      if (!is_normal_subschema(value)) return false;
    } else if (one_of(key, kSchemaMapKeys)) {
      if (!value.is_object()) return false;
      for (const auto& member : value) {
        if (!is_normal_subschema(member)) return false;
      }
    } else if (one_of(key, kSchemaListKeys)) {
      if (!value.is_array()) return false;
      for (const auto& element : value) {
        if (!is_normal_subschema(element)) return false;
      }
    }
  }
  return true;
}

}  // namespace

// Together with hosted_tool_from_json this sorts each tool into at most one kind, since both ask
// is_web_search. A tool without a usable name gives nothing.
std::optional<BridgeTool> function_tool_from_json(const Json& tool) {
  if (!tool.is_object() || is_web_search(tool)) return std::nullopt;
  auto name = neutral::tools::trimmed_name(tool);
  if (!name) return std::nullopt;
  BridgeTool out;
  out.name = std::move(*name);
  out.description = wire::string_member(tool, "description");
  if (const Json* schema = json::find_member(tool, "input_schema")) out.parameters = *schema;
  return out;
}

std::optional<HostedTool> hosted_tool_from_json(const Json& tool) {
  if (!tool.is_object() || !is_web_search(tool)) return std::nullopt;
  return neutral::tools::hosted_tool(tool, ApiType::Anthropic, HostedToolKind::WebSearch);
}

namespace {

// Tool is deduced as const BridgeTool or BridgeTool, depending on the overload that calls, so one
// body serves both the copying and the consuming version.
template <class Tool>
Json function_tool_of(Tool& tool) {
  Json out = json::object_with_room(3);
  json::append_member(out, "name", take(tool.name));
  if (tool.description) json::append_member(out, "description", take(*tool.description));
  Json schema = tool.parameters ? normalize_input_schema(take(*tool.parameters), true)
                                : default_input_schema();
  // Normalizing can leave an empty object: {"properties":3} loses its only member and becomes {}.
  // A schema that was {} from the start passes as normal, so it too is caught only here.
  if (!schema.is_object() || schema.empty()) schema = default_input_schema();
  json::append_member(out, "input_schema", std::move(schema));
  return out;
}

}  // namespace

Json function_tool_to_json(const BridgeTool& tool) {
  return function_tool_of(tool);
}

// The named parameter is an lvalue, so Tool becomes a non-const BridgeTool and its members can be
// taken over. The caller must not rely on the tool's contents afterwards.
Json function_tool_to_json(BridgeTool&& tool) {
  return function_tool_of(tool);
}

// Gives nothing for the other hosted kinds, so callers have to leave those tools out.
std::optional<Json> hosted_tool_to_json(const HostedTool& tool) {
  if (tool.kind != HostedToolKind::WebSearch) return std::nullopt;
  Json out = Json::object();
  out["type"] = kWebSearchType;
  out["name"] = tool.name ? *tool.name : std::string("web_search");
  if (tool.config.is_object()) {
    // Looks for the Anthropic name first and tries the fallback only if that is absent. A config
    // with just "include_domains" is sent as "allowed_domains"; if both are present,
    // "allowed_domains" wins. Config members not copied below are not sent.
    auto copy = [&](std::string_view to, std::string_view from, std::string_view fallback) {
      const Json* v = json::find_member(tool.config, from);
      if (v == nullptr && !fallback.empty()) v = json::find_member(tool.config, fallback);
      if (v != nullptr) out[std::string(to)] = *v;
    };
    copy("max_uses", "max_uses", {});
    copy("allowed_domains", "allowed_domains", "include_domains");
    copy("blocked_domains", "blocked_domains", "exclude_domains");
    copy("user_location", "user_location", {});
  }
  return out;
}

namespace {

// At the top level anything but an object becomes the default schema, because a tool needs an
// object there. Further down a boolean is kept, and other non-objects become true, which accepts
// any value.
Json normalize_members(const Json& schema, bool top_level) {
  if (schema.is_boolean()) return top_level ? default_input_schema() : schema;
  if (!schema.is_object()) return top_level ? default_input_schema() : Json(true);
  Json out = json::object_with_room(schema.size());
  for (const auto& [key, value] : schema.items()) {
    if (one_of(key, kSchemaKeys)) {
      out[key] = normalize_members(value, false);
    } else if (one_of(key, kSchemaMapKeys)) {
      // A map keyword without an object is dropped, not replaced; the list keywords below follow
      // the same rule.
      if (!value.is_object()) continue;
      Json members = json::object_with_room(value.size());
      for (const auto& [name, member] : value.items()) {
        members[name] = normalize_members(member, false);
      }
      out[key] = std::move(members);
    } else if (one_of(key, kSchemaListKeys)) {
      if (!value.is_array()) continue;
      Json elements = Json::array();
      elements.get_ptr<Json::array_t*>()->reserve(value.size());
      for (const auto& element : value) elements.push_back(normalize_members(element, false));
      out[key] = std::move(elements);
    } else {
      out[key] = value;
    }
  }
  return out;
}

}  // namespace

Json normalize_input_schema(const Json& schema, bool top_level) {
  // A boolean is not normal by this test, so it reaches normalize_members, where top_level decides
  // what becomes of it.
  if (is_normal_schema(schema)) return schema;
  return normalize_members(schema, top_level);
}

Json normalize_input_schema(Json&& schema, bool top_level) {
  // Only a normal schema is moved out; the rebuild below reads through a const reference and
  // copies.
  if (is_normal_schema(schema)) return std::move(schema);
  return normalize_members(schema, top_level);
}

Json default_input_schema() {
  return neutral::schema::object_schema();
}

// A bare "required" is understood, but {"type":"required"} is not and gives no choice. A choice of
// type "tool" comes back as a function even if the name belongs to a hosted tool;
// hosted_tool_choice is what tells these apart.
std::optional<ToolChoice> decode_tool_choice(const Json* tool_choice) {
  if (tool_choice == nullptr) return std::nullopt;
  auto from_word = [](std::string_view word, bool object) -> std::optional<ToolChoice> {
    if (word == "auto") return ToolChoice::automatic();
    if (word == "none") return ToolChoice::none();
    if (word == "any" || (!object && word == "required")) return ToolChoice::required();
    return std::nullopt;
  };
  if (tool_choice->is_string()) return from_word(tool_choice->get_ref<const std::string&>(), false);
  if (!tool_choice->is_object()) return std::nullopt;
  auto type = wire::string_member(*tool_choice, "type");
  if (!type) return std::nullopt;
  if (*type != "tool") return from_word(*type, true);
  auto name = wire::string_member(*tool_choice, "name");
  if (!name) return std::nullopt;
  return ToolChoice::function(std::move(*name));
}

std::optional<ToolChoice> hosted_tool_choice(const Json* tool_choice,
                                             std::span<const HostedTool> hosted_tools) {
  if (tool_choice == nullptr || !tool_choice->is_object()) return std::nullopt;
  // A missing "type" also ends here, since an empty optional is unequal to any value.
  if (wire::string_member(*tool_choice, "type") != "tool") return std::nullopt;
  auto name = wire::string_member(*tool_choice, "name");
  if (!name) return std::nullopt;
  for (const auto& hosted : hosted_tools) {
    // The first hosted tool with the name decides. One without a name does not match, even if it
    // would be sent as "web_search".
    if (hosted.name == *name) return ToolChoice::hosted_tool(hosted.kind);
  }
  return std::nullopt;
}

}  // namespace qb::api_bridge::anthropic_messages::request
