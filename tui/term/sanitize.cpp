/*
 * Rebuilds a text character by character so that what remains can be drawn without controlling the
 * terminal.
 */
#include "tui/term/sanitize.h"

#include "core/text/unicode.h"

namespace qb::tui::term {

std::string sanitize(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    const auto s = text::scalar_at(text, pos);
    const auto c = sanitize_char(s.value);
    // An unchanged character keeps its source bytes. U+FFFD is encoded anew, as it may stand for
    // ill-formed input.
    if (c == s.value && c != kReplacementChar) {
      out.append(text.substr(pos, s.length));
    } else {
      text::append_utf8(out, c);
    }
    pos += s.length;
  }
  return out;
}

}  // namespace qb::tui::term
