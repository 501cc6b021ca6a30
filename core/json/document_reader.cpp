/*
 * Reads JSON text in two steps: the tokenizer fills the node tree in doc_, then the value is built
 * from node 0. Every check comes before the build, so a refused text leaves the caller's value
 * untouched. Both entry points reuse doc_, so one reader cannot serve two calls at once.
 */
#include "core/json/document_reader.h"

#include <cstdint>
#include <limits>
#include <utility>

namespace qb::json {

std::expected<Json, ParseError> DocumentReader::parse(std::string_view text) {
  Json out;
  auto read = parse_into(text, out);
  if (!read) return std::unexpected(std::move(read.error()));
  return out;
}

std::expected<void, ParseError> DocumentReader::parse_into(std::string_view text, Json& out) {
  doc_.clear();
  // The node tree holds offsets and sizes in 32 bits.
  if (text.size() > std::numeric_limits<std::uint32_t>::max()) {
    return std::unexpected(ParseError{ParseError::Kind::Syntax, "document too large"});
  }
  ReadError error;
  if (!detail::parse_document(text, doc_, nullptr, error)) {
    const bool too_deep = error.kind() == ReadError::Kind::TooDeep;
    return std::unexpected(ParseError{
        too_deep ? ParseError::Kind::TooDeep : ParseError::Kind::Syntax, std::move(error.text)});
  }
  // `{} {}` gets past the tokenizer and is refused here.
  if (auto trailing = detail::trailing_error(doc_)) {
    return std::unexpected(ParseError{ParseError::Kind::Syntax, std::move(trailing->text)});
  }
  if (doc_.nodes.empty()) {
    out = Json();
  } else {
    detail::assign_value(doc_, 0, out);
  }
  return {};
}

}  // namespace qb::json
