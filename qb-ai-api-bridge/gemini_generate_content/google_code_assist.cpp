/*
 * Strips JSON schemas in place down to a fixed keyword list. The request walk finds the parameters
 * of each tool declaration and hands them to the schema cleaner, which recurses into property
 * values and loops along nested "items".
 */
#include "qb-ai-api-bridge/gemini_generate_content/google_code_assist.h"

#include <array>
#include <string>
#include <vector>

#include "core/json/json.h"

namespace qb::api_bridge::gemini_generate_content::google_code_assist {

namespace {

using json::Json;

// The size must equal the number of entries: a larger one would leave an empty view at the end,
// and the key "" would pass.
constexpr std::array<std::string_view, 13> kAllowed = {
    "type",     "enum",     "items",    "format",     "minimum",     "maximum",         "nullable",
    "required", "minItems", "maxItems", "properties", "description", "propertyOrdering"};

}  // namespace

bool schema_key_allowed(std::string_view key) {
  for (auto allowed : kAllowed) {
    if (key == allowed) return true;
  }
  return false;
}

void clean_schema(Json& schema) {
  Json* at = &schema;
  while (at->is_object()) {
    std::vector<std::string> refused;
    // This pass just looks, so a schema with nothing to refuse is not rebuilt.
    for (const auto& [key, value] : at->items()) {
      if (!schema_key_allowed(key)) refused.push_back(key);
    }
    if (!refused.empty()) {
      Json kept = Json::object();
      for (auto& [key, value] : at->items()) {
        if (schema_key_allowed(key)) kept[key] = std::move(value);
      }
      *at = std::move(kept);
    }
    if (auto properties = at->find("properties"); properties != at->end()) {
      if (properties->is_object()) {
        // Property names are not tested against the list: a property called "title" stays, and its
        // value is cleaned.
        for (auto& [name, value] : properties->items()) clean_schema(value);
      } else {
        json::remove_member(*at, "properties");
      }
    }
    // Looked up after the removal above, which shifts members and could leave an earlier iterator
    // stale.
    auto items = at->find("items");
    if (items == at->end()) return;
    at = &*items;
  }
}

void clean_request_schemas(Json& body) {
  if (!body.is_object()) return;
  auto tools = body.find("tools");
  if (tools == body.end() || !tools->is_array()) return;
  for (auto& tool : *tools) {
    if (!tool.is_object()) continue;
    for (const char* list : {"function_declarations", "functionDeclarations"}) {
      auto declarations = tool.find(list);
      if (declarations == tool.end() || !declarations->is_array()) continue;
      for (auto& declaration : *declarations) {
        if (!declaration.is_object()) continue;
        if (auto parameters = declaration.find("parameters"); parameters != declaration.end()) {
          clean_schema(*parameters);
        }
      }
    }
  }
}

}  // namespace qb::api_bridge::gemini_generate_content::google_code_assist
