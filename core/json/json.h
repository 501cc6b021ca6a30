#pragma once

// The one JSON writer of the program and the member-order helpers.
//
// Documents keep the order of their members (`Json` is an insertion-ordered object). Written
// text is byte-exact: compact form without any white space, or the pretty form with two-space
// indentation, ": " after keys, "{}" and "[]" for empty containers and no final line feed.
// Strings are written as UTF-8 without escaping non-ASCII; control characters use the short
// escapes \b \t \n \f \r where they exist and lower-case \u00xx otherwise. Invalid UTF-8 in a
// string is replaced by U+FFFD rather than failing.

#include <cstddef>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qb::json {

using Json = nlohmann::ordered_json;

std::string to_compact(const Json& value);
// Appends the compact text of `value` to `out`, as to_compact writes it.
void append_compact(std::string& out, const Json& value);
std::string to_pretty(const Json& value);

// An empty object with room for `members` members. Build objects of known size with it: a
// growing object copies every member it holds, values included, each time it grows (its keys are
// const, so the vector beneath cannot move them).
Json object_with_room(std::size_t members);

// Sets `key` on the object `obj`: an existing member keeps its place, a new member goes last.
// `obj` must be an object (a null value becomes an empty object first).
void set_member(Json& obj, std::string_view key, Json value);

// Appends the member `key`, which `obj` does not hold yet, and returns its value: set_member for
// a key known to be new, without the search through the members before it. `obj` must be an
// object (a null value becomes an empty object first).
Json& append_member(Json& obj, std::string_view key, Json value);

// Puts `key` and `value` in place of the member at `at` of an object's members. Their keys are
// const, so a member cannot be assigned: it is destroyed and built anew. Nothing here can fail;
// a key to copy is copied by the caller, before the member goes.
void replace_member_at(std::vector<std::pair<const std::string, Json>>& members, std::size_t at,
                       std::string key, Json value) noexcept;

// Removes `key` from the object: the object's last member takes the removed member's place
// (swap-remove). Returns whether the member existed.
bool remove_member(Json& obj, std::string_view key);

// The member `key` of an object, or nullptr when `obj` is no object or has no such member.
const Json* find_member(const Json& obj, std::string_view key);
Json* find_member(Json& obj, std::string_view key);

}  // namespace qb::json
