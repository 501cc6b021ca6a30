/*
 * Turns the app's state into styled lines for the terminal: logos, context items, popup pages, and
 * the header and footer painted straight into a buffer. frame_state() gathers these for the frame
 * layout and passes the header, footer and popup as callbacks that run later against the same app.
 * popup_lines() writes a title and, for settings, a hint, then hands the body to the menu, list or
 * detail builder. Menu rows, section names and the popup's kind share one numbering, so the name
 * tables and the switches must stay in the same order. The app is read through const references
 * and nothing here changes it.
 */
#include "tui/app/screen.h"

#include <algorithm>
#include <variant>

#include "core/util/version.h"
#include "tui/app/acp_text.h"
#include "tui/app/popup.h"
#include "tui/app/rows.h"
#include "tui/term/width.h"

namespace qb::tui::app::screen {

namespace {

using term::Line;
using term::Span;
namespace styles = term::styles;

// Indexed by the menu row and by the popup's kind; 0 to 3 must match the cases in section_rows(),
// menu_row() and detail_lines().
constexpr std::string_view kRuntimeSections[] = {"channels", "tunnels", "agents", "sessions"};
// Indexed by the settings row numbers that popup::kAgents to popup::kDone stand for. popup_lines()
// repeats the length as 5, so a new entry must change that bound as well.
constexpr std::string_view kSettingsSections[] = {"agents", "profiles", "workspaces", "sessions",
                                                  "done"};
// Indexed by the numeric value of a session's tool without a range check, so the order must follow
// the enum and each enumerator needs an entry here.
constexpr std::string_view kToolNames[] = {"Generic",  "Claude", "Codex", "Pi",      "Gemini",
                                           "OpenCode", "Cursor", "Kiro",  "QwenCode"};
constexpr std::string_view kWideSeparator = "   \u00b7   ";

// The look of locked settings: both colours stay at their defaults, so only the bold and dim flags
// set such text apart.
term::Style bold_dim() {
  return {{}, {}, true, true};
}

term::Color colour_of(Colour c) {
  switch (c) {
    case Colour::Red:
      return term::Color::named(term::Color::Red);
    case Colour::Green:
      return term::Color::named(term::Color::Green);
    case Colour::Yellow:
      return term::Color::named(term::Color::Yellow);
    case Colour::Gray:
      return term::Color::named(term::Color::Gray);
  }
  // A value that none of the cases names gets the default colour.
  return {};
}

// Converts the row builders' own style to a terminal style. The background is left at its default
// because highlight() supplies it for the selected row.
term::Style style_of(const Style& s) {
  return {s.fg ? colour_of(*s.fg) : term::Color{}, {}, s.bold, s.dim};
}

// Bridges the shared row builders to terminal spans. Row order and count are kept, so an index
// into the result is still an index into the source list.
std::vector<std::vector<Span>> term_rows(const std::vector<Row>& rows) {
  std::vector<std::vector<Span>> out;
  out.reserve(rows.size());
  for (const auto& row : rows) {
    std::vector<Span> spans;
    for (const auto& span : row) spans.push_back({span.text, style_of(span.style)});
    out.push_back(std::move(spans));
  }
  return out;
}

term::Style named(term::Color::Named n, bool bold) {
  return styles::fg(n, bold);
}

std::string or_dash(const std::optional<std::string>& text) {
  return text ? *text : "-";
}

// The selected row: the highlight under every span and under the line.
void highlight(Line& line) {
  // Replaces the background of the spans present now, so it has to run after the last span is
  // added; a span pushed later would keep its own background.
  for (auto& span : line.spans) span.style.bg = styles::kHighlightBg;
  line.style.bg = styles::kHighlightBg;
}

bool locked(const App& app) {
  return !app.context_editable();
}

// The app's own session id wins; the chat's id is the fallback, and the result is empty when
// neither is set.
std::optional<std::string> active_session(const App& app) {
  return app.session_id ? app.session_id : app.chat.session_id;
}

// Every state other than running reads as "exited", whatever ended the process.
std::string_view pty_word(const client::PtyRunState& state) {
  return std::holds_alternative<client::PtyRunning>(state.value) ? "running" : "exited";
}

// Builds all rows of the popup's section without markers or scrolling; list_lines() adds those.
// Runtime rows line up with their source lists, while the profile and session settings start with
// a fixed row, so profile 0 sits at row 1. An unknown kind gives no rows.
std::vector<std::vector<Span>> section_rows(const App& app, const Popup& p) {
  if (p.family == PopupFamily::RuntimeStatus) {
    switch (p.kind) {
      case 0:
        return term_rows(channel_rows(app.runtime.channels));
      case 1:
        return term_rows(tunnel_rows(app.runtime.tunnels));
      case 2:
        return term_rows(agent_runtime_rows(app.runtime.agent_runtimes));
      case 3: {
        std::vector<std::vector<Span>> rows;
        for (const auto& s : app.runtime.sessions) {
          const bool running = std::holds_alternative<client::PtyRunning>(s.status.value);
          // The pad widths form the columns: an id cut to 12 characters and padded to 14 leaves a
          // gap of two before the state word.
          rows.push_back(
              {{pad(popup::short_id(s.session_id, 12), 14), styles::bold},
               {pad(pty_word(s.status), 10),
                named(running ? term::Color::Green : term::Color::Gray, true)},
               {pad(term::to_lower(kToolNames[static_cast<std::size_t>(s.tool)]), 12), styles::dim},
               {or_dash(s.project_path), styles::dim}});
        }
        return rows;
      }
      default:
        return {};
    }
  }
  switch (p.kind) {
    case popup::kAgents:
      return term_rows(agent_rows(app.catalog.agents));
    case popup::kProfiles: {
      // Row 0 stands for using no profile. It is there even when the catalog is empty, so this
      // list never shows "no entries".
      std::vector<std::vector<Span>> rows{
          {{pad("direct", 18), styles::accent_bold}, {"no managed profile", styles::dim}}};
      for (const auto& profile : app.catalog.profiles) {
        rows.push_back(
            {{pad(profile.label, 18), styles::bold}, {profile.provider_label, styles::dim}});
      }
      return rows;
    }
    case popup::kWorkspaces:
      return term_rows(workspace_rows(app.catalog.workspaces));
    case popup::kSessions: {
      // Row 0 starts a new session and shifts the saved ones down by one, so code that maps a row
      // back to a session must subtract one.
      std::vector<std::vector<Span>> rows{
          {{pad("new", 10), styles::accent_bold}, {"start a new session", styles::dim}}};
      for (const auto* s : popup::agent_launch_sessions(app)) {
        const term::Style state_style =
            s->active ? styles::accent_bold : named(term::Color::Gray, true);
        // Active is tested first, so a session that is both active and archived reads "active".
        const std::string_view word = s->active ? "active" : s->archived ? "archived" : "saved";
        rows.push_back({{pad(s->short_id, 10), styles::bold},
                        {pad(word, 10), state_style},
                        {pad(s->agent_id, 12), styles::dim},
                        {s->title, styles::plain},
                        {"  " + s->workspace, styles::dim}});
      }
      return rows;
    }
    default:
      return {};
  }
}

// Tells whether a list row gets the dot for what is in use now. Settings rows are judged by the
// popup code; among the runtime sections only agents (kind 2) can be marked, by comparing session
// ids.
bool current_mark(const App& app, const Popup& p, std::size_t row) {
  if (p.family == PopupFamily::Settings) return popup::is_current_row(app, p.kind, row);
  if (p.kind != 2 || row >= app.runtime.agent_runtimes.size()) return false;
  const auto active = active_session(app);
  const auto& session = app.runtime.agent_runtimes[row].session_id;
  // Both ids must be present: without an active session no agent is marked, not even one that has
  // no session itself.
  return active && session && *session == *active;
}

// Builds one line of the menu page. The row must be a valid index for the popup's family, since it
// picks the section name directly; popup_lines() keeps it within 4 or 5.
Line menu_row(const App& app, const Popup& p, std::size_t row) {
  const bool selected = p.row == row;
  const std::string marker = selected ? "\u203a " : "  ";
  Line line;
  if (p.family == PopupFamily::RuntimeStatus) {
    const auto& r = app.runtime;
    std::size_t count = 0;
    std::optional<Span> summary;
    // Keeps the first count that isn't zero and ignores later calls, so the order of the calls
    // below is the order of priority. With 1 crashed and 2 running channels the summary is "1
    // crashed"; with none crashed it becomes "2 running".
    auto summarise = [&](std::size_t n, std::string_view word, term::Color::Named colour) {
      if (summary || n == 0) return;
      summary =
          Span{"  \u00b7  " + std::to_string(n) + std::string(word), {term::Color::named(colour)}};
    };
    switch (row) {
      case 0:
        count = r.channels.size();
        // Crashed comes before Running so that a failure is not hidden behind the channels that
        // still work.
        for (const auto status : {client::ChannelStatus::Crashed, client::ChannelStatus::Running}) {
          const auto n = std::count_if(r.channels.begin(), r.channels.end(),
                                       [&](const auto& c) { return c.status == status; });
          summarise(
              static_cast<std::size_t>(n),
              status == client::ChannelStatus::Crashed ? " crashed" : " running",
              status == client::ChannelStatus::Crashed ? term::Color::Red : term::Color::Green);
        }
        break;
      case 1:
        count = r.tunnels.size();
        // Failures are offered first here too; the running count shows only when no tunnel has
        // failed.
        summarise(
            std::count_if(r.tunnels.begin(), r.tunnels.end(),
                          [](const auto& t) {
                            return std::holds_alternative<client::TunnelFailed>(t.status.value);
                          }),
            " failed", term::Color::Red);
        summarise(
            std::count_if(r.tunnels.begin(), r.tunnels.end(),
                          [](const auto& t) {
                            return std::holds_alternative<client::TunnelRunning>(t.status.value);
                          }),
            " running", term::Color::Green);
        break;
      case 2:
        count = r.agent_runtimes.size();
        // An agent that is both failed and busy adds to both counts, but the failed one is shown.
        summarise(std::count_if(r.agent_runtimes.begin(), r.agent_runtimes.end(),
                                [](const auto& a) { return a.failed.has_value(); }),
                  " failed", term::Color::Red);
        summarise(std::count_if(r.agent_runtimes.begin(), r.agent_runtimes.end(),
                                [](const auto& a) { return a.busy; }),
                  " busy", term::Color::Yellow);
        break;
      // Row 3, the sessions. Exited ones are part of the total but get no summary of their own.
      default:
        count = r.sessions.size();
        summarise(std::count_if(r.sessions.begin(), r.sessions.end(),
                                [](const auto& s) {
                                  return std::holds_alternative<client::PtyRunning>(s.status.value);
                                }),
                  " running", term::Color::Green);
        break;
    }
    // The dim number is the total of the section, not the number in the summary: three channels
    // with one crashed give "channels  3  ·  1 crashed".
    line.spans = {
        {marker, styles::accent_bold},
        {std::string(kRuntimeSections[row]), selected ? styles::accent_bold : styles::bold},
        {"  ", styles::plain},
        {std::to_string(count), styles::dim}};
    if (summary) line.spans.push_back(std::move(*summary));
  } else if (row == popup::kDone) {
    line.spans = {{marker, styles::accent_bold}, {"done", selected ? styles::accent : styles::dim}};
  } else {
    // Sessions can be loaded at any time, so their row never takes the locked look. The "done" row
    // was handled in the branch above.
    const bool row_locked = row != popup::kSessions && locked(app);
    const auto name_style = row_locked ? bold_dim() : selected ? styles::accent_bold : styles::bold;
    // A locked row can still be selected; it keeps the marker and the highlight and loses only its
    // accent colour.
    line.spans = {{marker, row_locked ? styles::dim : styles::accent_bold},
                  {std::string(kSettingsSections[row]), name_style},
                  {"  ", styles::plain},
                  {popup::settings_value(app, row), row_locked ? bold_dim() : styles::accent_bold}};
  }
  // Comes last so that the summary or value span gets the highlight too.
  if (selected) highlight(line);
  return line;
}

// Lists the fields of one runtime entry, picked by detail_row and not by the list's selected row.
// Each branch checks the index against its own list first, so a settings popup, an unknown kind or
// an index past the end all reach "no detail".
void detail_lines(const App& app, const Popup& p, std::vector<Line>& out) {
  const auto& r = app.runtime;
  const std::size_t i = p.detail_row;
  std::string title;
  // Keys are views of string literals and need no copy; values are owned because several are built
  // on the spot.
  std::vector<std::pair<std::string_view, std::string>> fields;
  const bool runtime = p.family == PopupFamily::RuntimeStatus;
  if (runtime && p.kind == 0 && i < r.channels.size()) {
    const auto& c = r.channels[i];
    title = "channel " + c.instance_id;
    fields = {{"instance_id: ", c.instance_id},
              {"kind: ", c.kind},
              {"status: ", std::string(channel_status_word(c.status))},
              {"version: ", or_dash(c.version)},
              {"plugin_dir: ", or_dash(c.plugin_dir)},
              {"reason: ", or_dash(c.reason)}};
  } else if (runtime && p.kind == 1 && i < r.tunnels.size()) {
    const auto& t = r.tunnels[i];
    title = "tunnel " + t.provider;
    fields = {{"provider: ", t.provider},
              {"status: ", std::string(tunnel_status_word(t.status))},
              {"url: ", or_dash(t.url)},
              {"uptime_secs: ", std::to_string(t.uptime_secs)}};
  } else if (runtime && p.kind == 2 && i < r.agent_runtimes.size()) {
    const auto& a = r.agent_runtimes[i];
    title = "agent " + a.thread_id;
    fields = {{"thread_id: ", a.thread_id},
              {"channel_kind: ", a.channel_kind},
              {"chat_id: ", a.chat_id},
              {"cli_kind: ", or_dash(a.cli_kind)},
              {"profile: ", or_dash(a.profile)},
              {"session_id: ", or_dash(a.session_id)},
              {"workspace: ", or_dash(a.workspace)},
              {"busy: ", a.busy ? "true" : "false"},
              {"failed: ", or_dash(a.failed)}};
  } else if (runtime && p.kind == 3 && i < r.sessions.size()) {
    const auto& s = r.sessions[i];
    title = "session " + popup::short_id(s.session_id, 8);
    fields = {{"session_id: ", s.session_id},
              {"tool: ", std::string(kToolNames[static_cast<std::size_t>(s.tool)])},
              {"status: ", std::string(pty_word(s.status))},
              {"project_path: ", or_dash(s.project_path)},
              {"profile_id: ", or_dash(s.profile_id)},
              {"profile_label: ", or_dash(s.profile_label)},
              {"launch_target: ", or_dash(s.launch_target)},
              {"tmux_session: ", or_dash(s.tmux_session)}};
  } else {
    out.push_back(Line({{"  no detail", styles::dim}}));
    return;
  }
  out.push_back(Line({{std::move(title), styles::accent_bold}}));
  for (auto& [key, value] : fields) {
    out.push_back(Line({{std::string(key) + value, styles::dim}}));
  }
}

// Adds the visible part of a section to the output, with the selection marker and the dot column
// in front of each row.
void list_lines(const App& app, const Popup& p, std::size_t list_rows, std::vector<Line>& out) {
  auto rows = section_rows(app, p);
  // Locked settings lose their colours as a whole, current mark included, since mark_style follows
  // the same flag. The sessions list is exempt because it stays usable.
  const bool restyled =
      p.family == PopupFamily::Settings && p.kind != popup::kSessions && locked(app);
  if (restyled) {
    for (auto& row : rows) {
      for (auto& span : row) span.style = bold_dim();
    }
  }
  if (rows.empty()) {
    out.push_back(Line({{"  no entries", styles::dim}}));
    return;
  }
  // The dot column exists only where a row can be current. Other runtime lists leave it out
  // instead of showing two blank columns.
  const bool marks = p.family == PopupFamily::Settings || p.kind == 2;
  const auto mark_style = restyled ? styles::dim : styles::accent_bold;
  // A window of zero rows is raised to one, so a non-empty list still shows its selected entry in
  // a very low frame.
  const std::size_t visible = std::max<std::size_t>(list_rows, 1);
  // A selection past the end still gives a valid window, the last one; no row is then marked as
  // selected.
  const std::size_t start = window_start(rows.size(), visible, p.row);
  const std::size_t end = std::min(rows.size(), start + visible);
  for (std::size_t i = start; i < end; ++i) {
    Line line;
    line.spans.push_back({i == p.row ? "\u203a " : "  ", mark_style});
    if (marks) line.spans.push_back({current_mark(app, p, i) ? "\u25cf " : "  ", mark_style});
    // The spans can be moved out because the rows are local and each is visited once.
    for (auto& span : rows[i]) line.spans.push_back(std::move(span));
    if (i == p.row) highlight(line);
    out.push_back(std::move(line));
  }
}

}  // namespace

// Centres the selection where possible and clamps at both ends. With n = 20 and visible = 6, row
// 10 starts at 10 - 3 = 7, row 2 starts at 0, and row 19 would start at 16 but is held at 20 - 6 =
// 14.
std::size_t window_start(std::size_t n, std::size_t visible, std::size_t selected) {
  if (n <= visible) return 0;
  // The comparison keeps the unsigned subtraction from wrapping when the selection is near the
  // top.
  const std::size_t start = selected >= visible / 2 ? selected - visible / 2 : 0;
  return std::min(start, n - visible);
}

// The order is relied on by position: the footer takes the first two items, the header the third
// and then the rest, the welcome screen the first three. The first four are present in every
// state, which keeps those slices in range; an optional item may only be added after them.
std::vector<ContextItem> context_items(const App& app) {
  std::vector<ContextItem> items;
  auto agent = app.effective_agent();
  // The chat's default agent is used only when the app yields no effective one; "global" is the
  // last resort.
  if (!agent) agent = app.chat.default_agent;
  items.push_back({"agent", agent.value_or("global")});
  items.push_back({"profile", app.effective_profile().value_or("direct")});
  items.push_back({"workspace", app.effective_workspace().value_or("global")});
  items.push_back({"session", active_session(app).value_or("new")});
  if (auto label = mode::current_label(app.chat.session_mode)) {
    items.push_back({"mode", std::move(*label)});
  }
  return items;
}

std::vector<Span> context_spans(const ContextItem& item) {
  return {{std::string(item.label), styles::dim}, {" ", styles::plain}, {item.value, styles::bold}};
}

// Puts the separator between items only, so one item gives its three spans and an empty range
// gives a line without spans.
Line join_context(std::span<const ContextItem> items, std::string_view separator) {
  Line line;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) line.spans.push_back({std::string(separator), styles::dim});
    for (auto& span : context_spans(items[i])) line.spans.push_back(std::move(span));
  }
  return line;
}

