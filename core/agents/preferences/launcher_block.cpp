/*
 * Reads records out of the launcher object of settings.json and writes chosen keys back into it.
 * read_record checks the outer form of a value and passes its members one at a time to a callback,
 * which builds the record on the caller's side; the string readers turn such a member into a value
 * or an error text. write_view_keys goes the other way and applies a list of key writes to the
 * settings root.
 */
#include "core/agents/preferences/launcher_block.h"

#include <algorithm>

#include <fmt/format.h>

#include "core/log/log.h"

namespace qb::agents::preferences {

using json::Json;

const Json* launcher_value(const Json& root) {
  return json::find_member(root, "launcher");
}

void warn_launcher_unreadable(std::string_view target, std::string_view description) {
  log::warn(target, "[launcher] settings.json launcher prefs parse error: {} - using default",
            description);
}

std::string json_type_name(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return "a boolean";
    case Json::value_t::string:
      return "a string";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
      return "an integer";
    case Json::value_t::number_float:
      return "a float";
    case Json::value_t::array:
      return "an array";
    case Json::value_t::object:
      return "an object";
    default:
      return "an unsupported value";
  }
}

// In an object the callback runs in document order, not in the order of shape.keys; in an array it
// runs by position. The first error ends the walk, so the caller's record may be half filled by
// then and must be dropped.
std::expected<void, std::string> read_record(const Json& value, const RecordShape& shape,
                                             const FieldReader& field) {
  if (value.is_object()) {
    bool first_seen = false;
    for (auto it = value.begin(); it != value.end(); ++it) {
      auto pos = std::find(shape.keys.begin(), shape.keys.end(), it.key());
      if (pos == shape.keys.end()) continue;
      const auto index = static_cast<std::size_t>(pos - shape.keys.begin());
      if (index == 0) first_seen = true;
      if (auto r = field(index, it.value()); !r) return r;
    }
    // Only the key's presence counts here: a null value has already gone to the callback, which
    // decides whether null is allowed. A shape that requires its first key must list at least one.
    if (shape.first_key_required && !first_seen) {
      return std::unexpected(fmt::format("missing field `{}`", shape.keys.front()));
    }
    return {};
  }
  if (value.is_array() && shape.accept_array) {
    if (value.size() > shape.keys.size()) {
      return std::unexpected(
          fmt::format("invalid length {}, expected fewer elements in array", value.size()));
    }
    if (shape.first_key_required && value.empty()) {
      return std::unexpected(fmt::format("invalid length 0, expected struct {} with {} elements",
                                         shape.name, shape.keys.size()));
    }
    for (std::size_t i = 0; i < value.size(); ++i) {
      if (auto r = field(i, value[i]); !r) return r;
    }
    return {};
  }
  return std::unexpected(
      fmt::format("invalid type: {}, expected struct {}", json_type_name(value), shape.name));
}

std::expected<std::optional<std::string>, std::string> read_optional_string(const Json& v) {
  if (v.is_null()) return std::optional<std::string>();
  if (v.is_string()) return std::optional<std::string>(v.get<std::string>());
  return std::unexpected(fmt::format("invalid type: {}, expected a string", json_type_name(v)));
}

std::expected<std::string, std::string> read_string(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  return std::unexpected(fmt::format("invalid type: {}, expected a string", json_type_name(v)));
}

std::expected<void, std::string> write_view_keys(Json& root, std::span<const ViewKeyWrite> writes) {
  if (!root.is_object()) {
    return std::unexpected(std::string("settings.json root must be a JSON object"));
  }
  Json* launcher = json::find_member(root, "launcher");
  if (launcher == nullptr) {
    json::set_member(root, "launcher", Json::object());
    launcher = json::find_member(root, "launcher");
  } else if (!launcher->is_object()) {
    *launcher = Json::object();
  }
  // The order of the writes shows in the file, because a removal moves the last key into the gap.
  // Starting from keys a, x: setting b and then removing a gives b, x, while the reverse order
  // gives x, b.
  for (const auto& w : writes) {
    switch (w.action) {
      case ViewKeyWrite::Action::Set:
        json::set_member(*launcher, w.key, w.value);
        break;
      case ViewKeyWrite::Action::Remove:
        json::remove_member(*launcher, w.key);
        break;
      case ViewKeyWrite::Action::Keep:
        break;
    }
  }
  // This also undoes the empty object added above when no write set a key, so clearing something
  // that was not there leaves no launcher behind.
  if (launcher->empty()) json::remove_member(root, "launcher");
  return {};
}

}  // namespace qb::agents::preferences
