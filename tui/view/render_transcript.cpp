/*
 * Turns transcript entries into the styled lines of a scrolled window. The walk goes from the
 * newest entry to the oldest and collects lines bottom-up until height plus scroll is reached,
 * then hands out the top of that collection in reverse. Each visited entry is cut into byte ranges
 * of its text, which are then given a prefix and styles by kind. Prefix widths and wrap budgets
 * belong together: two columns for the usual prefix, four for the branch, so a change to one needs
 * a change to the other.
 */
#include "tui/view/render_transcript.h"

#include "core/text/unicode.h"
#include "tui/term/width.h"
#include "tui/view/wrap.h"

#include <algorithm>

namespace qb::tui::view::render {

namespace {

using term::Line;
using term::Span;
namespace styles = term::styles;

struct Row {
  // Byte offsets into the whole entry text, end exclusive, so a row can be cut out without its
  // logical line.
  std::size_t start;
  std::size_t end;
  std::size_t logical;  // index of the logical line the row belongs to
};

// The rows of an entry. Rows of a tool entry after its first one begin with the four-column
// branch and wrap two columns narrower so that branch and text fit.
std::vector<Row> rows_of(const TranscriptEntry& e, std::size_t width) {
  const std::size_t budget = width > 2 ? width - 2 : 1;
  // Both budgets stop at 1, as the unsigned subtraction would wrap round at small widths. Width 24
  // gives a tool entry 22 columns for its first row and 20 after it.
  const std::size_t later = e.kind == TranscriptKind::Tool ? (width > 4 ? width - 4 : 1) : budget;
  std::vector<Row> rows;
  std::string_view text = e.text;
  std::size_t line_start = 0;
  std::size_t logical = 0;
  for (;;) {
    const auto nl = text.find('\n', line_start);
    const auto line_end = nl == std::string_view::npos ? text.size() : nl;
    const auto line = text.substr(line_start, line_end - line_start);
    // The callback gets offsets within this line, so line_start is added back. Once a row exists,
    // each further logical line starts with the later budget too.
    wrap_rows(line, rows.empty() ? budget : later, later, [&](std::size_t s, std::size_t en) {
      rows.push_back(Row{line_start + s, line_start + en, logical});
    });
    if (nl == std::string_view::npos) break;
    line_start = nl + 1;
    ++logical;
  }
  return rows;
}

std::string_view logical_line(std::string_view text, std::size_t index) {
  std::size_t start = 0;
  for (std::size_t i = 0; i < index; ++i) {
    const auto nl = text.find('\n', start);
    if (nl == std::string_view::npos) return {};
    start = nl + 1;
  }
  const auto nl = text.find('\n', start);
  return text.substr(start, (nl == std::string_view::npos ? text.size() : nl) - start);
}

std::string_view first_word(std::string_view s) {
  std::size_t pos = 0;
  while (pos < s.size() && text::is_unicode_whitespace(text::scalar_at(s, pos).value)) {
    pos += text::scalar_at(s, pos).length;
  }
  std::size_t end = pos;
  while (end < s.size() && !text::is_unicode_whitespace(text::scalar_at(s, end).value)) {
    end += text::scalar_at(s, end).length;
  }
  return s.substr(pos, end - pos);
}

// Tells a command line from a summary line by its first word. The label alone cannot decide, since
// "Failed" heads other kinds too: "Failed\nSearch needle" is no command, "Failed\nmcp_tool" is
// one. The words must stay in step with those tool_summary.cpp writes.
bool is_command_entry(const TranscriptEntry& e) {
  if (e.kind != TranscriptKind::Tool) return false;
  const auto first = logical_line(e.text, 0);
  if (first != "Ran" && first != "Failed") return false;
  if (e.text.find('\n') == std::string::npos) return false;
  const auto word = first_word(logical_line(e.text, 1));
  for (const auto w : {"List", "Read", "Edit", "Search", "Output"}) {
    if (word == w) return false;
  }
  return true;
}

Line style_row(const TranscriptEntry& e, std::string_view r, bool first, bool command_row,
               std::size_t width) {
  switch (e.kind) {
    case TranscriptKind::Notice:
      return Line({Span{std::string(first ? kDot : kIndent), styles::dim},
                   Span{std::string(r), styles::plain}});
    case TranscriptKind::User: {
      std::vector<Span> spans{Span{std::string(kIndent), styles::band},
                              Span{std::string(r), styles::band}};
      // The 2 is the indent. A ten-column row at width 40 gets 28 spaces, which carry the band to
      // the right edge.
      const auto w = term::text_width(r) + 2;
      if (w < width) spans.push_back(Span{std::string(width - w, ' '), styles::band});
      return Line(std::move(spans), styles::band);
    }
    case TranscriptKind::Agent:
      return Line({Span{std::string(first ? kBullet : kIndent), styles::plain},
                   Span{std::string(r), styles::plain}});
    case TranscriptKind::Tool:
      return tool_row(kBullet, r, first, command_row);
  }
  return Line();
}

}  // namespace

Line tool_row(std::string_view prefix, std::string_view r, bool first, bool command) {
  if (first) {
    return Line({Span{std::string(prefix), styles::accent}, Span{std::string(r), styles::bold}});
  }
  if (command) {
    return Line({Span{std::string(kBranch), styles::dim}, Span{std::string(r), styles::dim}});
  }
  const auto space = r.find(' ');
  const auto word = r.substr(0, space);
  std::vector<Span> spans{Span{std::string(kBranch), styles::dim},
                          Span{std::string(word), styles::accent_bold}};
  if (space != std::string_view::npos && space + 1 < r.size()) {
    spans.push_back(Span{" " + std::string(r.substr(space + 1)), styles::plain});
  }
  return Line(std::move(spans));
}

std::vector<Line> transcript(std::span<const TranscriptEntry> entries, term::u16 width,
                             term::u16 height, term::u16 scroll,
                             const std::optional<Line>& trailing) {
  if (height == 0) return {};
  const std::size_t limit = term::sat_add(height, scroll);
  const std::size_t w = std::max<term::u16>(width, 1);
  // Collected bottom-up: the back is the top of the window.
  std::vector<Line> q;
  q.reserve(std::min<std::size_t>(limit, 4096));
  auto add = [&](Line line) {
    if (q.size() < limit) q.push_back(std::move(line));
  };
  if (trailing) {
    add(*trailing);
    if (!entries.empty()) add(Line());
  }
  for (std::size_t i = entries.size(); i-- > 0 && q.size() < limit;) {
    const auto& e = entries[i];
    const auto rows = rows_of(e, w);
    const bool command = is_command_entry(e);
    // Only the rows that still fit are styled.
    const std::size_t room = limit - q.size();
    // The loop condition makes room at least 1. Dropping from the front keeps the lowest rows, so
    // row 0 with its bullet is styled only if the whole entry fits.
    const std::size_t from = rows.size() > room ? rows.size() - room : 0;
    for (std::size_t k = rows.size(); k-- > from;) {
      const auto& r = rows[k];
      add(style_row(e, std::string_view(e.text).substr(r.start, r.end - r.start), k == 0,
                    command && r.logical == 1, w));
    }
    if (i != 0) add(Line());
  }
  std::vector<Line> out;
  const std::size_t n = std::min<std::size_t>(height, q.size());
  out.reserve(n);
  // The last line collected is the top one. With five one-line entries, height 3 and scroll 1,
  // limit is 4 and q holds "5", blank, "4", blank; the output is blank, "4", blank. Scrolling past
  // the oldest line leaves q shorter than limit, so the view stops at the top.
  for (std::size_t k = 0; k < n; ++k) out.push_back(std::move(q[q.size() - 1 - k]));
  return out;
}

}  // namespace qb::tui::view::render
