#pragma once
// One frame of the dashboard: the welcome screen before the chat has started, otherwise the
// working screen (header, rule, chat area with its spinner line, input box with the slash-command
// popup above it, or the status/settings popup box, footer). Drawing only reads its state and
// hands back the cursor position (none when the input box is not drawn).

#include "tui/term/buffer.h"
#include "tui/view/input_editor.h"
#include "tui/view/transcript_entry.h"

#include <chrono>
#include <functional>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace qb::tui::view::render {

// What a frame shows. The pieces drawn by the header, context bar and pane code come in as
// lines or as drawing callbacks.
struct FrameState {
  const input::InputState* input = nullptr;  // required
  std::span<const TranscriptEntry> transcript;
  term::u16 scroll = 0;
  // Time since the running turn started; none while no turn runs.
  std::optional<std::chrono::milliseconds> turn_elapsed;
  std::string_view activity;
  bool chat_started = false;  // see chat_has_started
  // A command's answer waits in the transcript: the working screen shows it.
  bool answer_shown = false;

  // The status or settings popup: open when set; `popup_lines(list_rows)` builds its lines for
  // the number of list rows it may show; the settings popup has a hint line.
  std::function<std::vector<term::Line>(term::u16 list_rows)> popup_lines;
  bool popup_has_hint = false;

  // The working screen's header (4 rows) and footer (2 rows), drawn into padded rectangles.
  std::function<void(term::Buffer&, term::Rect)> header;
  std::function<void(term::Buffer&, term::Rect)> footer;
  // The welcome screen's pieces.
  std::vector<term::Line> wide_logo;
  std::vector<term::Line> compact_logo;
  term::Line context_line;
  term::Line tip_line;
  term::Line version_line;
  // The status or notice line, drawn on the header's free top row (the welcome screen's top
  // row), when there is one.
  std::optional<term::Line> message;
};

// Whether the chat has started: the started flag, an active session, a chat session id, or an
// entry of the transcript written by the user, the agent or a tool.
bool chat_has_started(bool started_flag, bool has_active_session, bool has_chat_session,
                      std::span<const TranscriptEntry> transcript);

// Draws the frame into `frame` (cleared first); returns the cursor position.
std::optional<term::Pos> draw(term::Buffer& frame, const FrameState& state);

// The pieces, for their own tests.
term::Rect padded(term::Rect r);
term::Line spinner_line(std::chrono::milliseconds elapsed, std::string_view activity);
term::u16 input_text_width(term::u16 box_width);
term::u16 input_box_height(const input::InputState& in, term::u16 box_width);
// Draws the input box into `area`; returns the cursor position.
term::Pos input_box(term::Buffer& frame, const input::InputState& in, term::Rect area);
// The rectangle of the slash-command popup above `input_area`, or none when it is not drawn.
std::optional<term::Rect> command_popup(term::Buffer& frame, const input::InputState& in,
                                        term::Rect input_area);
// The list rows the popup may show in a body of `body_height` rows, and its box height.
term::u16 popup_list_rows(term::u16 body_height, bool has_hint);
term::u16 popup_box_height(term::u16 body_height, std::size_t line_count);

}  // namespace qb::tui::view::render