// Splits at newlines, then pads in a second pass, because the widest row is known only once all
// have been measured. A newline at the end yields one more row, made of blanks.
std::vector<Line> logo(std::string_view text) {
  std::vector<std::string_view> rows;
  std::size_t widest = 0;
  while (true) {
    const auto nl = text.find('\n');
    rows.push_back(text.substr(0, nl));
    // Width is counted in terminal columns, not bytes: a block glyph takes one column but three
    // bytes in UTF-8.
    widest = std::max(widest, term::text_width(rows.back()));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  std::vector<Line> lines;
  for (const auto row : rows) {
    std::string padded(row);
    padded.append(widest - term::text_width(row), ' ');
    lines.push_back(Line({{std::move(padded), styles::accent_bold}}));
  }
  return lines;
}

// Three rows of 13 columns; header() clips to that width, so a wider logo needs a new limit and a
// new offset for the text block there.
std::string_view compact_logo_text() {
  return "\u2588\u2580\u2580\u2580\u2580\u2588 \u2588\u2580\u2580\u2580\u2580\u2584\n"
         "\u2588  \u2584 \u2588 \u2588\u2580\u2580\u2580\u2580\u2584\n"
         "\u2580\u2580\u2580\u2580\u2588\u2584 \u2580\u2580\u2580\u2580\u2580 ";
}

// Five rows. Adjacent literals join into one string, so only the "\n" escapes end a row, not the
// line breaks in the source.
std::string_view wide_logo_text() {
  return " \u2588\u2588\u2588  \u2588   \u2588 \u2588\u2588\u2588\u2588\u2588 \u2588     \u2588    "
         " "
         "\u2588\u2588\u2588\u2588   \u2588\u2588\u2588  \u2588   \u2588\n"
         "\u2588   \u2588 \u2588   \u2588   \u2588   \u2588     \u2588     \u2588   \u2588 "
         "\u2588   \u2588  \u2588 \u2588 \n"
         "\u2588 \u2588 \u2588 \u2588   \u2588   \u2588   \u2588     \u2588     "
         "\u2588\u2588\u2588\u2588  \u2588\u2588\u2588\u2588\u2588   \u2588  \n"
         "\u2588  \u2588  \u2588   \u2588   \u2588   \u2588     \u2588     \u2588   \u2588 "
         "\u2588   \u2588   \u2588  \n"
         " \u2588\u2588 \u2588  \u2588\u2588\u2588  \u2588\u2588\u2588\u2588\u2588 "
         "\u2588\u2588\u2588\u2588\u2588 \u2588\u2588\u2588\u2588\u2588 \u2588\u2588\u2588\u2588  "
         "\u2588   \u2588   \u2588  ";
}

std::string version_text() {
  return "v" + std::string(util::program_version());
}

// Draws the logo on the left and three text lines beside it, both from the second row of the area
// down. Rows that don't fit the height are dropped, so a height of 4 is needed to show all three.
void header(term::Buffer& frame, term::Rect area, const App& app) {
  const auto logo_lines = logo(compact_logo_text());
  const auto logo_width = std::min<term::u16>(area.width, 13);
  for (std::size_t i = 0; i < logo_lines.size() && i + 1 < area.height; ++i) {
    frame.set_line(area.x, term::sat_add(area.y, static_cast<term::u16>(i + 1)), logo_lines[i],
                   logo_width);
  }
  // The text block starts at column 16, three columns after the logo. At a width of 16 nothing is
  // left for it; at 17 it gets a single column.
  if (area.width <= 16) return;
  const auto items = context_items(app);
  std::vector<Line> block;
  block.push_back(Line({{"Quillbay", styles::accent_bold}, {"  " + version_text(), styles::dim}}));
  // Workspace alone on the second line, then session and, if set, mode on the third. Agent and
  // profile are shown by footer() instead.
  block.push_back(join_context(std::span(items).subspan(2, 1), kWideSeparator));
  block.push_back(join_context(std::span(items).subspan(3), kWideSeparator));
  const auto x = term::sat_add(area.x, 16);
  const auto width = term::sat_sub(area.width, 16);
  for (std::size_t i = 0; i < block.size() && i + 1 < area.height; ++i) {
    frame.set_line(x, term::sat_add(area.y, static_cast<term::u16>(i + 1)), block[i], width);
  }
}

// Needs two rows: a rule across the full width, then agent and profile. With one row only the rule
// is drawn, with none nothing is.
void footer(term::Buffer& frame, term::Rect area, const App& app) {
  if (area.height == 0) return;
  std::string rule;
  for (term::u16 i = 0; i < area.width; ++i) rule += "\u2500";
  frame.set_string(area.x, area.y, rule, styles::dim, area.width);
  if (area.height < 2) return;
  const auto items = context_items(app);
  frame.set_line(area.x, term::sat_add(area.y, 1),
                 join_context(std::span(items).first(2), kWideSeparator), area.width);
}

// Assembles the open popup from top to bottom. The row limit covers list entries only, so title
// and hint come on top of it: a runtime list with 6 visible rows can take 7 lines.
std::vector<Line> popup_lines(const App& app, std::size_t list_rows) {
  std::vector<Line> out;
  if (!app.popup) return out;
  const auto& p = *app.popup;
  const bool settings = p.family == PopupFamily::Settings;
  std::string title = settings ? "settings" : "runtime status";
  // The section name is added on list and detail pages only. The bound is checked before the name
  // table is indexed, so an unknown kind just leaves the plain title.
  if (p.page != PopupPage::Menu && p.kind < (settings ? 5U : 4U)) {
    title += " / ";
    title += settings ? kSettingsSections[p.kind] : kRuntimeSections[p.kind];
  }
  out.push_back(Line({{std::move(title), styles::dim}}));
  if (settings) {
    std::string_view hint;
    // Tested before the other direct popups because loading a session doesn't depend on the lock,
    // so its hint must not say read-only.
    if (p.origin == PopupOrigin::Direct && p.kind == popup::kSessions) {
      hint = "sessions can be loaded anytime \u00b7 select resumes \u00b7 Esc returns";
    } else if (p.origin == PopupOrigin::Direct) {
      hint = locked(app) ? "read-only after chat starts or session is active \u00b7 Esc returns"
                         : "editable before first message \u00b7 select applies \u00b7 Esc returns";
    } else {
      hint = locked(app)
                 ? "read-only after chat starts; sessions stay loadable \u00b7 done returns"
                 : "editable before first message \u00b7 Enter open/select \u00b7 done returns";
    }
    out.push_back(Line({{std::string(hint), styles::dim}}));
  }
  switch (p.page) {
    case PopupPage::Menu:
      for (std::size_t row = 0; row < (settings ? 5U : 4U); ++row) {
        out.push_back(menu_row(app, p, row));
      }
      break;
    case PopupPage::List:
      list_lines(app, p, list_rows, out);
      break;
    case PopupPage::Detail:
      detail_lines(app, p, out);
      break;
  }
  return out;
}

// An error status hides a notice while both are set; with neither, the layout gets no message at
// all.
std::optional<Line> message_line(const App& app) {
  if (app.status) {
    return Line({{*app.status, named(term::Color::Red, false)}});
  }
  if (app.notice) return Line({{*app.notice, styles::accent}});
  return std::nullopt;
}

// Collects what the layout needs for one frame. The input pointer and the callbacks refer to the
// app, so it must stay alive and in place until the frame has been drawn.
view::render::FrameState frame_state(const App& app, Clock::time_point now) {
  view::render::FrameState s;
  s.input = &app.line;
  s.transcript = app.transcript;
  // Clamped before narrowing to 16 bits: a scroll of 70000 becomes 65535, where a bare cast would
  // wrap to 4464.
  s.scroll = static_cast<term::u16>(std::min<std::uint64_t>(app.scroll, 0xFFFF));
  if (app.turn_started_at) {
    // A start time later than the given now counts as zero, so the elapsed time is never negative.
    s.turn_elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::max(now - *app.turn_started_at, Clock::duration::zero()));
  }
  if (app.activity) s.activity = *app.activity;
  s.chat_started = view::render::chat_has_started(app.chat_started, app.session_id.has_value(),
                                                  app.chat.session_id.has_value(), app.transcript);
  // An empty transcript has no answer to show, whatever the flag says.
  s.answer_shown = app.answer_shown && !app.transcript.empty();
  if (app.popup) {
    // Deferred because only the layout knows how many list rows fit.
    s.popup_lines = [&app](term::u16 rows) { return popup_lines(app, rows); };
    // Must agree with popup_lines(), which writes a hint line for the settings family alone.
    s.popup_has_hint = app.popup->family == PopupFamily::Settings;
  }
  s.header = [&app](term::Buffer& b, term::Rect r) { header(b, r, app); };
  s.footer = [&app](term::Buffer& b, term::Rect r) { footer(b, r, app); };
  s.wide_logo = logo(wide_logo_text());
  s.compact_logo = logo(compact_logo_text());
  const auto items = context_items(app);
  s.context_line = join_context(std::span(items).first(3), "  \u00b7  ");
  s.tip_line = Line({{"\u25cf ", styles::accent_bold},
                     {"Tip", styles::accent_bold},
                     {"  type ", styles::dim},
                     {"/", styles::accent_bold},
                     {" for commands, or just write and press ", styles::dim},
                     {"Enter", styles::accent_bold}});
  s.version_line = Line({{version_text(), styles::dim}});
  s.message = message_line(app);
  return s;
}

}  // namespace qb::tui::app::screen
