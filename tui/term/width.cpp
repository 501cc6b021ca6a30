/*
 * Works out how many columns text takes on screen. `text_width` walks the UTF-8 text, counts
 * printable ASCII directly and passes each other character through the sanitiser to `char_width`,
 * which reads a table for low code points and asks ICU for the rest.
 */
#include "tui/term/width.h"

#include "core/text/case.h"
#include "core/text/unicode.h"
#include "tui/term/sanitize.h"

#include <unicode/uchar.h>

#include <array>

namespace qb::tui::term {

namespace {

int width_by_properties(char32_t c) {
  const auto cp = static_cast<UChar32>(c);
  // The soft hyphen is a format character, so this test must come before the category switch,
  // which would give it 0.
  if (c == 0x00AD) return 1;
  if (c == 0x200B) return 0;
  if (c >= 0x1160 && c <= 0x11FF) return 0;  // Hangul medial vowels and final consonants
  const auto category = u_charType(cp);
  switch (category) {
    case U_NON_SPACING_MARK:
    case U_ENCLOSING_MARK:
    case U_FORMAT_CHAR:
    case U_CONTROL_CHAR:
      return 0;
    default:
      break;
  }
  // Marks have already returned 0 here. U+302A, for one, is a combining mark that is also East
  // Asian wide, and would take 2 if this came first.
  const auto east_asian = u_getIntPropertyValue(cp, UCHAR_EAST_ASIAN_WIDTH);
  if (east_asian == U_EA_WIDE || east_asian == U_EA_FULLWIDTH) return 2;
  if (u_hasBinaryProperty(cp, UCHAR_EMOJI_PRESENTATION)) return 2;
  return 1;
}

// Widths of the first 0x3000 code points are looked up once; the rest ask ICU each time.
constexpr char32_t kTableEnd = 0x3000;

const std::array<signed char, kTableEnd>& width_table() {
  // Built on the first call and shared afterwards; initialisation of a local static is
  // thread-safe.
  static const auto table = [] {
    std::array<signed char, kTableEnd> t{};
    for (char32_t c = 0; c < kTableEnd; ++c)
      t[c] = static_cast<signed char>(width_by_properties(c));
    return t;
  }();
  return table;
}

}  // namespace

int char_width(char32_t c) {
  if (c >= 0x20 && c < 0x7F) return 1;
  if (c < kTableEnd) return width_table()[c];
  return width_by_properties(c);
}

std::size_t text_width(std::string_view text) {
  std::size_t width = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const auto byte = static_cast<unsigned char>(text[pos]);
    if (byte >= 0x20 && byte < 0x7F) {
      ++width;
      ++pos;
      continue;
    }
    const auto s = text::scalar_at(text, pos);
    // Measures what is drawn, not what was given: ESC alone has width 0 but is drawn as U+FFFD,
    // which takes 1.
    width += static_cast<std::size_t>(char_width(sanitize_char(s.value)));
    pos += s.length;
  }
  return width;
}

std::string to_lower(std::string_view text) {
  return text::to_lower_unicode(text);
}

}  // namespace qb::tui::term
