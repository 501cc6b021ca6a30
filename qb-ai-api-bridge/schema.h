#pragma once

// The two fallback JSON-schema nodes of tool translation.

#include "qb-ai-api-bridge/neutral.h"

namespace qb::api_bridge::schema {

// {"type": "object", "properties": {}}
Json object_schema();
// {"type": "string"}
Json string_schema();

}  // namespace qb::api_bridge::schema
