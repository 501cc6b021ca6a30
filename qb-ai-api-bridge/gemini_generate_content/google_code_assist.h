#pragma once

// The function parameter schemas of a request bound for Google Code Assist: that service accepts
// only a few JSON-schema keywords, so every other key is removed before the request is wrapped.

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

// Cleans the "parameters" of every entry of "function_declarations" and then of
// "functionDeclarations" of every entry of the body's "tools" array; values that are not arrays
// and entries without "parameters" are passed over.
void clean_request_schemas(json::Json& body);

}  // namespace qb::api_bridge::gemini_generate_content::google_code_assist
