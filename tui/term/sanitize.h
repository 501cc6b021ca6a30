#pragma once
// The one place where text becomes cells decides what a character may do to the terminal: C0
// controls (line feeds included: the layouts split lines before text reaches the cells), DEL and
// C1 controls draw as U+FFFD, a tab as one space, ill-formed UTF-8 as U+FFFD. No byte of a drawn
// text can start an escape sequence.

#include <string>
#include <string_view>

namespace qb::tui::term {

inline constexpr char32_t kReplacementChar = 0xFFFD;

// The character drawn in place of `c`.
constexpr char32_t sanitize_char(char32_t c) {
  if (c == U'\t') return U' ';
  if (c < 0x20 || c == 0x7F || (c >= 0x80 && c <= 0x9F)) return kReplacementChar;
  return c;
}

// `text` with every character replaced as sanitize_char does and ill-formed UTF-8 as U+FFFD.
std::string sanitize(std::string_view text);

}  // namespace qb::tui::term
