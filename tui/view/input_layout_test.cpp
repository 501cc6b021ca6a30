/*
 * Checks row splitting, cursor placement, scrolling and box height of the input layout, and then
 * the prefix matching behind the slash-command menu. The layout cases compare byte ranges, which
 * shows that line feeds belong to no row and that wrapping goes by display columns.
 */
#include "tui/view/input_layout.h"

#include "tui/view/command_menu.h"

#include <gtest/gtest.h>

namespace qb::tui::view {
namespace {

using input_layout::cursor_position;
using input_layout::height;
using input_layout::InputRow;
using input_layout::layout;
using term::Pos;

// Reduces the rows to their byte ranges, so that a case can list them without repeating the text.
std::vector<std::pair<std::size_t, std::size_t>> spans(const input_layout::InputLayout& l) {
  std::vector<std::pair<std::size_t, std::size_t>> out;
  for (const auto& r : l.rows) out.emplace_back(r.start, r.end);
  return out;
}

// Bytes and columns differ in several cases. Each wide character takes 3 bytes and 2 columns, so
// four of them fill the 8 columns left at width 10 and end at byte 12. The combining mark adds 2
// bytes but no column, so the first row of that case holds 10 bytes in 8 columns.
TEST(InputLayout, RowsAndCursorPlaces) {
  using Spans = std::vector<std::pair<std::size_t, std::size_t>>;
  struct Case {
    const char* name;
    std::string_view text;
    std::size_t cursor;
    term::u16 width;
    Spans rows;
    Pos pos;
  } cases[] = {
      {"empty", "", 0, 10, {{0, 0}}, {2, 0}},
      {"wraps at the budget, cursor at the end", "0123456789", 10, 10, {{0, 8}, {8, 10}}, {4, 1}},
      {"cursor at a wrap point starts the next row",
       "0123456789",
       8,
       10,
       {{0, 8}, {8, 10}},
       {2, 1}},
      {"line feed at the end gives an empty row", "a\n", 2, 10, {{0, 1}, {2, 2}}, {2, 1}},
      {"cursor beyond the text", "abc", 99, 10, {{0, 3}}, {5, 0}},
      {"cursor inside a character moves to its start", "a\u00e9b", 2, 10, {{0, 4}}, {3, 0}},
      {"wide characters count two",
       "\u4e2d\u6587\u4e2d\u6587\u4e2d",
       15,
       10,
       {{0, 12}, {12, 15}},
       {4, 1}},
      {"combining marks stay on their row", "abcdefgh\u0301i", 11, 10, {{0, 10}, {10, 11}}, {3, 1}},
      {"a full row caps x at width - 1", "0123456789", 10, 12, {{0, 10}}, {11, 0}},
      {"tiny widths still wrap by one", "abc", 3, 2, {{0, 1}, {1, 2}, {2, 3}}, {1, 2}},
      {"no wrapping at the largest width", "0123456789", 5, 0xFFFF, {{0, 10}}, {7, 0}},
  };
  for (const auto& c : cases) {
    // No case has more than 3 rows, so with 4 visible nothing scrolls and the expected y is the
    // cursor's row itself.
    EXPECT_EQ(spans(layout(c.text, c.cursor, c.width, 4)), c.rows) << c.name;
    EXPECT_EQ(cursor_position(c.text, c.cursor, c.width, 4), c.pos) << c.name;
  }
  // The line feed at byte 2 lies between the rows, which is why the second one starts at 3.
  EXPECT_EQ(layout("ab\ncd", 0, 10, 4).rows[1], (InputRow{"cd", 3, 5}));
}

TEST(InputLayout, VisibleRowsFollowTheCursor) {
  const std::string six = "1\n2\n3\n4\n5\n6";
  const auto end = layout(six, six.size(), 20, 4);
  EXPECT_EQ(end.first_row, 2u);
  EXPECT_EQ(end.cursor_row, 5u);
  // One character plus the two prompt columns gives x = 3; row 5 less first row 2 gives y = 3.
  EXPECT_EQ(cursor_position(six, six.size(), 20, 4), (Pos{3, 3}));
  // The scroll position follows from the cursor alone, so moving it to 0 shows the top again.
  EXPECT_EQ(cursor_position(six, 0, 20, 4), (Pos{2, 0}));
  EXPECT_EQ(height(six, 20, 4), 6);
  // Eight rows still give 4 visible plus 2, so the box stops growing.
  EXPECT_EQ(height(six + "\n7\n8", 20, 4), 6);
  EXPECT_EQ(height("", 20, 4), 3);
  EXPECT_EQ(height("1\n2", 20, 4), 4);
  EXPECT_EQ(height("1\n2", 20, 0), 3);  // at least one row is visible
}

TEST(CommandMenu, MatchesCommandPrefixesOnly) {
  // Gives an empty list when nothing matches, so the cases that expect no match call matches
  // directly further down.
  auto names = [](std::string_view input) {
    std::vector<std::string_view> out;
    if (auto m = command_menu::matches(input)) {
      for (const auto& e : *m) out.push_back(e.name);
    }
    return out;
  };
  EXPECT_EQ(names("/").size(), 12u);
  // The results keep the order of the command table and are not sorted; the menu index counts in
  // this order.
  EXPECT_EQ(names("/s"), (std::vector<std::string_view>{"/status", "/settings", "/sessions"}));
  EXPECT_EQ(names("/c"), (std::vector<std::string_view>{"/clear", "/cancel"}));
  EXPECT_EQ(names("/workspaces"), (std::vector<std::string_view>{"/workspaces"}));
  // Matching is exact: an upper-case letter, a leading space, a trailing space or a no-break space
  // is enough to leave no match.
  for (const char* none : {"", "/x", "s", "/new ", " /s", "/S", "/s\u00a0", "/stop", "/allow"}) {
    EXPECT_FALSE(command_menu::matches(none)) << none;
  }
}

}  // namespace
}  // namespace qb::tui::view
