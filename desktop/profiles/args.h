#pragma once

// Reading the command arguments the table has already checked for their JSON shapes.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/json.h"

namespace qb::desktop::profiles::args {

// A required text argument (checked by the table).
inline std::string text(const json::Json& args, const char* key) {
  return args.at(key).get<std::string>();
}

// An optional text argument: none when missing, null or not a string.
inline std::optional<std::string> optional_text(const json::Json& args, const char* key) {
  const json::Json* value = json::find_member(args, key);
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

// An optional boolean argument: false when missing, null or not a boolean.
inline bool flag(const json::Json& args, const char* key) {
  const json::Json* value = json::find_member(args, key);
  return value != nullptr && value->is_boolean() && value->get<bool>();
}

// An array argument whose elements must all be strings.
inline std::expected<std::vector<std::string>, std::string> text_list(const json::Json& args,
                                                                      const char* key,
                                                                      std::string_view command) {
  std::vector<std::string> out;
  for (const auto& entry : args.at(key)) {
    if (!entry.is_string())
      return std::unexpected("invalid args `" + std::string(key) + "` for command `" +
                             std::string(command) + "`: expected an array of strings");
    out.push_back(entry.get<std::string>());
  }
  return out;
}

}  // namespace qb::desktop::profiles::args
