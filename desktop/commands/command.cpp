/*
 * Compares the JSON arguments of a call with the argument list a command declares. check_args
 * walks that list in order, looks each key up and lets fits judge the value; the first misfit ends
 * the walk, and kind_text words its error. Keys the command does not declare are not looked at, so
 * extra ones pass.
 */
#include "desktop/commands/command.h"

#include <fmt/format.h>

namespace qb::desktop::commands {

namespace {

// A null pointer stands for an absent key, which differs from a JSON null: Any takes a present
// null but not an absent key, while OptionalString takes both.
bool fits(ArgKind kind, const json::Json* value) {
  switch (kind) {
    case ArgKind::OptionalString:
      return value == nullptr || value->is_null() || value->is_string();
    case ArgKind::String:
      return value != nullptr && value->is_string();
    case ArgKind::Bool:
      return value != nullptr && value->is_boolean();
    case ArgKind::Object:
      return value != nullptr && value->is_object();
    case ArgKind::Array:
      return value != nullptr && value->is_array();
    case ArgKind::Any:
      return value != nullptr;
  }
  return false;
}

std::string_view kind_text(ArgKind kind) {
  switch (kind) {
    case ArgKind::String:
      return "a string";
    case ArgKind::OptionalString:
      return "a string or null";
    case ArgKind::Bool:
      return "a boolean";
    case ArgKind::Object:
      return "an object";
    case ArgKind::Array:
      return "an array";
    case ArgKind::Any:
      return "a value";
  }
  return "a value";
}

}  // namespace

std::expected<void, std::string> check_args(const Command& command, const json::Json& args) {
  if (!args.is_null() && !args.is_object())
    return std::unexpected(fmt::format(
        "invalid args for command `{}`: the arguments must be an object", command.name));
  for (const auto& arg : command.args) {
    // Null arguments have no members to search, so each declared key counts as absent.
    const json::Json* value = args.is_object() ? json::find_member(args, arg.name) : nullptr;
    if (fits(arg.kind, value)) continue;
    return std::unexpected(
        fmt::format("invalid args `{}` for command `{}`: {}", arg.name, command.name,
                    value == nullptr ? std::string("missing")
                                     : "expected " + std::string(kind_text(arg.kind))));
  }
  return {};
}

}  // namespace qb::desktop::commands
