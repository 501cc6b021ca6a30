#pragma once

// JSON-schema nodes of tool translation: the two fallback nodes and the cut-down schema that
// Gemini function declarations accept.

#include "qb-ai-api-bridge/neutral/model.h"

namespace qb::api_bridge::neutral::schema {

// {"type": "object", "properties": {}}
Json object_schema();
// {"type": "string"}
Json string_schema();

// `value` cut down to the keys Gemini accepts ("type", "enum", "properties", "items", "anyOf" and
// a few annotations), nested schemas walked with `top` false. A non-object gives the object node
// at the top and the string node below; a missing "type" is inferred. The walk recurses once per
// nesting level of the input, which the JSON reader bounds.
Json normalize_schema(const Json& value, bool top);
// The same, `value` cut down where it is rather than copied.
Json normalize_schema(Json&& value, bool top);

}  // namespace qb::api_bridge::neutral::schema
