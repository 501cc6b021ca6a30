#pragma once

// What the frame shows of the app: the logos, the context items (agent, profile, workspace,
// session, mode) of the header, footer and welcome screen, the lines of the runtime status and
// settings popups, and the frame description handed to the frame layout.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tui/app/app.h"
#include "tui/term/buffer.h"
#include "tui/view/render_frame.h"

namespace qb::tui::app::screen {

struct ContextItem {
  std::string_view label;
  std::string value;
  bool operator==(const ContextItem&) const = default;
};

// agent, profile, workspace, session, and mode when the session has one.
std::vector<ContextItem> context_items(const App& app);
std::vector<term::Span> context_spans(const ContextItem& item);
term::Line join_context(std::span<const ContextItem> items, std::string_view separator);
// The rows of a logo text, each padded to the widest, accent and bold.
std::vector<term::Line> logo(std::string_view text);
std::string_view compact_logo_text();
std::string_view wide_logo_text();
std::string version_text();

void header(term::Buffer& frame, term::Rect area, const App& app);
void footer(term::Buffer& frame, term::Rect area, const App& app);

// The popup's lines with `list_rows` list rows visible; none when no popup is open.
std::vector<term::Line> popup_lines(const App& app, std::size_t list_rows);
// The first row a list of `n` rows shows in a window of `visible` rows around `selected`.
std::size_t window_start(std::size_t n, std::size_t visible, std::size_t selected);

// The frame description of the app at `now`; the callbacks refer to `app`.
view::render::FrameState frame_state(const App& app, Clock::time_point now);

// The line under the header: the status (red) or the notice, when there is one.
std::optional<term::Line> message_line(const App& app);

}  // namespace qb::tui::app::screen
