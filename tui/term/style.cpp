/*
 * Joins the texts of a line's spans in order.
 */
#include "tui/term/style.h"

namespace qb::tui::term {

std::string Line::text() const {
  std::string out;
  for (const auto& s : spans) out += s.text;
  return out;
}

}  // namespace qb::tui::term
