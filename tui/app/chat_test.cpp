/*
 * Feeds typed lines and socket events to the chat by hand and checks both what the user sees and
 * what would be sent. A typed line goes through chat::on_enter, which puts commands into a queue
 * that the tests drain from its other end. Server messages come in through
 * chat::handle_socket_event and change the same app state: transcript, notice, status, session id
 * and scroll. Each test keeps one app through many steps, so later checks build on earlier ones,
 * and commands left undrained would be counted in the next check.
 */
#include "tui/app/chat.h"

#include <gtest/gtest.h>

#include "tui/app/app_fixture.h"
#include "tui/app/screen.h"
#include "tui/view/render_frame.h"

namespace qb::tui::app {
namespace {

using client::ChatCommand;
using client::ChatSocketEvent;
using json::Json;
namespace cmd = client::chat_command;
namespace ev = client::chat_event;
using namespace std::chrono_literals;

// The clock is moved by hand and passed into the chat code, so time limits can be tested without
// sleeping.
struct Chat : AppFixture {
  Clock::time_point now = Clock::now();

  // Replaces the whole input, puts the cursor at its end and waits until Enter is fully handled.
  // The default step of 1 s lies beyond the 800 ms repeat window, so typing the same line twice
  // sends it twice unless a test passes a shorter step.
  void type(std::string text, Clock::duration later = 1s) {
    now += later;
    app.line.input = std::move(text);
    app.line.cursor = app.line.input.size();
    runtime.block_on(chat::on_enter(app, api, queue.first, now));
  }
  // Takes the commands out of the queue, so a second call returns just what was sent in between.
  std::vector<ChatCommand> sent() {
    std::vector<ChatCommand> out;
    while (auto c = queue.second.try_recv()) out.push_back(std::move(*c));
    return out;
  }
  template <class T>
  T sent_one() {
    auto all = sent();
    EXPECT_EQ(all.size(), 1U);
    // The size is tested first, because all[0] must not be read when nothing was sent. On a
    // mismatch the test is marked failed and goes on with a default-built T.
    if (all.size() != 1 || !std::holds_alternative<T>(all[0].value)) {
      ADD_FAILURE() << "not the one command expected";
      return {};
    }
    return std::get<T>(all[0].value);
  }
  void event(client::ChatEvent e) {
    // The sender is passed along because some socket events answer with a command, as Connected
    // does when a resume is pending.
    chat::handle_socket_event(app, {ChatSocketEvent::Kind::Event, std::move(e), {}}, &queue.first,
                              now);
  }
  void update(std::string_view json) { event({ev::AcpNotification{Json::parse(json)}}); }
  // Calling back() on an empty transcript would be undefined, so that case gets its own result.
  std::string last() const { return app.transcript.empty() ? "" : app.transcript.back().text; }
};

TEST(ChatEnter, MessagesKeepTheirTextAndCarryTheChatContext) {
  Chat c;
  c.app.selected_agent = "codex";
  c.app.selected_workspace = "/w";
  c.app.new_session_next = true;
  // The outer spaces survive in the message and the transcript, while the history entry is
  // trimmed.
  c.type("  hello  ");
  auto first = c.sent_one<cmd::Message>();
  EXPECT_EQ(first.text, "  hello  ");
  EXPECT_EQ(first.agent, "codex");
  EXPECT_EQ(first.session_workspace, "/w");
  EXPECT_EQ(first.session_action, client::SessionAction::New);
  EXPECT_FALSE(first.session_id);
  EXPECT_FALSE(first.profile_id);
  ASSERT_TRUE(first.message_id);
  // The id has the form of a random UUID: 36 characters, with the version digit after 8 + 1 + 4 +
  // 1 characters, at index 14.
  EXPECT_EQ(first.message_id->size(), 36U);
  EXPECT_EQ((*first.message_id)[14], '4');
  EXPECT_EQ(c.app.line.history.back(), "hello");
  EXPECT_EQ(c.app.transcript.back().kind, TranscriptKind::User);
  EXPECT_EQ(c.last(), "  hello  ");
  EXPECT_TRUE(c.app.chat_started);
  EXPECT_TRUE(c.app.turn_started_at);
  // The request for a new session is used up by one message; otherwise each later message would
  // start another session.
  EXPECT_FALSE(c.app.new_session_next);

  // No session known yet: neither action nor id; once the server names one, "resume".
  c.type("again");
  EXPECT_FALSE(c.sent_one<cmd::Message>().session_action);
  c.event({ev::SessionReady{"s-1"}});
  c.type("third");
  auto third = c.sent_one<cmd::Message>();
  EXPECT_EQ(third.session_action, client::SessionAction::Resume);
  EXPECT_EQ(third.session_id, "s-1");
}

TEST(ChatEnter, BlankRepeatedAndUnknownCommandLines) {
  Chat c;
  c.type("   ");
  EXPECT_TRUE(c.sent().empty());
  EXPECT_TRUE(c.app.line.input.empty());

  c.type("same");
  c.type("same", 500ms);  // within 800 ms: only clears the line
  // The queue was not drained between the two lines, so a count of one proves that the second was
  // dropped.
  EXPECT_EQ(c.sent().size(), 1U);
  EXPECT_TRUE(c.app.line.input.empty());
  // 800 ms after the dropped repeat, and 1300 ms after the line that was sent, the same text goes
  // out again.
  c.type("same", 800ms);
  EXPECT_EQ(c.sent().size(), 1U);

  // Words that are not commands (case matters) go to the agent, not into the history.
  for (const char* line : {"/xyz", "/Help", "/STATUS"}) {
    c.type(line);
    EXPECT_EQ(c.sent_one<cmd::Message>().text, line);
  }
  EXPECT_EQ(c.app.line.history.back(), "same");
}

TEST(ChatEnter, MenuRowRunsAndHelpListsTheCommands) {
  Chat c;
  c.type("/");  // the menu's first row is "/new"
  // "/new" only sets a flag here; the session action travels with the next message.
  EXPECT_TRUE(c.sent().empty());
  EXPECT_EQ(c.app.notice, "next message starts a new session");
  EXPECT_EQ(c.last(), "Next message will start a new session.");
  c.type("/help");
  const auto help = c.last();
  EXPECT_TRUE(help.starts_with("Commands\n/status runtime status\n"));
  EXPECT_TRUE(help.ends_with("Ctrl+K delete tail"));
  EXPECT_EQ(help.find("/stop"), std::string::npos);
  // The text does not end in a newline, so 14 newlines mean 15 lines.
  EXPECT_EQ(std::count(help.begin(), help.end(), '\n'), 14);
}

TEST(ChatEnter, CommandAnswersShowAtOnceBeforeTheChatStarts) {
  Chat c;
  auto shown = [&c] {
    // Draws into memory and joins the cells row by row. Each row of 100 cells ends in a newline,
    // so a search finds only text that stands on one row.
    term::Buffer frame(100, 40);
    (void)view::render::draw(frame, screen::frame_state(c.app, c.now));
    std::string text;
    for (term::u16 y = 0; y < 40; ++y) {
      for (term::u16 x = 0; x < 100; ++x) text += frame.at(x, y).symbol;
      text += "\n";
    }
    return text;
  };
  ASSERT_NE(shown().find("for commands, or just write"), std::string::npos);  // welcome screen
  c.type("/help");
  const auto screen = shown();
  EXPECT_NE(screen.find("/status runtime status"), std::string::npos) << screen;
  EXPECT_NE(screen.find("Ctrl+K delete tail"), std::string::npos) << screen;
  // Only shown: the chat has not started, so agent, profile and workspace may still change.
  EXPECT_TRUE(c.app.context_editable());
  c.type("/clear");
  EXPECT_NE(shown().find("for commands, or just write"), std::string::npos);
  // A note the user did not ask for leaves the welcome screen as it is.
  c.app.push_line("Chat websocket closed.");
  EXPECT_EQ(shown().find("Chat websocket closed."), std::string::npos);
}

TEST(ChatEnter, ReconnectOnlyAfterTheSocketGaveUp) {
  Chat c;
  // Taken before the command is typed, so that the change it raises can be seen below.
  auto signal = c.app.subscribe_reconnect();
  // While the socket has not been reported unreachable, the word is an ordinary message to the
  // agent.
  c.type("reconnect");
  EXPECT_EQ(c.sent_one<cmd::Message>().text, "reconnect");

  c.app.session_id = "s-9";
  chat::handle_socket_event(c.app, {ChatSocketEvent::Kind::Unreachable, {}, {}}, &c.queue.first);
  c.type("RECONNECT");
  EXPECT_TRUE(c.sent().empty());
  EXPECT_TRUE(signal.has_changed());
  EXPECT_FALSE(c.app.unreachable);
  // The session id waits here until the next Connected event turns it into a resume command.
  EXPECT_EQ(c.app.pending_resume, "s-9");
  EXPECT_EQ(c.app.notice, "reconnecting");
  EXPECT_EQ(c.last(), "Reconnecting to the daemon...");

  // The next connection resumes the session the chat had.
  chat::handle_socket_event(c.app, {ChatSocketEvent::Kind::Connected, {}, {}}, &c.queue.first);
  EXPECT_EQ(c.sent_one<cmd::ResumeSession>().session_id, "s-9");
  EXPECT_FALSE(c.app.pending_resume);
  EXPECT_EQ(c.app.notice, "resuming session s-9");
}

TEST(ChatCommands, ModeWithoutAViewUsesTheAliases) {
  Chat c;
  // Aliases ignore case and hyphens: "Accept-Edits" becomes the id "acceptEdits".
  c.type("/mode Accept-Edits");
  EXPECT_EQ(c.sent_one<cmd::SetMode>().mode_id, "acceptEdits");
  EXPECT_EQ(c.app.notice, "requested mode acceptEdits");
  // Without a view there is no numbered list, so a number is just an unknown word.
  c.type("/mode 2");
  EXPECT_TRUE(c.sent().empty());
  EXPECT_EQ(c.last(), "Unknown mode. Valid: default, plan, accept, bypass, dontask.");
  c.type("/mode");
  EXPECT_EQ(c.last(), "Usage: /mode default|plan|accept|bypass|dontask");

  EXPECT_EQ(chat::mode_aliases(" bypass_permissions "), "bypassPermissions");
  EXPECT_EQ(chat::mode_aliases("DontAsk"), "dontAsk");
  // The whole word has to match; starting with "plan" is not enough.
  EXPECT_EQ(chat::mode_aliases("plans"), std::nullopt);
}

TEST(ChatCommands, ModeWithAViewMatchesItsOptions) {
  Chat c;
  // This view has options but no config id. "build" finds its option by name, yet no command can
  // be addressed, so the user gets an error line.
  c.event({ev::SessionMode{Json::parse(R"({"source":"config_option","currentValue":"a",
      "options":[{"value":"a","name":"Ask"},{"value":"b","name":"Build"}]})")}});
  c.type("/mode build");
  EXPECT_TRUE(c.sent().empty());
  EXPECT_EQ(c.last(), "Session mode config is missing a config id.");

  (*c.app.chat.session_mode)["configId"] = "mode";
  // Numbers count from 1, so 2 picks the second option, whose value is "b".
  c.type("/mode 2");
  auto option = c.sent_one<cmd::SetConfigOption>();
  EXPECT_EQ(option.config_id, "mode");
  EXPECT_EQ(option.value, "b");
  EXPECT_EQ(c.app.notice, "requested mode b");
  c.type("/mode accept");  // aliases are not used with a view
  EXPECT_TRUE(c.sent().empty());
  // The star follows the view's currentValue, which is still "a": asking for "b" does not move it.
  EXPECT_TRUE(c.last().starts_with("Session mode\n1 Ask (a) *\n"));

  (*c.app.chat.session_mode)["source"] = "session_mode";
  c.type("/mode Ask");
  EXPECT_EQ(c.sent_one<cmd::SetMode>().mode_id, "a");
}

TEST(ChatCommands, PermissionAnswers) {
  Chat c;
  c.type("/deny");
  EXPECT_EQ(c.last(), "No pending permission request.");
  EXPECT_TRUE(c.sent().empty());

  // The rejecting option comes first on purpose: a bare /allow has to pick by kind and answer "a",
  // not take the first row. That first option has no name, so its id is shown instead.
  const auto request = Json::parse(R"({"toolCall":{"title":"Write file"},"options":[
      {"optionId":"r","kind":"reject_once"},{"optionId":"a","name":"Allow","kind":"allow_once"}]})");
  c.event({ev::PermissionRequest{"req-1", request}});
  EXPECT_EQ(c.last(),
            "Permission required: Write file [req-1]\n1 r\n2 Allow (a)\nUse /allow "
            "[number|option-id] or /deny.");
  // There are two options, so 3 is out of range. The request stays pending, which lets the next
  // /allow answer it.
  c.type("/allow 3");
  EXPECT_EQ(c.last(), "Unknown permission option. Use /allow [number|option-id] or /deny.");
  c.type("/allow");
  auto answer = c.sent_one<cmd::PermissionResponse>();
  EXPECT_EQ(answer.request_id, "req-1");
  EXPECT_EQ(answer.option_id, "a");
  // An answer carries either an option id or an outcome: /allow fills the first, /deny the second.
  EXPECT_FALSE(answer.outcome);
  EXPECT_EQ(c.app.notice, "permission selected: a");
  EXPECT_FALSE(c.app.chat.pending_permission);

  c.event({ev::PermissionRequest{"req-2", request}});
  c.type("/deny");
  auto denial = c.sent_one<cmd::PermissionResponse>();
  EXPECT_EQ(denial.request_id, "req-2");
  EXPECT_FALSE(denial.option_id);
  EXPECT_EQ(denial.outcome, client::PermissionOutcome::Cancelled);
  EXPECT_EQ(c.app.notice, "permission denied");

  // A failed send leaves the request pending and says why.
  c.event({ev::PermissionRequest{"req-3", request}});
  // Closing the receiving end makes the next send fail.
  c.queue.second.close();
  c.type("/allow 1");
  EXPECT_TRUE(c.app.chat.pending_permission);
  EXPECT_EQ(c.app.status, "chat websocket task is not running");
  EXPECT_EQ(c.app.status_kind, StatusKind::Chat);
}

TEST(ChatCommands, WithTheTaskGoneTheMessageStaysInTheInput) {
  Chat c;
  c.queue.second.close();
  c.type("hello");
  // After a failed send the line must stay, or the user would lose what they wrote, and the
  // transcript must not show a message that never left.
  EXPECT_EQ(c.app.line.input, "hello");
  EXPECT_EQ(c.app.line.cursor, 5U);
  EXPECT_TRUE(c.app.transcript.empty());
  EXPECT_EQ(c.app.status, "chat websocket task is not running");
}

TEST(ChatCommands, NewResumeClearAndCancel) {
  Chat c;
  c.app.session_id = "kept";
  // A running turn is marked by turn_started_at, and while it is set /new is refused and the
  // session id is kept.
  c.event({ev::TurnStatus{true}});
  c.type("/new");
  EXPECT_EQ(c.last(), "Stop or wait for the current turn before starting a new session.");
  EXPECT_EQ(c.app.session_id, "kept");
  EXPECT_TRUE(c.app.turn_started_at);

  c.type("/cancel");
  EXPECT_EQ(c.sent().size(), 1U);
  // The draft shows that cancelling a turn leaves the input alone; only the second call, with no
  // turn running, clears it.
  c.app.line.input = "draft";
  chat::cancel_or_clear(c.app, c.queue.first);  // Esc while the turn runs: cancel
  EXPECT_EQ(c.sent().size(), 1U);
  EXPECT_EQ(c.app.line.input, "draft");
  c.event({ev::TurnStatus{false}});
  chat::cancel_or_clear(c.app, c.queue.first);  // and without one: clear the line
  EXPECT_TRUE(c.sent().empty());
  EXPECT_TRUE(c.app.line.input.empty());

  c.type("/resume");
  EXPECT_EQ(c.last(), "Usage: /resume <session-id>");
  // Set to a value other than zero so that the reset by the resume can be seen.
  c.app.scroll = 7;
  // "/session" does the same as "/resume", and the spaces around the id are dropped.
  c.type("/session   0123456789abcdef  ");
  auto resume = c.sent_one<cmd::ResumeSession>();
  EXPECT_EQ(resume.session_id, "0123456789abcdef");
  EXPECT_TRUE(c.app.transcript.empty());
  EXPECT_TRUE(c.app.line.history.empty());
  EXPECT_EQ(c.app.scroll, 0U);
  EXPECT_EQ(c.app.session_id, "0123456789abcdef");
  // The notice shortens the id to 12 characters, while the command and the app keep all 16.
  EXPECT_EQ(c.app.notice, "resuming session 0123456789ab");

  c.app.push_line("x");
  c.app.scroll = 3;
  c.type("/clear");
  EXPECT_TRUE(c.app.transcript.empty());
  EXPECT_EQ(c.app.scroll, 0U);
}

TEST(ChatEvents, ChunksBuildEntriesAndToolCallsReplaceTheirOwn) {
  Chat c;
  c.app.scroll = 5;
  // Chunks that follow each other are joined into one entry, so three of them give "Hello!".
  for (const char* text : {"Hel", "lo", "!"}) {
    c.update(
        std::string(
            R"({"update":{"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":")") +
        text + R"("}}})");
  }
  EXPECT_EQ(c.app.transcript.size(), 1U);
  EXPECT_EQ(c.last(), "Hello!");
  EXPECT_EQ(c.app.scroll, 5U);  // the reader keeps their place

  c.update(
      R"({"update":{"sessionUpdate":"tool_call","toolCallId":"t1","title":"ls","kind":"execute","status":"in_progress","rawInput":{"command":"ls"}}})");
  const auto first_tool = c.last();
  EXPECT_EQ(c.app.transcript.back().kind, TranscriptKind::Tool);
  // A new tool entry sets the scroll back to 0, which the text chunks above did not do.
  EXPECT_EQ(c.app.scroll, 0U);
  EXPECT_TRUE(c.app.activity);
  // This text starts a new entry because the tool entry stands between it and "Hello!". The tool
  // is then no longer last, so its update has to find it by toolCallId, at index 1, and rewrite it
  // there without adding a fourth entry.
  c.update(R"({"update":{"sessionUpdate":"agent_message_chunk","content":{"text":"after"}}})");
  c.update(
      R"({"update":{"sessionUpdate":"tool_call_update","toolCallId":"t1","status":"completed","rawInput":{"command":"ls -la"}}})");
  EXPECT_EQ(c.app.transcript.size(), 3U);
  EXPECT_EQ(c.app.transcript[1].id, "t1");
  EXPECT_NE(c.app.transcript[1].text, first_tool);
  EXPECT_EQ(c.last(), "after");

  // The activity line keeps 120 of these 200 characters and adds an ellipsis.
  const std::string thought(200, 'x');
  c.update(R"({"update":{"sessionUpdate":"agent_thought_chunk","content":{"text":")" + thought +
           R"("}}})");
  EXPECT_EQ(c.app.activity, "Thought: " + std::string(120, 'x') + "\u2026");
  c.update(R"({"update":{"sessionUpdate":"plan","entries":[]}})");
  EXPECT_EQ(c.last(), "Plan updated.");
  // The whole transcript is compared, because updates with no "update" object or with a kind that
  // is not a string must change nothing in it.
  const auto before = c.app.transcript;
  c.update(R"({"nothing":1})");
  c.update(R"({"update":{"sessionUpdate":7}})");
  EXPECT_EQ(c.app.transcript, before);
}

