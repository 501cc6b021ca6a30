#pragma once

// Filesystem paths as record members, JSON values whose keys may not repeat, and writing that
// can fail.
//
// A std::filesystem::path member is read from a JSON string and written as its text. A path
// whose bytes are not valid UTF-8 cannot be written: try_to_json and try_write_record_compact
// then fail with kInvalidPathText, and nothing of the value is returned. Write records that may
// hold a path through these two; the plain to_json throws UnwritableValue for such a path.

#include <expected>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>

#include "core/json/record.h"
#include "core/text/unicode.h"

namespace qb::json {

inline constexpr std::string_view kInvalidPathText = "path contains invalid UTF-8 characters";

// A value that has no JSON form; raised while writing and turned into an error text by the
// try_ writers.
class UnwritableValue : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

namespace detail {

template <>
struct Codec<std::filesystem::path> {
  static bool read(Ctx& ctx, std::uint32_t idx, std::filesystem::path& out) {
    const Node& n = ctx.node(idx);
    if (n.kind != NodeKind::String) return ctx.invalid_type(idx, "path string");
    out = std::filesystem::path(std::string(ctx.doc.str(n)));
    return true;
  }
  static Json write(const std::filesystem::path& v) {
    const std::string& bytes = v.native();
    if (!text::is_valid_utf8(bytes)) throw UnwritableValue(std::string(kInvalidPathText));
    return bytes;
  }
};

// Refuses a key that repeats in any object at or below `idx`, with the way to it in the trail.
inline bool check_unique_keys(Ctx& ctx, std::uint32_t idx) {
  const Node& n = ctx.node(idx);
  if (n.kind == NodeKind::Array) {
    for (std::uint32_t k = 0, e = idx + 1; k < n.size; ++k, e = ctx.node(e).end) {
      if (ctx.trail != nullptr) ctx.trail->push_back({{}, k, true, e});
      if (!check_unique_keys(ctx, e)) return false;
      if (ctx.trail != nullptr) ctx.trail->pop_back();
    }
    return true;
  }
  if (n.kind != NodeKind::Object) return true;
  std::unordered_set<std::string_view> keys;
  for (std::uint32_t k = 0, m = idx + 1; k < n.size; ++k, m = ctx.doc.next_member(m)) {
    const std::string_view key = ctx.doc.str(m);
    if (!n.distinct && !keys.insert(key).second)
      return ctx.fail("duplicate field `" + std::string(key) + "`");
    if (ctx.trail != nullptr) ctx.trail->push_back({std::string(key), 0, false, m + 1});
    if (!check_unique_keys(ctx, m + 1)) return false;
    if (ctx.trail != nullptr) ctx.trail->pop_back();
  }
  return true;
}

}  // namespace detail

// A JSON value of any shape whose objects, at every depth, hold each key once. Read as a
// record, a repeated key is refused ("duplicate field `<key>`") where a plain Json value would
// keep the last of them: for documents that are stored as they come (settings), so that what is
// stored is what the sender meant.
struct UniqueKeysJson {
  Json value;
};

namespace detail {

template <>
struct Codec<UniqueKeysJson> {
  static bool read(Ctx& ctx, std::uint32_t idx, UniqueKeysJson& out) {
    if (!check_unique_keys(ctx, idx)) return false;
    out.value = to_value(ctx.doc, idx);
    return true;
  }
  static Json write(const UniqueKeysJson& v) { return v.value; }
};

}  // namespace detail

// The JSON form of a value, or the text of the first member that cannot be written.
template <class T>
std::expected<Json, std::string> try_to_json(const T& value) {
  try {
    return to_json(value);
  } catch (const UnwritableValue& e) {
    return std::unexpected(std::string(e.what()));
  }
}

// The compact text of a value, or the text of the first member that cannot be written.
template <class T>
std::expected<std::string, std::string> try_write_record_compact(const T& value) {
  auto json = try_to_json(value);
  if (!json) return std::unexpected(std::move(json.error()));
  return to_compact(*json);
}

}  // namespace qb::json
