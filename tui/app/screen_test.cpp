#include "tui/app/screen.h"

#include <gtest/gtest.h>

#include "core/json/record.h"
#include "tui/term/width.h"

namespace qb::tui::app {
namespace {

namespace styles = term::styles;

// Drops the styles so that a whole page can be compared at once; colours are checked separately on
// single spans.
std::vector<std::string> texts(const std::vector<term::Line>& lines) {
  std::vector<std::string> out;
  for (const auto& l : lines) out.push_back(l.text());
  return out;
}

// Only the id and the status matter to the menu counts; the optional fields stay empty.
client::ChannelRuntime channel(std::string id, client::ChannelStatus status) {
  return {std::move(id), "kind", std::nullopt, std::nullopt, status, std::nullopt};
}

TEST(Context, ItemsFallBackInOrder) {
  App app;
  // Captures the app by reference, so each call reflects the fields set up to that point.
  auto values = [&] {
    std::vector<std::string> out;
    for (const auto& item : screen::context_items(app)) {
      out.push_back(std::string(item.label) + "=" + item.value);
    }
    return out;
  };
  EXPECT_EQ(values(), (std::vector<std::string>{"agent=global", "profile=direct",
                                                "workspace=global", "session=new"}));
  // This default must lose: the preferences set below select "codex", and the chat's value counts
  // only without an effective agent.
  app.chat.default_agent = "qb";
  app.chat.session_id = "chat-session-full-id";
  // The mode item shows the name of the option whose value matches currentValue, so "p" appears as
  // "Plan".
  app.chat.session_mode = json::Json::parse(
      R"({"source":"session_mode","currentValue":"p","options":[{"value":"p","name":"Plan"}]})");
  app.catalog.preferences = json::from_json<client::LauncherPreferencesResponse>(
                                json::Json::parse(R"({"selectedAgent":"codex","defaultAgent":"x",
      "defaultProfileId":"dp","enabledAgents":[],"localAgentApiEnabled":false,"profileConnections":null,"agentPreferences":{"codex":{}}})"))
                                .value();
  // The workspace has no source set here and stays "global" while the items around it change.
  EXPECT_EQ(values(), (std::vector<std::string>{"agent=codex", "profile=dp", "workspace=global",
                                                "session=chat-session-full-id", "mode=Plan"}));

  const auto items = screen::context_items(app);
  EXPECT_EQ(screen::join_context(std::span(items).first(2), " | ").text(),
            "agent codex | profile dp");
  // Label, space and value make three spans; a fourth would mean that a separator was added to a
  // single item.
  EXPECT_EQ(screen::join_context(std::span(items).first(1), " | ").spans.size(), 3U);
  EXPECT_TRUE(screen::join_context({}, " | ").spans.empty());
}

TEST(Context, HeaderShowsTheBlockOnlyWhenWiderThan16AndFooterTheAgent) {
  App app;
  app.session_id = "s1";
  term::Buffer narrow(16, 4);
  screen::header(narrow, narrow.area(), app);
  // Columns 13 to 15 lie right of the logo and must stay blank when there is no room for the text
  // block.
  for (term::u16 x = 13; x < 16; ++x) EXPECT_EQ(narrow.at(x, 1).symbol, " ");
  term::Buffer one_column(17, 4);
  screen::header(one_column, one_column.area(), app);
  // A width of 17 leaves one column for the block, which holds just the first letter of the
  // program name.
  EXPECT_EQ(one_column.at(16, 1).symbol, "Q");
  term::Buffer wide(60, 4);
  screen::header(wide, wide.area(), app);
  std::string row1, row3;
  for (term::u16 x = 16; x < 60; ++x) {
    row1 += wide.at(x, 1).symbol;
    row3 += wide.at(x, 3).symbol;
  }
  EXPECT_TRUE(row1.starts_with("Quillbay  v")) << row1;
  // Buffer row 3 is the third block line, since the header leaves row 0 free. The agent must be
  // missing there because it belongs to the footer.
  EXPECT_TRUE(row3.starts_with("session s1")) << row3;
  EXPECT_EQ(row3.find("agent"), std::string::npos);

  term::Buffer foot(40, 2);
  screen::footer(foot, foot.area(), app);
  std::string line;
  for (term::u16 x = 0; x < 40; ++x) line += foot.at(x, 1).symbol;
  EXPECT_TRUE(line.starts_with("agent global   \u00b7   profile direct")) << line;
  // The last column shows that the rule reaches the full width.
  EXPECT_EQ(foot.at(39, 0).symbol, "\u2500");
}

TEST(Context, LogosArePaddedToTheirWidestRow) {
  const auto lines = screen::logo("ab\nabcd\n");
  // The newline at the end of the input produces the third row, four blanks wide.
  EXPECT_EQ(texts(lines), (std::vector<std::string>{"ab  ", "abcd", "    "}));
  EXPECT_EQ(lines[0].spans[0].style, styles::accent_bold);
  const auto compact = screen::logo(screen::compact_logo_text());
  EXPECT_EQ(compact.size(), 3U);
  // Ties the compact logo to the 13 columns that header() reserves for it.
  EXPECT_EQ(term::text_width(compact[0].text()), 13U);
  const auto wide = screen::logo(screen::wide_logo_text());
  EXPECT_EQ(wide.size(), 5U);
  EXPECT_LE(term::text_width(wide[0].text()), 79U);
}

TEST(Panes, RuntimeMenuCountsAndSummaries) {
  App app;
  using S = client::ChannelStatus;
  app.runtime.channels = {channel("a", S::Crashed), channel("b", S::Running),
                          channel("c", S::Running)};
  // One agent is busy and one has failed; the summary must name the failure, although the busy one
  // comes first in the list.
  app.runtime.agent_runtimes = {{.thread_id = "t1", .busy = true},
                                {.thread_id = "t2", .failed = "oops"}};
  // The three numbers are kind, detail row and selected row, in this order.
  app.popup = Popup{PopupOrigin::Menu, PopupFamily::RuntimeStatus, PopupPage::Menu, 0, 0, 0};
  auto lines = screen::popup_lines(app, 6);
  EXPECT_EQ(texts(lines), (std::vector<std::string>{
                              "runtime status", "\u203a channels  3  \u00b7  1 crashed",
                              "  tunnels  0", "  agents  2  \u00b7  1 failed", "  sessions  0"}));
  // The summary is the last span of a menu line, after the count.
  EXPECT_EQ(lines[1].spans.back().style.fg, term::Color::named(term::Color::Red));
  EXPECT_EQ(lines[1].style.bg, styles::kHighlightBg);  // the selected row
  EXPECT_EQ(lines[2].style.bg, term::Color{});

  // With the crash gone the running count moves up, while the total stays 3 because a stopped
  // channel still counts.
  app.runtime.channels[0].status = S::Stopped;
  lines = screen::popup_lines(app, 6);
  EXPECT_EQ(lines[1].text(), "\u203a channels  3  \u00b7  2 running");
  EXPECT_EQ(lines[1].spans.back().style.fg, term::Color::named(term::Color::Green));
  EXPECT_FALSE(lines[1].spans.back().style.bold);
}

TEST(Panes, SettingsLockAfterTheChatStarts) {
  App app;
  // Selected row 3 is the sessions row, the one that must stay usable after the lock.
  app.popup = Popup{PopupOrigin::Menu, PopupFamily::Settings, PopupPage::Menu, 0, 0, 3};
  auto lines = screen::popup_lines(app, 6);
  EXPECT_EQ(lines[1].text(),
            "editable before first message \u00b7 Enter open/select \u00b7 done returns");
  // Spans of a settings row are marker, name, gap and value, so index 3 is the value.
  EXPECT_EQ(lines[2].spans[3].style, styles::accent_bold);

  app.chat_started = true;
  lines = screen::popup_lines(app, 6);
  EXPECT_EQ(
      texts(lines),
      (std::vector<std::string>{
          "settings", "read-only after chat starts; sessions stay loadable \u00b7 done returns",
          "  agents  \u2014", "  profiles  direct", "  workspaces  \u2014", "\u203a sessions  new",
          "  done"}));
  // Spelled out because the helper that builds this style is private to the source file.
  const term::Style locked{{}, {}, true, true};
  EXPECT_EQ(lines[2].spans[1].style, locked);
  EXPECT_EQ(lines[2].spans[0].style, styles::dim);
  // Compares the foreground only, since this row is selected and so has the highlight background
  // as well.
  EXPECT_EQ(lines[5].spans[0].style.fg, styles::kAccent);  // sessions keep their colours

  // A direct list: its hint, its fixed first row, and locked rows restyled.
  app.popup = Popup{PopupOrigin::Direct, PopupFamily::Settings, PopupPage::List, 1, 0, 0};
  lines = screen::popup_lines(app, 6);
  EXPECT_EQ(lines[0].text(), "settings / profiles");
  EXPECT_EQ(lines[1].text(), "read-only after chat starts or session is active \u00b7 Esc returns");
  // Marker and dot take two columns each, then "direct" is padded to 18. The dot is there because
  // no profile is in effect.
  EXPECT_EQ(lines[2].text(), "\u203a \u25cf direct            no managed profile");
  // Span 2 is the first one that comes from the row itself, which shows that the highlight goes
  // beyond the two markers.
  EXPECT_EQ(lines[2].spans[2].style.bg, styles::kHighlightBg);
  // Kind 3 is the sessions list. The chat is still started, yet its hint must not say read-only.
  app.popup->kind = 3;
  lines = screen::popup_lines(app, 6);
  EXPECT_EQ(lines[1].text(),
            "sessions can be loaded anytime \u00b7 select resumes \u00b7 Esc returns");
  EXPECT_EQ(lines[2].text(), "\u203a \u25cf new       start a new session");
}

TEST(Panes, ListsScrollAroundTheSelection) {
  struct Case {
    std::size_t selected, start;
  } cases[] = {{2, 0}, {10, 7}, {19, 14}};
  // One case for each branch of the result: held at the top, centred (10 - 3 = 7), and held at the
  // end (20 - 6 = 14).
  for (const auto& c : cases) EXPECT_EQ(screen::window_start(20, 6, c.selected), c.start);
  EXPECT_EQ(screen::window_start(5, 6, 4), 0U);

  App app;
  for (int i = 0; i < 20; ++i) {
    app.runtime.tunnels.push_back({"p" + std::to_string(i), std::nullopt, {}, 0});
  }
  app.popup = Popup{PopupOrigin::Menu, PopupFamily::RuntimeStatus, PopupPage::List, 1, 0, 10};
  const auto lines = screen::popup_lines(app, 6);
  // The title plus six entries; runtime popups have no hint line.
  ASSERT_EQ(lines.size(), 7U);
  EXPECT_EQ(lines[0].text(), "runtime status / tunnels");
  EXPECT_TRUE(lines[1].text().starts_with("  p7 "));
  EXPECT_TRUE(lines[4].text().starts_with("\u203a p10 "));

  // The selected row remains 10 although the list is now empty, so this also covers a selection
  // past the end.
  app.runtime.tunnels.clear();
  EXPECT_EQ(texts(screen::popup_lines(app, 6)),
            (std::vector<std::string>{"runtime status / tunnels", "  no entries"}));
}

TEST(Panes, DetailPages) {
  App app;
  client::SessionListItem session;
  session.session_id = "0123456789";
  session.tool = client::PtyTool::QwenCode;
  app.runtime.sessions = {session};
  app.popup = Popup{PopupOrigin::Menu, PopupFamily::RuntimeStatus, PopupPage::Detail, 3, 0, 0};
  // The title cuts the id to 8 characters while the field below keeps all 10. Missing optional
  // values appear as "-".
  EXPECT_EQ(texts(screen::popup_lines(app, 6)),
            (std::vector<std::string>{"runtime status / sessions", "session 01234567",
                                      "session_id: 0123456789", "tool: QwenCode", "status: running",
                                      "project_path: -", "profile_id: -", "profile_label: -",
                                      "launch_target: -", "tmux_session: -"}));
  app.popup->page = PopupPage::List;
  // The list page shows the tool name in lower case, unlike the detail page.
  EXPECT_TRUE(screen::popup_lines(app, 6)[1].text().find("qwencode") != std::string::npos);

  // Detail row 3 of the tunnels doesn't exist, as no tunnel was added, so the page falls back to
  // its placeholder.
  app.popup = Popup{PopupOrigin::Menu, PopupFamily::RuntimeStatus, PopupPage::Detail, 1, 3, 0};
  EXPECT_EQ(screen::popup_lines(app, 6).back().text(), "  no detail");
  app.popup.reset();
  EXPECT_TRUE(screen::popup_lines(app, 6).empty());
}

TEST(Frame, StatusOrNoticeShowsOnTheTopRow) {
  // Draws a complete 80 by 24 frame and returns row 0 with the colour at column 2, where the
  // message begins after a margin of two columns.
  auto top_row = [](const App& app) {
    term::Buffer frame(80, 24);
    (void)view::render::draw(frame, screen::frame_state(app, Clock::now()));
    std::string row;
    for (term::u16 x = 0; x < 80; ++x) row += frame.at(x, 0).symbol;
    return std::pair{row, frame.at(2, 0).style.fg};
  };
  App app;
  EXPECT_EQ(top_row(app).first, std::string(80, ' '));
  app.notice = "selected agent codex";
  EXPECT_TRUE(top_row(app).first.starts_with("  selected agent codex"));  // welcome screen
  // Leaves the welcome screen; the notice stays set so that the next call has a status to compete
  // with it.
  app.chat_started = true;
  app.set_status("chat websocket task is not running", StatusKind::Chat);
  const auto [row, colour] = top_row(app);  // working screen: the status wins, in red
  EXPECT_TRUE(row.starts_with("  chat websocket task is not running")) << row;
  EXPECT_EQ(colour, term::Color::named(term::Color::Red));
}

}  // namespace
}  // namespace qb::tui::app
