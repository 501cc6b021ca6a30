#pragma once

// Helpers of the library's tests: JSON from literal text and the compact bytes of a value.

#include <string>
#include <string_view>

#include "core/json/json.h"
#include "core/json/parse.h"

namespace qb::api_bridge::wire::testing {

inline json::Json j(std::string_view text) {
  auto parsed = json::parse(text);
  if (!parsed) return json::Json("unparsable test JSON: " + std::string(text));
  return std::move(*parsed);
}

inline std::string compact(const json::Json& value) {
  return json::to_compact(value);
}

}  // namespace qb::api_bridge::wire::testing
