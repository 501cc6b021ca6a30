#pragma once

// The "launcher" object of settings.json is shared by two views (the agents view and the
// terminal view), each owning its own keys. These helpers read records out of it and put a
// view's keys back without touching anything else in the object.

#include <cstddef>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/json/json.h"

namespace qb::agents::preferences {

// The value of "launcher" in the settings root, or nullptr when the root is not an object or
// has no such key.
const json::Json* launcher_value(const json::Json& root);

// Logs "[launcher] settings.json launcher prefs parse error: <description> - using default".
void warn_launcher_unreadable(std::string_view target, std::string_view description);

// A short name of a JSON value's type for problem descriptions ("null", "a string", ...).
std::string json_type_name(const json::Json& value);

// A record read from an object (keys by name, unknown keys skipped, missing keys left at their
// defaults) or from an array (values by position in `keys` order).
struct RecordShape {
  std::string_view name;                   // e.g. "AgentExecutablePreference"
  std::span<const std::string_view> keys;  // the record's keys in order
  bool first_key_required = false;
  bool accept_array = true;  // false: only the object form reads
};

// Reads the value of the key at `index` into the record under construction.
using FieldReader =
    std::function<std::expected<void, std::string>(std::size_t index, const json::Json& value)>;

// Checks the record's form and hands every present value to `field`. The error describes the
// first problem.
std::expected<void, std::string> read_record(const json::Json& value, const RecordShape& shape,
                                             const FieldReader& field);

// A string, or null for absent.
std::expected<std::optional<std::string>, std::string> read_optional_string(const json::Json& v);
// A string (null is an error).
std::expected<std::string, std::string> read_string(const json::Json& v);

// What a view write does to one of its keys in the launcher object.
struct ViewKeyWrite {
  enum class Action { Set, Remove, Keep };
  std::string_view key;
  Action action = Action::Keep;
  json::Json value;  // Set only
};

// Puts a view's keys into root["launcher"]: fails with "settings.json root must be a JSON object"
// when the root is no object; adds "launcher" last when missing and replaces a value that is no
// object by an empty object; sets (keeping place) or removes (swap-remove) each key; and removes
// "launcher" when it is left empty. Other keys of the launcher object stay as they are.
std::expected<void, std::string> write_view_keys(json::Json& root,
                                                 std::span<const ViewKeyWrite> writes);

}  // namespace qb::agents::preferences
