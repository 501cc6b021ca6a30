/*
 * Turns C++ data into TOML source text. Each factory of Value renders its argument at once and
 * keeps only the finished text and its kind, so arrays and inline tables are made by joining the
 * texts of their members, with no tree behind them. String values, and keys that cannot stand
 * bare, pass through toml_basic_string, which does the quoting and escaping.
 */
#include "core/toml/value.h"

#include <fmt/format.h>

#include <cmath>
#include "core/text/unicode.h"

namespace qb::toml {

// Not the JSON writer's escaping: TOML forbids DEL inside a basic string where JSON allows it,
// and the hex digits here are upper case. The log's quoting of field values differs again (see
// log.cpp), so each format keeps its own escaper.
std::string toml_basic_string(std::string_view input) {
  // TOML text is UTF-8; a broken sequence would make the whole document unreadable.
  const std::string repaired =
      text::is_valid_utf8(input) ? std::string() : text::to_utf8_lossy(input);
  // An empty repaired means that the input was valid, since a repaired text holds at least one
  // U+FFFD. Valid input is then read in place without a copy.
  const std::string_view text = repaired.empty() ? input : std::string_view(repaired);
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  for (char ch : text) {
    // Where char is signed, the bytes of a multi-byte character are negative and would pass for
    // control characters below; as unsigned they are 0x80 or more and are copied unchanged.
    const auto byte = static_cast<unsigned char>(ch);
    switch (ch) {
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      default:
        if (byte < 0x20 || byte == 0x7F) {
          out += fmt::format("\\u{:04X}", static_cast<unsigned>(byte));
        } else {
          out.push_back(ch);
        }
    }
  }
  out.push_back('"');
  return out;
}

namespace {

bool is_bare_key(std::string_view key) {
  // The loop alone would accept an empty key, which TOML allows only in quotes.
  if (key.empty()) return false;
  for (char ch : key) {
    const bool ok = (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') ||
                    (ch >= '0' && ch <= '9') || ch == '_' || ch == '-';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

std::string toml_key(std::string_view key) {
  return is_bare_key(key) ? std::string(key) : toml_basic_string(key);
}

std::string toml_dotted_key(std::span<const std::string> path) {
  std::string out;
  for (const auto& part : path) {
    // Testing the text instead of an index works because toml_key gives even an empty part two
    // quotation marks.
    if (!out.empty()) out.push_back('.');
    out += toml_key(part);
  }
  return out;
}

Value Value::string(std::string_view text) {
  return Value(toml_basic_string(text), ValueKind::String);
}

Value Value::integer(std::int64_t number) {
  return Value(fmt::format("{}", number), ValueKind::Integer);
}

Value Value::floating(double number) {
  if (std::isnan(number)) return Value("nan", ValueKind::Float);
  if (std::isinf(number)) return Value(number < 0 ? "-inf" : "inf", ValueKind::Float);
  std::string text = fmt::format("{}", number);
  // 1.0 is formatted as "1", which would read back as an integer, so it becomes "1.0"; 1e300
  // already has its exponent.
  if (text.find_first_of(".eE") == std::string::npos) text += ".0";
  return Value(std::move(text), ValueKind::Float);
}

Value Value::boolean(bool flag) {
  return Value(flag ? "true" : "false", ValueKind::Boolean);
}

Value Value::string_array(std::span<const std::string> items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ", ";
    out += toml_basic_string(items[i]);
  }
  out += "]";
  return Value(std::move(out), ValueKind::Array);
}

Value Value::array(std::span<const Value> items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ", ";
    out += items[i].text();
  }
  out += "]";
  return Value(std::move(out), ValueKind::Array);
}

Value Value::inline_table(std::span<const std::pair<std::string, Value>> members) {
  if (members.empty()) return Value("{}", ValueKind::InlineTable);
  std::string out = "{ ";
  for (std::size_t i = 0; i < members.size(); ++i) {
    if (i > 0) out += ", ";
    out += toml_key(members[i].first);
    out += " = ";
    out += members[i].second.text();
  }
  out += " }";
  return Value(std::move(out), ValueKind::InlineTable);
}

}  // namespace qb::toml
