/*
 * Splits one logical line into rows in a single pass, handing each to a callback as a byte range,
 * so no text is copied.
 */
#include "tui/view/wrap.h"

#include "core/text/unicode.h"
#include "tui/term/sanitize.h"
#include "tui/term/width.h"

namespace qb::tui::view {

void wrap_rows(std::string_view line, std::size_t budget,
               const std::function<void(std::size_t, std::size_t)>& row) {
  wrap_rows(line, budget, budget, row);
}

void wrap_rows(std::string_view line, std::size_t first_budget, std::size_t budget,
               const std::function<void(std::size_t, std::size_t)>& row) {
  std::size_t limit = first_budget;
  if (line.empty()) {
    row(0, 0);
    return;
  }
  std::size_t start = 0;
  std::size_t width = 0;
  std::size_t pos = 0;
  while (pos < line.size()) {
    const auto byte = static_cast<unsigned char>(line[pos]);
    std::size_t len = 1;
    std::size_t w = 1;
    if (byte < 0x20 || byte >= 0x7F) {
      const auto s = text::scalar_at(line, pos);
      len = s.length;
      // Widths as drawn: the sanitiser's replacement decides a control character's width.
      w = static_cast<std::size_t>(term::char_width(term::sanitize_char(s.value)));
    }
    // A row must hold a character before it can break, so even budget 0 advances. With budgets 1
    // then 2, "abcd" gives 0-1, 1-3 and 3-4.
    if (pos > start && width + w > limit) {
      row(start, pos);
      start = pos;
      width = 0;
      limit = budget;
    }
    width += w;
    pos += len;
  }
  // The last row is still open here, and not empty, since a break comes only before a character
  // that is then taken.
  row(start, line.size());
}

}  // namespace qb::tui::view
