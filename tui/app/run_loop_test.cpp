/*
 * Sends single events to handle_event with a real App and command queue, but without a terminal,
 * sockets or a running loop. Keys holds the state that successive events share, and its fixed
 * start time plus an offset replaces sleeping in the Ctrl+C tests. Submit and PopupEnter are only
 * compared as returned actions, never carried out.
 */
#include "tui/app/run_loop.h"

#include <gtest/gtest.h>

#include "core/rt/channel.h"

namespace qb::tui::app {
namespace {

using namespace std::chrono_literals;
using term::char_key;
using term::key;
using term::KeyCode;

struct Keys {
  App app;
  // Keeps both ends, so a test can also check which commands were sent.
  std::pair<CommandSender, rt::Receiver<client::ChatCommand>> queue =
      rt::unbounded_channel<client::ChatCommand>();
  std::int64_t wheel = 0;
  Clock::time_point t0 = Clock::now();

  EventAction send(const term::Event& e, Clock::duration at = {}) {
    return handle_event(app, e, wheel, queue.first, t0 + at);
  }
};

const term::KeyEvent kCtrlC = char_key(U'c', {.ctrl = true});

TEST(RunLoopEvents, DoubleCtrlCQuitsWithinTwoSecondsInclusive) {
  struct Case {
    Clock::duration second;
    EventAction action;
  } cases[] = {{1s, EventAction::Quit}, {2s, EventAction::Quit}, {2500ms, EventAction::None}};
  for (const auto& c : cases) {
    // A fresh App for each case, so no armed press carries over.
    Keys k;
    k.app.notice = "n";
    k.app.set_status("s", StatusKind::Chat);
    EXPECT_EQ(k.send(kCtrlC), EventAction::None);
    EXPECT_FALSE(k.app.notice);
    EXPECT_FALSE(k.app.status);
    EXPECT_EQ(k.send(char_key(U'C', {.ctrl = true}), c.second), c.action);
  }
  // Counted the same with a popup open; an armed press expires after 2 s.
  Keys k;
  k.app.popup = Popup{};
  EXPECT_EQ(k.send(kCtrlC), EventAction::None);
  // Exactly 2 s still counts as armed and 2001 ms does not, so the press at 2100 ms is a first one
  // again.
  k.app.expire_quit(k.t0 + 2s);
  EXPECT_TRUE(k.app.quit_armed_at);
  k.app.expire_quit(k.t0 + 2001ms);
  EXPECT_FALSE(k.app.quit_armed_at);
  EXPECT_EQ(k.send(kCtrlC, 2100ms), EventAction::None);
  k.app.expire_quit(k.t0);  // the clock went back
  EXPECT_FALSE(k.app.quit_armed_at);
}

TEST(RunLoopEvents, WheelPagesAndPaste) {
  Keys k;
  for (int i = 0; i < 3; ++i) k.send(term::MouseEvent{term::MouseKind::WheelUp});
  // Three notches of 4 add up here; the app itself scrolls only when the sum is passed to
  // scroll_by.
  EXPECT_EQ(k.wheel, 12);
  k.app.scroll_by(k.wheel);
  EXPECT_EQ(k.app.scroll, 12U);
  k.app.scroll = 5;
  k.send(key(KeyCode::PageDown));
  // 5 - 10 stops at 0 instead of wrapping round.
  EXPECT_EQ(k.app.scroll, 0U);
  k.send(key(KeyCode::PageUp));
  EXPECT_EQ(k.app.scroll, 10U);
  k.app.scroll = UINT64_MAX - 1;
  k.app.scroll_by(10);
  // The upper end saturates in the same way.
  EXPECT_EQ(k.app.scroll, UINT64_MAX);

  // With a popup open the wheel and typing do nothing, a paste still reaches the input.
  k.app.popup = Popup{};
  k.wheel = 0;
  k.send(term::MouseEvent{term::MouseKind::WheelDown});
  k.send(char_key(U'x'));
  k.send(term::PasteEvent{"pasted"});
  EXPECT_EQ(k.wheel, 0);
  EXPECT_EQ(k.app.line.input, "pasted");
  EXPECT_EQ(k.send(key(KeyCode::Enter)), EventAction::PopupEnter);
  k.send(key(KeyCode::Esc));
  EXPECT_FALSE(k.app.popup);
}

TEST(RunLoopEvents, InputKeysEditAndSubmit) {
  Keys k;
  for (const char32_t c : {U'h', U'i'}) k.send(char_key(c));
  // With Shift, Enter adds a line break instead of submitting.
  k.send(key(KeyCode::Enter, {.shift = true}));
  EXPECT_EQ(k.app.line.input, "hi\n");
  EXPECT_EQ(k.send(key(KeyCode::Enter)), EventAction::Submit);
  k.send(char_key(U'u', {.ctrl = true}));
  EXPECT_TRUE(k.app.line.input.empty());
  k.send(char_key(U'/'));
  k.send(char_key(U's'));
  k.send(key(KeyCode::Tab));  // the menu's first match, with a space
  EXPECT_EQ(k.app.line.input, "/status ");
  k.send(key(KeyCode::Esc));  // no turn runs: clears the line
  EXPECT_TRUE(k.app.line.input.empty());
  // None of the keys above, Esc included, queued a command.
  EXPECT_FALSE(k.queue.second.try_recv());
}

}  // namespace
}  // namespace qb::tui::app
