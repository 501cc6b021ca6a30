#pragma once

// Google Code Assist: its request envelope around a Gemini request, with the function schemas cut
// down to the few JSON-schema keywords that service accepts; the Gemini response out of its
// answer envelope; the Cloud project of a request and its account check; and the custom headers
// of an upstream request of any kind.

#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "qb-ai-api-bridge/neutral/model.h"

namespace qb::api_bridge::gemini_generate_content::google_code_assist {

// Exactly one of "type", "enum", "items", "format", "minimum", "maximum", "nullable", "required",
// "minItems", "maxItems", "properties", "description", "propertyOrdering" (bytes and case).
bool schema_key_allowed(std::string_view key);

// Cleans `schema` in place: refused keys go (kept keys keep their order), each value of an object
// "properties" is cleaned, a "properties" that is no object goes (the last member takes its
// place), and cleaning goes on with "items". A value that is no object is left as it is.
void clean_schema(json::Json& schema);

// Cleans the "parameters" and then the "response" schema of every entry of
// "function_declarations" and then of "functionDeclarations" of every entry of the body's
// "tools" array; values that are not arrays and entries without those members are passed over.
void clean_request_schemas(json::Json& body);

// The envelope {"model", "project" (only when `project` is not blank; written as given),
// "user_prompt_id", "request"} around `body` with its schemas cleaned and its "model",
// "__qb_model" and "__qb_stream" members removed. Fails with "Gemini Code Assist request must be
// a JSON object".
std::expected<json::Json, std::string> wrap_request(json::Json body, std::string_view model,
                                                    const std::optional<std::string>& project,
                                                    std::string user_prompt_id);

// The Gemini response inside a Code Assist answer (a whole body or one stream event): with
// `code_assist` false, or for an object that has "candidates", `value` unchanged; else its
// "response" object (an empty {"candidates": []} without one), given the envelope's "traceId" as
// "responseId" when it has none and an empty "candidates" when it lacks them. Fails with "Google
// Code Assist response must be a JSON object" or "Google Code Assist response field must be a
// JSON object".
std::expected<json::Json, std::string> unwrap_response(json::Json value, bool code_assist);

// An environment variable's value; none when it is unset or not valid UTF-8.
using EnvironmentLookup = std::function<std::optional<std::string>(std::string_view name)>;

// The configured Cloud project: the profile's "google_cloud_project" credential when it has one,
// else GOOGLE_CLOUD_PROJECT, else GOOGLE_CLOUD_PROJECT_ID. The first present source decides: its
// value trimmed, and none when that is blank (a blank source hides the later ones).
std::optional<std::string> configured_project(std::optional<std::string_view> credential,
                                              const EnvironmentLookup& environment);

// The body of the "v1internal:loadCodeAssist" account check for the configured project.
json::Json account_check_body(const std::optional<std::string>& project);

// The project after the account check: its answer's "cloudaicompanionProject" trimmed when that
// is a text that is not blank, else the configured project.
std::optional<std::string> project_from_account_check(const json::Json& answer,
                                                      std::optional<std::string> configured);

using HeaderMap = std::map<std::string, std::string>;

// The custom headers of an upstream request: each value with every "$apiKey" replaced by the
// profile's api key (the empty text without one).
HeaderMap render_custom_headers(const HeaderMap& headers, std::optional<std::string_view> api_key);

// Whether a header name, trimmed and in any ASCII case, is "x-api-key", "x-goog-api-key" or
// "authorization".
bool has_auth_header(const HeaderMap& headers);

}  // namespace qb::api_bridge::gemini_generate_content::google_code_assist
