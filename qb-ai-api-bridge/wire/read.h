#pragma once

// Reading a wire record from a parsed value: straight from the value where that settles it
// (plain.h), else with the record layer; the record or the reader's message.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/json/record.h"
#include "qb-ai-api-bridge/wire/plain.h"

namespace qb::api_bridge::wire {

template <class T>
std::expected<T, std::string> read(const json::Json& value) {
  if (auto direct = plain::read_record<T>(value)) return std::move(*direct);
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

// Reads `body` with `reader` while the list under `key` is held aside (the reader sees an empty
// list there and copies nothing of it); the list is back in place, unchanged, when this returns.
// The caller reads the list from `body` itself. A member that is no list stays for the reader.
template <class Reader>
auto read_without_list(json::Json& body, std::string_view key, Reader reader) {
  json::Json* list = json::find_member(body, key);
  json::Json held = json::Json::array();
  if (list != nullptr && list->is_array()) list->swap(held);
  auto read = reader(std::as_const(body));
  if (list != nullptr && held.is_array() && list->is_array() && list->empty()) list->swap(held);
  return read;
}

// The list under `key` of an object; an empty list when there is none.
inline const json::Json::array_t& list_member(const json::Json& obj, std::string_view key) {
  static const json::Json::array_t kNone;
  const json::Json* v = json::find_member(obj, key);
  return v != nullptr && v->is_array() ? v->get_ref<const json::Json::array_t&>() : kNone;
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
