#include "qb-ai-api-bridge/gemini_generate_content/google_code_assist.h"

#include <array>
#include <string>
#include <vector>

#include "core/json/json.h"
#include "core/text/trim.h"
#include "core/text/unicode.h"

namespace qb::api_bridge::gemini_generate_content::google_code_assist {

namespace {

using json::Json;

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
        for (auto& [name, value] : properties->items()) clean_schema(value);
      } else {
        json::remove_member(*at, "properties");
      }
    }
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
        for (const char* schema : {"parameters", "response"}) {
          if (auto found = declaration.find(schema); found != declaration.end()) {
            clean_schema(*found);
          }
        }
      }
    }
  }
}

std::expected<Json, std::string> wrap_request(Json body, std::string_view model,
                                              const std::optional<std::string>& project,
                                              std::string user_prompt_id) {
  if (!body.is_object()) return std::unexpected("Gemini Code Assist request must be a JSON object");
  clean_request_schemas(body);
  // Erased in place: the request keeps the order of its other members.
  for (const char* key : {"model", "__qb_model", "__qb_stream"}) body.erase(key);
  Json envelope = Json::object();
  envelope["model"] = std::string(model);
  if (!text::is_blank(project)) envelope["project"] = *project;
  envelope["user_prompt_id"] = std::move(user_prompt_id);
  envelope["request"] = std::move(body);
  return envelope;
}

std::expected<Json, std::string> unwrap_response(Json value, bool code_assist) {
  if (!code_assist) return value;
  if (!value.is_object()) {
    return std::unexpected("Google Code Assist response must be a JSON object");
  }
  if (value.contains("candidates")) return value;
  std::optional<std::string> trace_id;
  if (const Json* trace = json::find_member(value, "traceId"); trace && trace->is_string()) {
    trace_id = trace->get<std::string>();
  }
  Json inner = Json::object();
  if (auto response = value.find("response"); response != value.end()) {
    if (!response->is_object()) {
      return std::unexpected("Google Code Assist response field must be a JSON object");
    }
    inner = std::move(*response);
  }
  if (trace_id && !inner.contains("responseId")) inner["responseId"] = std::move(*trace_id);
  if (!inner.contains("candidates")) inner["candidates"] = Json::array();
  return inner;
}

std::optional<std::string> configured_project(std::optional<std::string_view> credential,
                                              const EnvironmentLookup& environment) {
  std::optional<std::string> taken;
  if (credential) {
    taken = std::string(*credential);
  } else if (auto project = environment("GOOGLE_CLOUD_PROJECT")) {
    taken = std::move(project);
  } else {
    taken = environment("GOOGLE_CLOUD_PROJECT_ID");
  }
  return text::non_blank(taken);
}

Json account_check_body(const std::optional<std::string>& project) {
  auto project_or_null = [&project] { return project ? Json(*project) : Json(nullptr); };
  Json metadata = Json::object();
  metadata["ideType"] = "IDE_UNSPECIFIED";
  metadata["platform"] = "PLATFORM_UNSPECIFIED";
  metadata["pluginType"] = "GEMINI";
  metadata["duetProject"] = project_or_null();
  Json body = Json::object();
  body["cloudaicompanionProject"] = project_or_null();
  body["metadata"] = std::move(metadata);
  return body;
}

std::optional<std::string> project_from_account_check(const Json& answer,
                                                      std::optional<std::string> configured) {
  if (const Json* project = json::find_member(answer, "cloudaicompanionProject");
      project != nullptr && project->is_string()) {
    if (auto trimmed = text::non_blank(project->get_ref<const std::string&>())) return trimmed;
  }
  return configured;
}

HeaderMap render_custom_headers(const HeaderMap& headers, std::optional<std::string_view> api_key) {
  constexpr std::string_view kPlaceholder = "$apiKey";
  const std::string_view key = api_key.value_or(std::string_view());
  HeaderMap out;
  for (const auto& [name, value] : headers)
    out.emplace(name, text::replace_all(value, kPlaceholder, key));
  return out;
}

bool has_auth_header(const HeaderMap& headers) {
  for (const auto& [name, value] : headers) {
    const std::string lower = text::ascii_lower(text::trim_ascii(name));
    if (lower == "x-api-key" || lower == "x-goog-api-key" || lower == "authorization") return true;
  }
  return false;
}

}  // namespace qb::api_bridge::gemini_generate_content::google_code_assist
