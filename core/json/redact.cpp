#include "core/json/redact.h"

namespace qb::json {
namespace {

// The end (one past the closing quote) of the quoted text that opens at `open`, skipping
// backslash escapes; the end of `text` when it is not closed.
std::size_t quoted_end(std::string_view text, std::size_t open) {
  for (std::size_t i = open + 1; i < text.size(); ++i) {
    if (text[i] == '\\') {
      ++i;
    } else if (text[i] == '"') {
      return i + 1;
    }
  }
  return text.size();
}

}  // namespace

std::string redact_input_values(std::string_view message) {
  constexpr std::string_view kFoundString = "string \"";
  constexpr std::string_view kVariant = "unknown variant `";
  constexpr std::string_view kLastRead = "; last read: '";
  constexpr std::string_view kExpected = "; expected ";

  // A syntax error's token runs to the "; expected" that the parser appends, or to the end.
  std::string_view rest = message;
  std::string tail;
  if (std::size_t at = rest.find(kLastRead); at != std::string_view::npos) {
    std::size_t expected = rest.rfind(kExpected);
    if (expected != std::string_view::npos && expected > at) tail = rest.substr(expected);
    rest = rest.substr(0, at);
  }

  std::string out;
  out.reserve(rest.size() + tail.size());
  std::size_t i = 0;
  while (i < rest.size()) {
    std::size_t found = rest.find(kFoundString, i);
    std::size_t variant = rest.find(kVariant, i);
    if (found == std::string_view::npos && variant == std::string_view::npos) break;
    if (found < variant) {
      out.append(rest.substr(i, found + kFoundString.size() - 2 - i));  // up to "string"
      i = quoted_end(rest, found + kFoundString.size() - 1);
    } else {
      out.append(rest.substr(i, variant + kVariant.size() - 2 - i));  // up to "variant"
      // The name ends at the "`, expected" that follows it, even when it holds a backtick.
      std::size_t from = variant + kVariant.size();
      std::size_t close = rest.find("`, expected", from);
      if (close == std::string_view::npos) close = rest.find('`', from);
      i = close == std::string_view::npos ? rest.size() : close + 1;
    }
  }
  out.append(rest.substr(std::min(i, rest.size())));
  out += tail;
  return out;
}

}  // namespace qb::json
