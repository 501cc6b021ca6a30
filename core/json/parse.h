#pragma once

// Reading JSON text that comes from outside the program: agents' messages, files that users or
// other programs write, request bodies.
//
// A document built by nlohmann's own parse may nest to any depth, and copying, comparing and
// writing a document recurse once per level: one line of tens of thousands of brackets
// overflows the stack. parse() refuses arrays and objects at the strict record reader's nesting
// limit while it reads, so no value it returns can be deep enough for that; everything else
// (syntax, UTF-8 checks, numbers, trailing characters, a repeated key keeping its first place
// and taking its last value) is as nlohmann's parse does it.

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "core/errors/error.h"
#include "core/json/json.h"

namespace qb::json {

// Nesting depth at which arrays and objects are refused: the root container is level 1, so 127
// levels are accepted. The strict record reader (reader.h) has the same limit.
inline constexpr std::size_t kMaxDepth = 128;

class ParseError {
 public:
  enum class Kind { Syntax, TooDeep };
  ParseError(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}

  Kind kind() const { return kind_; }
  // Syntax: nlohmann's message, e.g. "[json.exception.parse_error.101] parse error at line 1,
  // column 2: ...". TooDeep: "recursion limit exceeded at line L column C", as the record
  // reader words it.
  const std::string& message() const { return message_; }
  const std::string& chained() const { return message_; }

 private:
  Kind kind_;
  std::string message_;
};
static_assert(errors::Error<ParseError>);

// Parses exactly one JSON document (white space around it allowed).
std::expected<Json, ParseError> parse(std::string_view text);

// The nesting depth of a value: 0 for a scalar, 1 for an array or object of scalars. Walks the
// value without recursion, so it is safe on a value of any depth built in code.
std::size_t nesting_depth(const Json& value);

}  // namespace qb::json