TEST(ChatEvents, UserEchoesReplayAndTurns) {
  Chat c;
  c.type("hi there");
  // The server sends the user's own message back; it is already in the transcript and must not
  // appear twice.
  c.update(R"({"update":{"sessionUpdate":"user_message_chunk","content":{"text":"hi there"}}})");
  EXPECT_EQ(c.app.transcript.size(), 1U);

  c.app.scroll = 4;
  // The replay sends the conversation again, so the old entries go first. The scroll position is
  // kept.
  c.event({ev::ReplayStart{"s"}});
  EXPECT_TRUE(c.app.transcript.empty());
  EXPECT_EQ(c.app.scroll, 4U);
  // This question was not typed here, so the replay adds it to both the transcript and the input
  // history.
  c.update(
      R"({"update":{"sessionUpdate":"user_message_chunk","content":{"text":"old question"}}})");
  EXPECT_EQ(c.app.line.history.back(), "old question");
  EXPECT_EQ(c.app.transcript.back().kind, TranscriptKind::User);

  c.event({ev::Config{"ch", {{"a", "A", ""}}, "a"}});
  // An agent the user has chosen stands, even when a later config names another one.
  c.app.selected_agent = "mine";
  c.event({ev::Config{"ch", {}, "b"}});
  EXPECT_EQ(c.app.selected_agent, "mine");
  c.event({ev::AgentReady{"qb", "1.2"}});
  EXPECT_EQ(c.app.notice, "agent qb 1.2 ready");
  c.event({ev::TurnStatus{true}});
  EXPECT_FALSE(c.app.notice);
  // An error also ends the turn started just above, besides showing its text in the transcript and
  // the status.
  c.event({ev::Error{"boom"}});
  EXPECT_EQ(c.last(), "Error: boom");
  EXPECT_EQ(c.app.status, "boom");
  EXPECT_FALSE(c.app.turn_started_at);
  c.event({ev::SystemText{""}});
  c.event({ev::SystemText{"note"}});
  EXPECT_EQ(c.app.transcript.back().kind, TranscriptKind::Agent);
  EXPECT_EQ(c.last(), "note");
}

