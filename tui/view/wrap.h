#pragma once
// Wrapping by character to a column budget, the one rule of the transcript and the input line:
// the first character of a row is always taken; each further character is taken while the row's
// display width with it stays within the budget; otherwise it starts the next row. A character
// wider than the budget makes a row of its own; combining marks stay with the row before them.

#include <cstddef>
#include <functional>
#include <string_view>

namespace qb::tui::view {

// Calls `row(start, end)` with the byte range of each row of `line` (one logical line, without
// line feeds) in order; an empty line gives one empty row.
void wrap_rows(std::string_view line, std::size_t budget,
               const std::function<void(std::size_t, std::size_t)>& row);
// The same with a budget of its own for the first row.
void wrap_rows(std::string_view line, std::size_t first_budget, std::size_t budget,
               const std::function<void(std::size_t, std::size_t)>& row);

}  // namespace qb::tui::view
