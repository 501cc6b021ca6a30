#pragma once

// TOML text written from data: strings, keys and the values that the document editor inserts.
//
// Every writer here produces complete, valid TOML for any input, so a value never depends on
// what the data happens to contain. Strings are basic strings with every control character
// escaped; keys are bare only when they consist of ASCII letters, digits, "_" and "-".

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qb::toml {

// The kind of a value as written in a document.
enum class ValueKind { String, Integer, Float, Boolean, Datetime, Array, InlineTable };

// `text` between quotation marks with \b \t \n \f \r \" \\ written as short escapes and every
// other control character (U+0000..U+001F and DEL) as \uXXXX. Other UTF-8 text is copied as is;
// invalid UTF-8 becomes U+FFFD.
std::string toml_basic_string(std::string_view text);

// A key as it appears before "=" or in a header: bare when it matches [A-Za-z0-9_-]+, else a
// basic string.
std::string toml_key(std::string_view key);

// Keys joined with "." after `toml_key` of each.
std::string toml_dotted_key(std::span<const std::string> path);

// A value ready to be placed in a document. Only the factories below make one, so the text is
// always well-formed TOML.
class Value {
 public:
  static Value string(std::string_view text);
  static Value integer(std::int64_t number);
  // Finite numbers keep a "." or an exponent so they read back as floats; infinities and NaN
  // are written as inf, -inf and nan.
  static Value floating(double number);
  static Value boolean(bool flag);
  static Value string_array(std::span<const std::string> items);
  static Value array(std::span<const Value> items);
  // `{ a = 1, "b c" = "x" }`, or `{}` when empty; keys in the given order.
  static Value inline_table(std::span<const std::pair<std::string, Value>> members);

  const std::string& text() const { return text_; }
  ValueKind kind() const { return kind_; }

 private:
  Value(std::string text, ValueKind kind) : text_(std::move(text)), kind_(kind) {}
  std::string text_;
  ValueKind kind_;
};

}  // namespace qb::toml
