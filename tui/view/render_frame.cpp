/*
 * Lays out and paints one whole frame into a cell buffer. draw clears it and picks the welcome or
 * the working screen; each divides the area into rectangles and hands them to helpers that paint
 * them. Later drawing covers earlier drawing, so the command popup comes after the chat area and
 * the input box. Sizes are computed before painting by functions that share their base values,
 * input_text_width for the input box and popup_base for the popup, so that measuring and drawing
 * agree. Coordinates mostly use saturating arithmetic, so a tiny terminal gives empty rectangles
 * and not wrapped-around values.
 */
#include "tui/view/render_frame.h"

#include "tui/term/width.h"
#include "tui/view/command_menu.h"
#include "tui/view/input_layout.h"
#include "tui/view/render_transcript.h"

#include <algorithm>
#include <array>

namespace qb::tui::view::render {

namespace {

using term::Buffer;
using term::Line;
using term::Pos;
using term::Rect;
using term::sat_add;
using term::sat_sub;
using term::Span;
using term::u16;
namespace styles = term::styles;

// The text rows shown before the input scrolls. The height, the drawn rows and the cursor must all
// use this value, or the cursor would land on the wrong row.
constexpr u16 kInputRows = 4;
constexpr std::array<std::string_view, 10> kSpinner = {"\u280b", "\u2819", "\u2839", "\u2838",
                                                       "\u283c", "\u2834", "\u2826", "\u2827",
                                                       "\u2807", "\u280f"};

enum class Align { Left, Center, Right };

// Counts display columns, not bytes, because alignment depends on the width on screen.
u16 line_width(const Line& l) {
  std::size_t w = 0;
  for (const auto& s : l.spans) w += term::text_width(s.text);
  return term::sat_u16(w);
}

// Lines top to bottom into `r`, unwrapped and clipped.
void paragraph(Buffer& b, Rect r, std::span<const Line> lines, Align align = Align::Left) {
  for (std::size_t i = 0; i < lines.size() && i < r.height; ++i) {
    u16 x = r.x;
    if (align != Align::Left) {
      // A line wider than the rectangle has no free columns, so it starts at the left edge and
      // loses its end. Otherwise 4 columns centred in 79 leave 75 free and start 37 columns in.
      const u16 free = sat_sub(r.width, line_width(lines[i]));
      x = sat_add(x, align == Align::Center ? static_cast<u16>(free / 2) : free);
    }
    const u16 y = sat_add(r.y, static_cast<u16>(i));
    b.set_line(x, y, lines[i], sat_sub(r.right(), x));
  }
}

// A rounded, accent-coloured border on all four sides; returns the inside with 1 column of
// horizontal padding.
Rect bordered_box(Buffer& b, Rect r) {
  // The box can lie over text already drawn, so its cells are blanked before the border goes on.
  b.fill(r);
  // Two opposite edges need at least 2 columns and 2 rows. The empty rectangle makes the caller's
  // paragraph draw nothing.
  if (r.width < 2 || r.height < 2) return Rect{r.x, r.y, 0, 0};
  const u16 right = static_cast<u16>(r.right() - 1);
  const u16 bottom = static_cast<u16>(r.bottom() - 1);
  for (u16 x = static_cast<u16>(r.x + 1); x < right; ++x) {
    b.set_string(x, r.y, "\u2500", styles::accent);
    b.set_string(x, bottom, "\u2500", styles::accent);
  }
  for (u16 y = static_cast<u16>(r.y + 1); y < bottom; ++y) {
    b.set_string(r.x, y, "\u2502", styles::accent);
    b.set_string(right, y, "\u2502", styles::accent);
  }
  b.set_string(r.x, r.y, "\u256d", styles::accent);
  b.set_string(right, r.y, "\u256e", styles::accent);
  b.set_string(r.x, bottom, "\u2570", styles::accent);
  b.set_string(right, bottom, "\u256f", styles::accent);
  // A border and a padding column on each side take 4 columns; the borders alone take 2 rows.
  return Rect{sat_add(r.x, 2), sat_add(r.y, 1), sat_sub(r.width, 4), sat_sub(r.height, 2)};
}

void chat_area(Buffer& b, const FrameState& s, Rect area) {
  std::optional<Line> spinner;
  if (s.turn_elapsed) spinner = spinner_line(*s.turn_elapsed, s.activity);
  // The transcript is wrapped one column narrower than the area, but never to zero.
  const u16 width = std::max<u16>(1, sat_sub(area.width, 1));
  const auto lines = transcript(s.transcript, width, area.height, s.scroll, spinner);
  paragraph(b, area, lines);
}

void working_screen(Buffer& b, const FrameState& s, std::optional<Pos>& cursor) {
  const Rect all = b.area();
  const u16 h = all.height;
  // Header 4, rule 1, footer 2, the body the rest; a short terminal takes rows from the body
  // first, then from the footer, the rule and the header.
  const u16 header_h = std::min<u16>(4, h);
  const u16 rule_h = std::min<u16>(1, sat_sub(h, header_h));
  const u16 footer_h = std::min<u16>(2, sat_sub(h, sat_add(header_h, rule_h)));
  // With 20 rows the parts are 4, 1, 2 and a body of 13. With 6 rows they are 4, 1, 1 and no body.
  const u16 body_h = sat_sub(h, sat_add(sat_add(header_h, rule_h), footer_h));
  const Rect header{all.x, all.y, all.width, header_h};
  const Rect rule{all.x, sat_add(header.y, header_h), all.width, rule_h};
  const Rect body{all.x, sat_add(rule.y, rule_h), all.width, body_h};
  const Rect footer{all.x, sat_add(body.y, body_h), all.width, footer_h};

  if (s.header) s.header(b, padded(header));
  // Drawn after the header callback, so the message wins where both write on the top row.
  if (s.message && header_h > 0)
    paragraph(b, Rect{padded(header).x, header.y, padded(header).width, 1},
              std::span(&*s.message, 1));
  const Rect pr = padded(rule);
  if (pr.height > 0) {
    std::string line;
    for (u16 i = 0; i < pr.width; ++i) line += "\u2500";
    b.set_string(pr.x, pr.y, line, styles::dim, pr.width);
  }
  const Rect pb = padded(body);
  if (s.popup_lines) {
    // The row count has to come first because the callback builds its lines to fit it; the box is
    // then sized from the lines that came back. A body of 30 allows 12 list rows and gives a box
    // of at least 15.
    const u16 list_rows = popup_list_rows(body_h, s.popup_has_hint);
    const auto lines = s.popup_lines(list_rows);
    const u16 box_h = popup_box_height(body_h, lines.size());
    const u16 chat_h = sat_sub(pb.height, box_h);
    chat_area(b, s, Rect{pb.x, pb.y, pb.width, chat_h});
    const Rect box{pb.x, sat_add(pb.y, chat_h), pb.width, std::min(box_h, pb.height)};
    paragraph(b, bordered_box(b, box), lines);
  } else {
    const u16 input_h = input_box_height(*s.input, pb.width);
    // The extra 1 is the empty row between chat and input. A body of 13 with a 3-row input box
    // leaves 9 rows of chat.
    const u16 chat_h = sat_sub(pb.height, sat_add(input_h, 1));
    chat_area(b, s, Rect{pb.x, pb.y, pb.width, chat_h});
    const Rect in{pb.x, sat_add(pb.y, sat_add(chat_h, 1)), pb.width,
                  std::min(input_h, sat_sub(pb.height, sat_add(chat_h, 1)))};
    cursor = input_box(b, *s.input, in);
    // Covers the lower part of the chat area, so it must follow chat_area.
    command_popup(b, *s.input, in);
  }
  if (s.footer) s.footer(b, padded(footer));
}

void welcome_screen(Buffer& b, const FrameState& s, std::optional<Pos>& cursor) {
  const Rect all = b.area();
  const Rect w = padded(all);
  if (s.message) paragraph(b, Rect{w.x, w.y, w.width, 1}, std::span(&*s.message, 1));
  // Decided on the padded width: the wide logo needs a terminal of at least 84 columns.
  const auto& logo = w.width >= 80 ? s.wide_logo : s.compact_logo;
  const u16 logo_h = term::sat_u16(logo.size());
  // The box stays between 24 and 76 columns. On a terminal narrower than that minimum it keeps 24
  // and runs past the right edge.
  const u16 c = std::min<u16>(std::max<u16>(w.width, 24), 76);
  const u16 input_h = input_box_height(*s.input, c);
  // The 5 rows are a gap, the context line, the tip line and a gap before each of the two. A 1-row
  // logo and a 3-row box make 9, which in 24 rows start at row 7.
  const u16 content = sat_add(sat_add(logo_h, input_h), 5);
  const u16 y0 = sat_add(w.y, static_cast<u16>(sat_sub(w.height, content) / 2));
  paragraph(b, Rect{w.x, y0, w.width, logo_h}, logo, Align::Center);
  const Rect in{sat_add(w.x, static_cast<u16>(sat_sub(w.width, c) / 2)),
                sat_add(y0, sat_add(logo_h, 1)), c, input_h};
  cursor = input_box(b, *s.input, in);
  command_popup(b, *s.input, in);
  const u16 context_y = sat_add(y0, sat_add(sat_add(logo_h, input_h), 2));
  paragraph(b, Rect{w.x, context_y, w.width, 1}, std::span(&s.context_line, 1), Align::Center);
  paragraph(b, Rect{w.x, sat_add(context_y, 2), w.width, 1}, std::span(&s.tip_line, 1),
            Align::Center);
  // Taken from the full area, so the version line stays on the last row wherever the centred block
  // ends.
  const u16 last = sat_sub(sat_add(all.y, all.height), 1);
  paragraph(b, Rect{w.x, last, w.width, 1}, std::span(&s.version_line, 1), Align::Right);
}

// The popup box's height before its lines are known: half the body, at least 6 rows, at most
// the body less one row.
u16 popup_base(u16 body_height) {
  // A body of 30 gives 15, and 8 gives 6 because half would be only 4. A body of 5 gives 4, as the
  // upper limit wins over the minimum of 6.
  return std::min<u16>(sat_sub(body_height, 1),
                       std::max<u16>(static_cast<u16>(body_height / 2), 6));
}

}  // namespace

Rect padded(Rect r) {
  // Padding takes 4 columns, so a narrower rectangle would have none left. It is returned
  // unchanged.
  if (r.width < 5) return r;
  return Rect{sat_add(r.x, 2), r.y, sat_sub(r.width, 4), r.height};
}

bool chat_has_started(bool started_flag, bool has_active_session, bool has_chat_session,
                      std::span<const TranscriptEntry> transcript) {
  if (started_flag || has_active_session || has_chat_session) return true;
  // Notices alone do not count, so a system note leaves the welcome screen up.
  return std::any_of(transcript.begin(), transcript.end(),
                     [](const TranscriptEntry& e) { return e.kind != TranscriptKind::Notice; });
}

Line spinner_line(std::chrono::milliseconds elapsed, std::string_view activity) {
  // A negative time counts as zero; converted to unsigned as it is, it would become a huge number.
  const auto ms = static_cast<std::uint64_t>(std::max<std::int64_t>(elapsed.count(), 0));
  // Each frame lasts 80 ms and the cycle 800 ms. At 61520 ms the step is 769, which selects index
  // 9, the last frame.
  const auto frame = kSpinner[(ms / 80) % kSpinner.size()];
  const bool thinking = activity.size() >= 8 && activity.starts_with("Thought:");
  return Line({Span{std::string(frame) + " ", styles::accent_bold},
               Span{thinking ? "Thinking" : "Working", styles::bold},
               Span{" (" + std::to_string(ms / 1000) + "s \u00b7 esc to interrupt)", styles::dim}});
}

u16 input_text_width(u16 box_width) {
  // The 5 columns are the accent bar and 2 padding columns on each side. The prompt's 2 columns
  // are still included here, since the layout subtracts them itself. A box of 30 gives 25, of
  // which 23 hold text.
  const u16 w = box_width >= 5 ? static_cast<u16>(box_width - 5) : sat_sub(box_width, 1);
  return std::max<u16>(w, 1);
}

u16 input_box_height(const input::InputState& in, u16 box_width) {
  return input_layout::height(in.input, input_text_width(box_width), kInputRows);
}

Pos input_box(Buffer& b, const input::InputState& in, Rect area) {
  const u16 tw = input_text_width(area.width);
  // Uses the same limit of 5 columns as input_text_width. The two must change together, or the
  // text would wrap at a width other than the one drawn.
  const u16 pad = area.width >= 5 ? 2 : 0;
  b.fill(area, styles::band);
  for (u16 y = area.y; y < area.bottom(); ++y) {
    b.set_string(area.x, y, "\u258c",
                 term::Style{term::styles::kAccent, term::styles::kHighlightBg});
  }
  // Leaves out the bar, the padding and the blank rows at top and bottom.
  const Rect inner{sat_add(area.x, sat_add(1, pad)), sat_add(area.y, 1),
                   sat_sub(area.width, sat_add(1, static_cast<u16>(2 * pad))),
                   sat_sub(area.height, 2)};
  std::vector<Line> lines;
  if (in.input.empty()) {
    lines.push_back(Line(
        {Span{"\u203a ", styles::accent_bold}, Span{"type a message, or /command", styles::dim}},
        styles::band));
  } else {
    const auto l = input_layout::layout(in.input, in.cursor, tw, kInputRows);
    // The prompt sign belongs to the first row of the text, not the first visible one, so it
    // disappears once the input has scrolled.
    for (std::size_t i = l.first_row; i < l.rows.size() && i < l.first_row + kInputRows; ++i) {
      lines.push_back(
          Line({Span{i == 0 ? "\u203a " : "  ", i == 0 ? styles::accent_bold : styles::plain},
                Span{l.rows[i].text, styles::plain}},
               styles::band));
    }
  }
  paragraph(b, inner, lines);
  // Gets the same width and row count as the layout above, so y counts from the same first visible
  // row. Empty input still has one row, which puts the cursor right after the prompt sign.
  const auto c = input_layout::cursor_position(in.input, in.cursor, tw, kInputRows);
  return Pos{sat_add(area.x, sat_add(sat_add(1, pad), c.x)), sat_add(area.y, sat_add(1, c.y))};
}

std::optional<Rect> command_popup(Buffer& b, const input::InputState& in, Rect input_area) {
  const auto matches = command_menu::matches(in.input);
  if (!matches) return std::nullopt;
  const std::size_t n = matches->size();
  // The stored index can lie beyond a shorter list, so it is limited for drawing without changing
  // the state.
  const std::size_t sel = n == 0 ? 0 : std::min(in.menu_index, n - 1);
  std::size_t start = 0;
  std::size_t shown = n;
  if (n > 8) {
    // Shows 8 rows with the selection fifth where possible, and stops at the end of the list.
    // Selection 10 of 12 would start at 6 but is held to 4, showing rows 4 to 11. The test for
    // more than 3 keeps the unsigned subtraction from wrapping.
    start = std::min(sel > 3 ? sel - 4 : 0, n - 8);
    shown = 8;
  }
  std::vector<Line> lines;
  lines.push_back(Line({Span{"commands", styles::dim}}));
  for (std::size_t i = start; i < start + shown; ++i) {
    const auto& e = (*matches)[i];
    std::string name(e.name);
    // Only shorter names are resized, because resize would cut a longer one such as /workspaces.
    if (name.size() < 9) name.resize(9, ' ');
    const bool selected = i == sel;
    lines.push_back(Line({Span{selected ? "\u203a " : "  ", styles::accent_bold},
                          Span{name, selected ? styles::accent_bold : styles::bold},
                          Span{" " + std::string(e.description), styles::dim}}));
  }
  const u16 height = sat_add(term::sat_u16(lines.size()), 2);
  // Keeps one row free above the input. For an input at row 25 the room is 24, and 11 rows of
  // popup start at 13. With less room the top stays at 0 and the box loses lines from its end.
  const u16 room = sat_sub(input_area.y, 1);
  const u16 top = sat_sub(room, height);
  const u16 h = sat_sub(room, top);
  // The borders alone need 2 rows.
  if (h < 2) return std::nullopt;
  const Rect r{input_area.x, top, input_area.width, h};
  paragraph(b, bordered_box(b, r), lines);
  return r;
}

u16 popup_list_rows(u16 body_height, bool has_hint) {
  const u16 base = popup_base(body_height);
  // Takes off the two borders and one more row, then one for the hint: a base of 15 gives 12, or
  // 11 with the hint.
  u16 rows = sat_sub(sat_sub(base, 2), 1);
  if (has_hint) rows = sat_sub(rows, 1);
  return std::max<u16>(rows, 1);
}

u16 popup_box_height(u16 body_height, std::size_t line_count) {
  const u16 cap = sat_sub(body_height, 1);
  // The box grows past its base when the lines and borders need it, up to the body less one row.
  // For a body of 30, 3 lines give 15 and 40 lines give 29.
  return std::min<u16>(
      cap, std::max<u16>(popup_base(body_height), sat_add(term::sat_u16(line_count), 2)));
}

std::optional<Pos> draw(Buffer& frame, const FrameState& state) {
  frame.clear();
  std::optional<Pos> cursor;
  // An open popup or a waiting answer brings up the working screen even before the chat has
  // started. The popup branch leaves the cursor unset, so the caller gets none.
  if (!state.popup_lines && !state.chat_started && !state.answer_shown) {
    welcome_screen(frame, state, cursor);
  } else {
    working_screen(frame, state, cursor);
  }
  return cursor;
}

}  // namespace qb::tui::view::render
