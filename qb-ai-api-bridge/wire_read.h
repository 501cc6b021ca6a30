#pragma once

// Reading a wire record from a parsed value with the record layer: the record or the reader's
// message.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/json/record.h"

namespace qb::api_bridge::wire {

template <class T>
std::expected<T, std::string> read(const json::Json& value) {
  auto read = json::from_json<T>(value);
  if (!read) return std::unexpected(std::move(read.error().text));
  return std::move(*read);
}

}  // namespace qb::api_bridge::wire

namespace qb::api_bridge::wire {

// The member `key` of an object when it is a string (none for a non-object).
inline std::optional<std::string> string_member(const json::Json& obj, std::string_view key) {
  const json::Json* v = json::find_member(obj, key);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

// A JSON integer that is not negative, however it was made (parsed or built in code).
inline std::optional<std::uint64_t> non_negative_integer(const json::Json& value) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer() && value.get<std::int64_t>() >= 0) {
    return static_cast<std::uint64_t>(value.get<std::int64_t>());
  }
  return std::nullopt;
}

}  // namespace qb::api_bridge::wire
