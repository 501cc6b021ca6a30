#pragma once
// The chat transcript as styled lines for a pane: every entry wrapped to the pane width (by
// character, wide and combining characters measured as drawn), styled by its kind, entries
// separated by blank lines, an optional trailing line at the very bottom, and the window of
// lines that the scroll offset shows. Only the entries the window needs are wrapped.

#include "tui/term/geometry.h"
#include "tui/term/style.h"
#include "tui/view/transcript_entry.h"

#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace qb::tui::view::render {

// The row prefixes.
inline constexpr std::string_view kBullet = "\u2022 ";
inline constexpr std::string_view kDot = "\u00b7 ";
inline constexpr std::string_view kIndent = "  ";
inline constexpr std::string_view kBranch = "  \u2514 ";

// At most `height` lines, top first; `scroll` moves the view up from the newest line. `width`
// is at least 1.
std::vector<term::Line> transcript(std::span<const TranscriptEntry> entries, term::u16 width,
                                   term::u16 height, term::u16 scroll,
                                   const std::optional<term::Line>& trailing);

// One row of a tool entry: the first row (prefix and label), a row of the command line, or a
// row whose first word is highlighted.
term::Line tool_row(std::string_view prefix, std::string_view row, bool first, bool command);

}  // namespace qb::tui::view::render
