#pragma once

// JSON Patch (RFC 6902) with JSON Pointer paths (RFC 6901) over insertion-ordered documents.
//
// Member order follows the house rule: "add"/"replace" of an existing member keep its place, a
// new member goes last, and "remove" (also the first half of "move") lets the object's last
// member take the removed member's place.

#include <cstddef>
#include <expected>
#include <string>
#include <vector>

#include "core/errors/error.h"
#include "core/json/json.h"

namespace qb::config {

enum class PatchOpKind { Add, Remove, Replace, Move, Copy, Test };

struct PatchOperation {
  PatchOpKind op = PatchOpKind::Add;
  std::string path;
  std::string from;  // "move" and "copy" only
  json::Json value;  // "add", "replace" and "test" only
};

using JsonPatch = std::vector<PatchOperation>;

// Reads a patch document: an array of operation objects. Members an operation does not use are
// ignored. The error is a description of the first problem, e.g. "operation 1: missing field
// `path`", or "recursion limit exceeded" for a patch nested json::kMaxDepth levels or deeper.
std::expected<JsonPatch, std::string> parse_json_patch(const json::Json& doc);

// Why an operation could not be applied.
struct PatchError {
  std::size_t index = 0;  // zero-based index of the failing operation
  std::string path;       // that operation's "path", as written
  std::string reason;     // "value did not match", "path is invalid", "\"from\" path is invalid",
                          // "cannot move the value inside itself", "the value would nest too
                          // deeply" (its innermost level would be json::kMaxDepth or deeper)

  // "operation '/<index>' failed at path '<path>': <reason>"
  std::string message() const;
  std::string chained() const { return message(); }
};
static_assert(errors::Error<PatchError>);

// Applies the operations in order, all or nothing: on failure `doc` is left unchanged.
std::expected<void, PatchError> apply_json_patch(json::Json& doc, const JsonPatch& patch);

// Equality of JSON values as JSON Patch "test" compares them: object members regardless of
// their order, numbers by numeric value.
bool json_values_equal(const json::Json& a, const json::Json& b);

}  // namespace qb::config
