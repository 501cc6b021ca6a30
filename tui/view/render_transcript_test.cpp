/*
 * Checks the transcript lines through the public transcript function, comparing either whole
 * styled lines or just their text. The cases cover the scroll window and gaps, the look of each
 * entry kind, the choice between command and summary rows, and wrapping by display width. Expected
 * texts include the prefix, so a change to a prefix or a wrap budget shows up in several tests at
 * once.
 */
#include "tui/view/render_transcript.h"

#include "tui/term/width.h"

#include <gtest/gtest.h>

namespace qb::tui::view::render {
namespace {

using term::Line;
using term::Span;
namespace styles = term::styles;

TranscriptEntry entry(TranscriptKind kind, std::string text) {
  return {kind, std::move(text), {}};
}

// Drops the styles, for cases where only the content and order of lines matter.
std::vector<std::string> texts(const std::vector<Line>& lines) {
  std::vector<std::string> out;
  for (const auto& l : lines) out.push_back(l.text());
  return out;
}

TEST(Transcript, WindowAndGaps) {
  const std::vector<TranscriptEntry> none;
  const Line trailing({Span{"spin", styles::bold}});
  // Zero height wins over the trailing line, which would otherwise be shown even without entries.
  EXPECT_TRUE(transcript(none, 40, 0, 0, trailing).empty());
  EXPECT_TRUE(transcript(none, 40, 5, 0, std::nullopt).empty());
  // With no entries the trailing line stands alone, without a blank line above it.
  EXPECT_EQ(transcript(none, 40, 5, 0, trailing), std::vector<Line>{trailing});

  const std::vector<TranscriptEntry> two = {entry(TranscriptKind::Agent, "old"),
                                            entry(TranscriptKind::Notice, "new")};
  EXPECT_EQ(texts(transcript(two, 40, 10, 0, trailing)),
            (std::vector<std::string>{"\u2022 old", "", "\u00b7 new", "", "spin"}));

  // Nine lines: five one-line entries and the four gaps between them.
  std::vector<TranscriptEntry> five;
  for (int i = 1; i <= 5; ++i) five.push_back(entry(TranscriptKind::Agent, std::to_string(i)));
  // The lines from top to bottom are 1 to 5 with blanks between. Scroll 6 plus height 3 reaches
  // all nine, so larger offsets give the same view. At 65535 a plain 16-bit sum with 3 would wrap
  // to 2 and show only the newest end, so this case holds the saturating addition in place.
  struct Case {
    term::u16 scroll;
    std::vector<std::string> lines;
  } cases[] = {
      {0, {"\u2022 4", "", "\u2022 5"}},     {1, {"", "\u2022 4", ""}},
      {2, {"\u2022 3", "", "\u2022 4"}},     {3, {"", "\u2022 3", ""}},
      {6, {"\u2022 1", "", "\u2022 2"}},     {7, {"\u2022 1", "", "\u2022 2"}},
      {60000, {"\u2022 1", "", "\u2022 2"}}, {65535, {"\u2022 1", "", "\u2022 2"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(texts(transcript(five, 40, 3, c.scroll, std::nullopt)), c.lines) << c.scroll;
  }
}

TEST(Transcript, RowsByKind) {
  // An agent entry with an empty line between two lines.
  EXPECT_EQ(transcript(std::vector{entry(TranscriptKind::Agent, "Hello\n\nWorld")}, 40, 10, 0,
                       std::nullopt),
            (std::vector<Line>{Line({Span{"\u2022 "}, Span{"Hello"}}), Line({Span{"  "}, Span{""}}),
                               Line({Span{"  "}, Span{"World"}})}));
  // A notice: dot then indent, dim.
  EXPECT_EQ(transcript(std::vector{entry(TranscriptKind::Notice, "a\nb")}, 40, 10, 0, std::nullopt),
            (std::vector<Line>{Line({Span{"\u00b7 ", styles::dim}, Span{"a"}}),
                               Line({Span{"  ", styles::dim}, Span{"b"}})}));
  // A user entry is a band across the full width.
  const auto user =
      transcript(std::vector{entry(TranscriptKind::User, "0123456789")}, 40, 10, 0, std::nullopt);
  // The size is asserted first because the next check indexes the result.
  ASSERT_EQ(user.size(), 1u);
  // 28 is the width of 40 less the two-column indent and ten characters. The line itself carries
  // the band style as well as its spans.
  EXPECT_EQ(user[0], Line({Span{"  ", styles::band}, Span{"0123456789", styles::band},
                           Span{std::string(28, ' '), styles::band}},
                          styles::band));
  const auto wrapped = transcript(std::vector{entry(TranscriptKind::User, std::string(50, 'u'))},
                                  40, 10, 0, std::nullopt);
  ASSERT_EQ(wrapped.size(), 2u);
  // Width 40 leaves 38 columns of text, so 50 characters split into 38 and 12. The first row is
  // already full and gets no padding; the second needs 40 - 2 - 12 = 26 spaces.
  EXPECT_EQ(wrapped[0].text(), "  " + std::string(38, 'u'));
  EXPECT_EQ(wrapped[1].text(), "  " + std::string(12, 'u') + std::string(26, ' '));
}

TEST(Transcript, ToolEntries) {
  const Line bullet_label = Line({Span{"\u2022 ", styles::accent}, Span{"Ran", styles::bold}});
  EXPECT_EQ(
      transcript(std::vector{entry(TranscriptKind::Tool, "Ran\nls -la")}, 40, 10, 0, std::nullopt),
      (std::vector<Line>{bullet_label,
                         Line({Span{"  \u2514 ", styles::dim}, Span{"ls -la", styles::dim}})}));
  // The label "Explored" is not a command label, so each later row has its first word highlighted
  // and the rest, with its leading space, left plain.
  EXPECT_EQ(
      transcript(
          std::vector{entry(TranscriptKind::Tool, "Explored\nRead notes/todo.txt\nOutput ok")}, 40,
          10, 0, std::nullopt),
      (std::vector<Line>{Line({Span{"\u2022 ", styles::accent}, Span{"Explored", styles::bold}}),
                         Line({Span{"  \u2514 ", styles::dim}, Span{"Read", styles::accent_bold},
                               Span{" notes/todo.txt"}}),
                         Line({Span{"  \u2514 ", styles::dim}, Span{"Output", styles::accent_bold},
                               Span{" ok"}})}));
  // The second line decides under "Ran" and "Failed": a summary word means a highlighted row,
  // anything else a dim command, even an empty line. Under "Used" the row is highlighted whatever
  // it says.
  struct Case {
    const char* text;
    bool command;
  } cases[] = {
      {"Failed\nSearch needle", false}, {"Failed\nmcp_tool", true},
      {"Ran\nOutput x", false},         {"Ran\n", true},
      {"Failed\nList a", false},        {"Used\nmcp_tool", false},
  };
  for (const auto& c : cases) {
    const auto lines =
        transcript(std::vector{entry(TranscriptKind::Tool, c.text)}, 40, 10, 0, std::nullopt);
    ASSERT_EQ(lines.size(), 2u) << c.text;
    // Span 0 is the branch in both looks, so the style of span 1 tells them apart.
    EXPECT_EQ(lines[1].spans[1].style, c.command ? styles::dim : styles::accent_bold) << c.text;
  }
}

TEST(Transcript, WrappingOfToolRowsLeavesRoomForTheBranch) {
  // Later rows of a tool entry wrap four columns short of the width, so the four-column branch
  // and the text fit: at width 24, 20 columns of text.
  const auto lines =
      transcript(std::vector{entry(TranscriptKind::Tool, "Used\n" + std::string(30, 'n'))}, 24, 10,
                 0, std::nullopt);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[1], Line({Span{"  \u2514 ", styles::dim},
                            Span{std::string(20, 'n'), styles::accent_bold}}));
  EXPECT_EQ(lines[2].text(), "  \u2514 " + std::string(10, 'n'));
  // Measures prefix and text together, which would catch a budget that forgot the branch.
  for (const auto& l : lines) EXPECT_LE(term::text_width(l.text()), 24u);

  // A wrapped command line stays dim on every row; other rows highlight their first word.
  const auto cmd = transcript(std::vector{entry(TranscriptKind::Tool, "Ran\nabc def ghi jkl")}, 10,
                              10, 0, std::nullopt);
  // Width 10 less the four-column branch leaves 6, so the 15 characters split into 6, 6 and 3,
  // with spaces kept where they fall.
  EXPECT_EQ(texts(cmd), (std::vector<std::string>{"\u2022 Ran", "  \u2514 abc de",
                                                  "  \u2514 f ghi ", "  \u2514 jkl"}));
  // The rows of a wrapped command share one logical line, and that is what keeps the second and
  // third dim.
  for (std::size_t i = 1; i < cmd.size(); ++i) EXPECT_EQ(cmd[i].spans[1].style, styles::dim);
}

TEST(Transcript, WideAndCombiningCharactersWrapByDisplayWidth) {
  // Agent rows have two columns less than the width for text. Width 6 leaves 4: two wide
  // characters fill it, while after "a" and one wide character the next would reach 5 and moves
  // down. Width 3 leaves 1, too little for a wide character, which still gets a row so that
  // wrapping goes on.
  struct Case {
    const char* name;
    std::string text;
    term::u16 width;
    std::vector<std::string> rows;
  } cases[] = {
      {"wide characters fill two columns each",
       "\u4e2d\u6587\u4e2d\u6587",
       6,
       {"\u4e2d\u6587", "\u4e2d\u6587"}},
      {"a wide character that does not fit moves on", "a\u4e2d\u6587", 6, {"a\u4e2d", "\u6587"}},
      {"combining marks add nothing",
       "e\u0301e\u0301e\u0301e\u0301e\u0301",
       6,
       {"e\u0301e\u0301e\u0301e\u0301", "e\u0301"}},
      {"a character wider than the budget gets its own row", "a\u4e2db", 3, {"a", "\u4e2d", "b"}},
      {"by character, not by word", "hello world", 8, {"hello ", "world"}},
      {"carriage return has no special meaning", "ab\rcd", 40, {"ab\rcd"}},
  };
  for (const auto& c : cases) {
    const auto lines =
        transcript(std::vector{entry(TranscriptKind::Agent, c.text)}, c.width, 20, 0, std::nullopt);
    std::vector<std::string> rows;
    // Span 0 is the bullet or indent, so span 1 is the wrapped text alone.
    for (const auto& l : lines) rows.push_back(l.spans.at(1).text);
    EXPECT_EQ(rows, c.rows) << c.name;
  }
}

}  // namespace
}  // namespace qb::tui::view::render