TEST(ChatEvents, ConnectionMessagesDoNotRepeatTheirLines) {
  Chat c;
  auto message = [&](ChatSocketEvent::Kind kind, std::string error = {}) {
    chat::handle_socket_event(c.app, {kind, {}, std::move(error)}, &c.queue.first, c.now);
  };
  // Set directly, so that the Closed event can be seen to end a running turn.
  c.app.turn_started_at = c.now;
  message(ChatSocketEvent::Kind::Closed);
  message(ChatSocketEvent::Kind::Closed);
  EXPECT_EQ(c.app.transcript.size(), 1U);
  EXPECT_FALSE(c.app.turn_started_at);
  // A closing line is left out only when it would directly follow the same line. With "other" in
  // between it is added again: 1 + 1 + 1 = 3 entries.
  c.app.push_line("other");
  message(ChatSocketEvent::Kind::Closed);
  EXPECT_EQ(c.last(), "Chat websocket closed.");
  EXPECT_EQ(c.app.transcript.size(), 3U);

  // The same error again repeats no line only while the status still shows it as the chat's.
  message(ChatSocketEvent::Kind::Error, "x");
  message(ChatSocketEvent::Kind::Error, "x");
  EXPECT_EQ(c.app.transcript.size(), 4U);
  // The text is the same but the kind is not, so the next chat error counts as new and adds the
  // fifth entry.
  c.app.set_status("x", StatusKind::Runtime);
  message(ChatSocketEvent::Kind::Error, "x");
  EXPECT_EQ(c.app.transcript.size(), 5U);

  // Connected without a pending resume sends nothing.
  message(ChatSocketEvent::Kind::Connected);
  EXPECT_TRUE(c.sent().empty());
  EXPECT_TRUE(c.app.connected);
}

}  // namespace
}  // namespace qb::tui::app
