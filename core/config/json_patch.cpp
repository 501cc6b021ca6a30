/*
 * Reads a patch document into typed operations and applies them to a JSON document.
 * parse_json_patch checks the shape of each operation but leaves its pointers as text; apply_one
 * parses them when the operation runs, since what they lead to depends on the operations before
 * it. apply_json_patch runs the operations on a working copy and hands it over only when the last
 * one has succeeded. The helpers may therefore leave that copy half changed when they fail.
 */
#include "core/config/json_patch.h"

#include <algorithm>
#include <charconv>
#include <optional>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "core/json/parse.h"

namespace qb::config {
namespace {

using json::Json;
using Tokens = std::vector<std::string>;

// These views point at literals, so apply_one can return them without owning them;
// apply_json_patch copies the chosen one into the PatchError.
constexpr std::string_view kValueMismatch = "value did not match";
constexpr std::string_view kPathInvalid = "path is invalid";
constexpr std::string_view kFromInvalid = "\"from\" path is invalid";
constexpr std::string_view kMoveInside = "cannot move the value inside itself";
constexpr std::string_view kTooDeep = "the value would nest too deeply";

std::string_view type_word(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::object:
      return "object";
    case Json::value_t::array:
      return "array";
    case Json::value_t::string:
      return "string";
    case Json::value_t::boolean:
      return "boolean";
    // Signed, unsigned and floating-point values are separate types in the library, and all of
    // them are reported as "number".
    default:
      return "number";
  }
}

// RFC 6901: "" is the whole document; otherwise "/"-separated tokens in which "~1" stands for
// "/" and "~0" for "~". Any other "~" sequence makes the pointer invalid.
std::optional<Tokens> parse_pointer(std::string_view text) {
  Tokens tokens;
  if (text.empty()) return tokens;
  if (text.front() != '/') return std::nullopt;
  std::string current;
  // Runs one step past the end so that the last token is stored by the same branch as the others.
  // "/" therefore gives one empty token, and "/a/" gives "a" and an empty one.
  for (std::size_t i = 1; i <= text.size(); ++i) {
    if (i == text.size() || text[i] == '/') {
      tokens.push_back(std::move(current));
      current.clear();
      continue;
    }
    if (text[i] == '~') {
      if (i + 1 >= text.size()) return std::nullopt;
      if (text[i + 1] == '0') {
        current.push_back('~');
      } else if (text[i + 1] == '1') {
        current.push_back('/');
      } else {
        return std::nullopt;
      }
      // Skips the second character of the escape. Each escape is decoded once, so "~01" becomes
      // "~1" and not "/".
      ++i;
      continue;
    }
    current.push_back(text[i]);
  }
  return tokens;
}

// An array index token: "0" or digits without a leading zero.
std::optional<std::size_t> parse_index(std::string_view token) {
  if (token.empty() || (token.size() > 1 && token.front() == '0')) return std::nullopt;
  if (!std::all_of(token.begin(), token.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  std::size_t index = 0;
  // Digits alone do not make a usable index: a number too large for size_t is reported through ec
  // and refused.
  auto [end, ec] = std::from_chars(token.data(), token.data() + token.size(), index);
  if (ec != std::errc() || end != token.data() + token.size()) return std::nullopt;
  return index;
}

// Follows the first `count` tokens and returns a pointer into `doc`, or null when a step leads
// nowhere. A count one short of the full path gives the parent. "-" is not an index here, so it
// never resolves. The pointer is good only until a container on its way is changed.
Json* resolve(Json& doc, const Tokens& tokens, std::size_t count) {
  Json* node = &doc;
  for (std::size_t i = 0; i < count; ++i) {
    if (node->is_object()) {
      node = json::find_member(*node, tokens[i]);
    } else if (node->is_array()) {
      auto index = parse_index(tokens[i]);
      if (!index || *index >= node->size()) return nullptr;
      node = &(*node)[*index];
    } else {
      return nullptr;
    }
    if (node == nullptr) return nullptr;
  }
  return node;
}

Json* resolve(Json& doc, const Tokens& tokens) {
  return resolve(doc, tokens, tokens.size());
}

// Only the last token may name something new. Adding "/a/b" to an empty object fails because "a"
// is not there to hold it.
bool add_at(Json& doc, const Tokens& tokens, Json value) {
  if (tokens.empty()) {
    doc = std::move(value);
    return true;
  }
  Json* parent = resolve(doc, tokens, tokens.size() - 1);
  if (parent == nullptr) return false;
  const std::string& last = tokens.back();
  if (parent->is_object()) {
    json::set_member(*parent, last, std::move(value));
    return true;
  }
  if (parent->is_array()) {
    if (last == "-") {
      parent->push_back(std::move(value));
      return true;
    }
    auto index = parse_index(last);
    // An index equal to the size is allowed and appends: in [1,2], "/2" adds at the end and "/3"
    // is refused.
    if (!index || *index > parent->size()) return false;
    parent->insert(parent->begin() + static_cast<std::ptrdiff_t>(*index), std::move(value));
    return true;
  }
  return false;
}

// Takes the value out and returns it, so that a move can put it back elsewhere. The whole document
// cannot be removed, as it has no parent.
std::optional<Json> remove_at(Json& doc, const Tokens& tokens) {
  if (tokens.empty()) return std::nullopt;
  Json* parent = resolve(doc, tokens, tokens.size() - 1);
  if (parent == nullptr) return std::nullopt;
  const std::string& last = tokens.back();
  if (parent->is_object()) {
    Json* member = json::find_member(*parent, last);
    if (member == nullptr) return std::nullopt;
    // The value is moved out first, because `member` no longer points at it once the member is
    // removed.
    Json removed = std::move(*member);
    json::remove_member(*parent, last);
    return removed;
  }
  if (parent->is_array()) {
    auto index = parse_index(last);
    if (!index || *index >= parent->size()) return std::nullopt;
    Json removed = std::move((*parent)[*index]);
    parent->erase(*index);
    return removed;
  }
  return std::nullopt;
}

// Whether `value` placed at `path` would reach the nesting depth that no reader accepts: the
// document would be written but never read back.
bool too_deep_at(const Tokens& path, const Json& value) {
  // Each token is one level above the value. With two tokens, a value of depth kMaxDepth - 2 is
  // refused and one of depth kMaxDepth - 3 is accepted.
  return path.size() + json::nesting_depth(value) >= json::kMaxDepth;
}

// Applies one operation; the error is the reason text.
std::expected<void, std::string_view> apply_one(Json& doc, const PatchOperation& op) {
  // A pointer that does not parse is not reported at once: for copy and move, a bad "from" is
  // reported ahead of a bad "path".
  const auto path = parse_pointer(op.path);
  switch (op.op) {
    case PatchOpKind::Add:
      if (path && too_deep_at(*path, op.value)) return std::unexpected(kTooDeep);
      if (!path || !add_at(doc, *path, op.value)) return std::unexpected(kPathInvalid);
      return {};
    case PatchOpKind::Remove:
      if (!path || !remove_at(doc, *path)) return std::unexpected(kPathInvalid);
      return {};
    case PatchOpKind::Replace: {
      Json* target = path ? resolve(doc, *path) : nullptr;
      // Unlike add, replace needs a target that exists. The empty path resolves to the document
      // itself, so it can be replaced whole.
      if (target == nullptr) return std::unexpected(kPathInvalid);
      if (too_deep_at(*path, op.value)) return std::unexpected(kTooDeep);
      *target = op.value;
      return {};
    }
    case PatchOpKind::Test: {
      Json* target = path ? resolve(doc, *path) : nullptr;
      if (target == nullptr) return std::unexpected(kPathInvalid);
      if (!json_values_equal(*target, op.value)) return std::unexpected(kValueMismatch);
      return {};
    }
    case PatchOpKind::Copy: {
      const auto from = parse_pointer(op.from);
      Json* source = from ? resolve(doc, *from) : nullptr;
      if (source == nullptr) return std::unexpected(kFromInvalid);
      if (path && too_deep_at(*path, *source)) return std::unexpected(kTooDeep);
      // `source` points into `doc`, and add_at may shift or reallocate the container that holds
      // it, so the value is copied out first.
      Json copy = *source;
      if (!path || !add_at(doc, *path, std::move(copy))) return std::unexpected(kPathInvalid);
      return {};
    }
    case PatchOpKind::Move: {
      const auto from = parse_pointer(op.from);
      const Json* source = from ? resolve(doc, *from) : nullptr;
      if (source == nullptr) return std::unexpected(kFromInvalid);
      if (!path) return std::unexpected(kPathInvalid);
      // Needed after the check that the source exists: removing and adding again could change the
      // member order, and would fail for the whole document, which remove_at refuses.
      if (*from == *path) return {};
      // Compares tokens and not text: "/a" into "/a/b" is refused, while "/a" to "/ab" is an
      // ordinary move. Moving the whole document to any other path is caught here too.
      if (path->size() > from->size() && std::equal(from->begin(), from->end(), path->begin())) {
        return std::unexpected(kMoveInside);
      }
      // Must come before remove_at, which leaves `source` pointing at a value that is gone.
      if (too_deep_at(*path, *source)) return std::unexpected(kTooDeep);
      auto value = remove_at(doc, *from);
      if (!value) return std::unexpected(kFromInvalid);
      // The target is resolved after the removal. In [1,2,3], moving "/0" to "/2" first leaves
      // [2,3] and then gives [2,3,1], while "/3" is refused. On failure the value is already out
      // of `doc`, which is harmless only because the caller drops its working copy.
      if (!add_at(doc, *path, std::move(*value))) return std::unexpected(kPathInvalid);
      return {};
    }
  }
  return std::unexpected(kPathInvalid);
}

// The match is exact, so "Add" is an unknown op.
std::optional<PatchOpKind> op_kind(std::string_view name) {
  static constexpr std::pair<std::string_view, PatchOpKind> kOps[] = {
      {"add", PatchOpKind::Add},         {"remove", PatchOpKind::Remove},
      {"replace", PatchOpKind::Replace}, {"move", PatchOpKind::Move},
      {"copy", PatchOpKind::Copy},       {"test", PatchOpKind::Test},
  };
  for (const auto& [n, kind] : kOps) {
    if (n == name) return kind;
  }
  return std::nullopt;
}

}  // namespace

std::expected<JsonPatch, std::string> parse_json_patch(const Json& doc) {
  // A patch that arrived as text has passed json::parse; one built otherwise is held to the same
  // limit before any of it is copied or compared (both recurse once per level).
  if (json::nesting_depth(doc) >= json::kMaxDepth) {
    return std::unexpected(std::string("recursion limit exceeded"));
  }
  if (!doc.is_array()) {
    return std::unexpected(
        fmt::format("expected an array of operations, found {}", type_word(doc)));
  }
  JsonPatch patch;
  patch.reserve(doc.size());
  for (std::size_t i = 0; i < doc.size(); ++i) {
    const Json& item = doc[i];
    if (!item.is_object()) {
      return std::unexpected(
          fmt::format("operation {}: expected an object, found {}", i, type_word(item)));
    }
    // Fetches a required string member of the current item; `out` is left as it was when the
    // member is missing or has another type.
    auto text_field = [&](std::string_view key,
                          std::string& out) -> std::expected<void, std::string> {
      const Json* v = json::find_member(item, key);
      if (v == nullptr)
        return std::unexpected(fmt::format("operation {}: missing field `{}`", i, key));
      if (!v->is_string()) {
        return std::unexpected(fmt::format("operation {}: field `{}` must be a string, found {}", i,
                                           key, type_word(*v)));
      }
      out = v->get<std::string>();
      return {};
    };
    PatchOperation op;
    std::string name;
    // "op" is read first because it decides which of the other members are required.
    if (auto r = text_field("op", name); !r) return std::unexpected(r.error());
    auto kind = op_kind(name);
    if (!kind) {
      return std::unexpected(fmt::format(
          "operation {}: unknown op \"{}\", expected one of add, remove, replace, move, copy, test",
          i, name));
    }
    op.op = *kind;
    if (auto r = text_field("path", op.path); !r) return std::unexpected(r.error());
    if (op.op == PatchOpKind::Move || op.op == PatchOpKind::Copy) {
      if (auto r = text_field("from", op.from); !r) return std::unexpected(r.error());
    }
    if (op.op == PatchOpKind::Add || op.op == PatchOpKind::Replace || op.op == PatchOpKind::Test) {
      const Json* v = json::find_member(item, "value");
      // Only an absent member is an error; "value": null is a valid value.
      if (v == nullptr) {
        return std::unexpected(fmt::format("operation {}: missing field `value`", i));
      }
      op.value = *v;
    }
    patch.push_back(std::move(op));
  }
  return patch;
}

std::string PatchError::message() const {
  return fmt::format("operation '/{}' failed at path '{}': {}", index, path, reason);
}

std::expected<void, PatchError> apply_json_patch(Json& doc, const JsonPatch& patch) {
  // All operations work on this copy, so returning early leaves the caller's document as it was.
  Json work = doc;
  for (std::size_t i = 0; i < patch.size(); ++i) {
    if (auto r = apply_one(work, patch[i]); !r) {
      return std::unexpected(PatchError{i, patch[i].path, std::string(r.error())});
    }
  }
  doc = std::move(work);
  return {};
}

bool json_values_equal(const Json& a, const Json& b) {
  if (a.is_number() && b.is_number()) {
    // One float is enough to compare both as doubles, so 1 equals 1.0.
    if (a.is_number_float() || b.is_number_float()) return a.get<double>() == b.get<double>();
    if (a.is_number_unsigned() && b.is_number_unsigned()) {
      return a.get<std::uint64_t>() == b.get<std::uint64_t>();
    }
    // is_number_integer also holds for unsigned values, hence the two extra tests.
    if (a.is_number_integer() && b.is_number_integer() && !a.is_number_unsigned() &&
        !b.is_number_unsigned()) {
      return a.get<std::int64_t>() == b.get<std::int64_t>();
    }
    // One signed, one unsigned: equal only when the signed one is not negative.
    const Json& s = a.is_number_unsigned() ? b : a;
    const Json& u = a.is_number_unsigned() ? a : b;
    const auto sv = s.get<std::int64_t>();
    // The sign is tested before the cast: -1 would otherwise become the largest uint64_t and equal
    // that number.
    return sv >= 0 && static_cast<std::uint64_t>(sv) == u.get<std::uint64_t>();
  }
  // Stands after the number branch, because 1 and 1.0 have different types and would be told apart
  // here.
  if (a.type() != b.type()) return false;
  if (a.is_object()) {
    // With equal sizes, looking up each key of `a` in `b` is enough, with no second pass over `b`.
    if (a.size() != b.size()) return false;
    for (const auto& [key, value] : a.items()) {
      const Json* other = json::find_member(b, key);
      if (other == nullptr || !json_values_equal(value, *other)) return false;
    }
    return true;
  }
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (!json_values_equal(a[i], b[i])) return false;
    }
    return true;
  }
  // Only strings, booleans, null and other values without children get here, so the library's own
  // comparison will do.
  return a == b;
}

}  // namespace qb::config
