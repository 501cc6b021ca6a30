/*
 * Parses TOML text and rebuilds the resulting tree recursively as JSON, returning either the value
 * or a one-line error with its position. Both toml++ build modes, throwing and non-throwing, lead
 * to the same result type.
 */
#include "core/toml/json_value.h"

#include <toml++/toml.h>

#include <fmt/format.h>

#include <sstream>

namespace qb::toml {

namespace {

json::Json to_json_value(const ::toml::node& node) {
  if (const auto* table = node.as_table()) {
    // Starting from an explicit object keeps an empty table an object.
    json::Json out = json::Json::object();
    for (const auto& [key, value] : *table) out[std::string(key.str())] = to_json_value(value);
    return out;
  }
  if (const auto* array = node.as_array()) {
    json::Json out = json::Json::array();
    for (const auto& value : *array) out.push_back(to_json_value(value));
    return out;
  }
  if (const auto* text = node.as_string()) return text->get();
  if (const auto* integer = node.as_integer()) return integer->get();
  if (const auto* number = node.as_floating_point()) return number->get();
  if (const auto* flag = node.as_boolean()) return flag->get();
  // Dates and times have no JSON type, so they become strings: `1979-05-27` yields "1979-05-27".
  std::ostringstream text;
  node.visit([&](const auto& value) { text << value; });
  return text.str();
}

std::string toml_error_text(const ::toml::parse_error& error) {
  return fmt::format("{} at line {} column {}", error.description(), error.source().begin.line,
                     error.source().begin.column);
}

}  // namespace

std::expected<json::Json, std::string> parse_as_json(std::string_view text) {
#if TOML_EXCEPTIONS
  try {
    return to_json_value(::toml::parse(text));
  } catch (const ::toml::parse_error& error) {
    return std::unexpected(toml_error_text(error));
  }
#else
  auto result = ::toml::parse(text);
  // Without exceptions the result holds either a table or an error, so it must be tested before
  // `table()`.
  if (!result) return std::unexpected(toml_error_text(result.error()));
  return to_json_value(result.table());
#endif
}

}  // namespace qb::toml
