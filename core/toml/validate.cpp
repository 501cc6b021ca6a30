/*
 * Parses a text with toml++ only to learn whether it is valid: the resulting table is dropped, and
 * a parse error is reduced to its starting line and description, from which validate makes one
 * message.
 */
#include <toml++/toml.h>

#include "core/toml/document.h"
#include "core/toml/reader_check.h"

namespace qb::toml {

namespace detail {

std::optional<ParseError> reader_error(std::string_view text) {
#if TOML_EXCEPTIONS
  try {
    (void)::toml::parse(text);
    return std::nullopt;
  } catch (const ::toml::parse_error& error) {
    return ParseError{static_cast<std::size_t>(error.source().begin.line),
                      std::string(error.description())};
  }
#else
  // Without exceptions, parse returns a result object that tests true on success.
  auto result = ::toml::parse(text);
  if (result) return std::nullopt;
  const auto& error = result.error();
  return ParseError{static_cast<std::size_t>(error.source().begin.line),
                    std::string(error.description())};
#endif
}

}  // namespace detail

std::expected<void, std::string> validate(std::string_view text) {
  if (auto error = detail::reader_error(text)) return std::unexpected(error->message());
  return {};
}

}  // namespace qb::toml
