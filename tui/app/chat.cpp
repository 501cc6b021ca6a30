/*
 * Turns entered lines into commands on the chat socket task's queue and folds that task's messages
 * back into the App. on_enter drops empty and repeated lines, handles the reconnect word, and
 * passes slash words to dispatch_command and the rest to submit_message. Sends go through
 * send_command, and callers record their effect only once it succeeds. In the other direction
 * handle_socket_event tracks the connection and gives each chat event first to chat_event, then to
 * ChatState::apply_event. Both directions meet in App fields: reconnect leaves pending_resume for
 * the next Connected, and submit_message starts the turn clock that end_turn stops.
 */
#include "tui/app/chat.h"

#include <array>
#include <variant>

#include "core/text/unicode.h"
#include "core/util/overloaded.h"
#include "core/util/uuid.h"
#include "tui/app/acp_text.h"
#include "tui/app/popup.h"
#include "tui/view/tool_summary.h"

namespace qb::tui::app::chat {

namespace {

using client::ChatCommand;
namespace cmd = client::chat_command;
namespace ev = client::chat_event;
using json::Json;

// This text and kClosed are compared with the last transcript line as well as shown, so both uses
// must share the one constant.
constexpr std::string_view kUnreachable = "Daemon unreachable. Type `reconnect` to retry.";
constexpr std::string_view kClosed = "Chat websocket closed.";
constexpr std::string_view kNoPermission = "No pending permission request.";
constexpr std::string_view kResumeUsage = "Usage: /resume <session-id>";

// The size must match the entries: a larger one would leave empty views at the end, which
// show_help would print as blank lines. The adjacent literals at the end form a single entry, the
// fifteenth.
constexpr std::array<std::string_view, 15> kHelp = {
    "Commands",
    "/status runtime status",
    "/settings agent context settings",
    "/agent choose agent",
    "/profile choose profile",
    "/workspaces choose workspace",
    "/sessions choose or resume session",
    "/new next message starts a new session",
    "/resume <session-id> resume a session",
    "/mode list or set permission mode",
    "/cancel interrupt current turn",
    "/allow [number|option-id] answer permission",
    "/deny reject permission",
    "/clear clear chat",
    "Shift+Enter newline, Left/Right edit, Alt+Left/Right word, Ctrl+A/E start/end, Ctrl+U "
    "clear, Ctrl+W delete word, Ctrl+K delete tail",
};

// A transcript notice the reader should see: the view goes back to the newest line.
void answer(App& app, std::string text) {
  // Sets the text as one entry even when it holds several lines, as the help does.
  app.push_line(std::move(text));
  app.scroll = 0;
  app.answer_shown = true;
}

// Looks at the last entry only, and its kind must match too: an agent reply with the same words
// does not suppress a notice, and a notice further up does not either.
bool last_notice_is(const App& app, std::string_view text) {
  return !app.transcript.empty() && app.transcript.back().kind == TranscriptKind::Notice &&
         app.transcript.back().text == text;
}

// Stops the local turn clock and activity line only. app.chat.turn_active is kept by ChatState
// from the daemon's events.
void end_turn(App& app) {
  app.turn_started_at.reset();
  app.activity.reset();
}

// Handles one agent notification. A payload that is not an object, or lacks an object "update"
// with a string "sessionUpdate", is dropped without a trace, and so is a kind not listed here.
void session_update(App& app, const Json& payload) {
  const Json* update = payload.is_object() ? json::find_member(payload, "update") : nullptr;
  const Json* kind =
      update && update->is_object() ? json::find_member(*update, "sessionUpdate") : nullptr;
  if (!kind || !kind->is_string()) return;
  const auto& which = kind->get_ref<const std::string&>();
  // Lazy, so the content is read only by the branches that need it; it captures update, which the
  // check above has proved non-null.
  auto content = [&] { return content_text(json::find_member(*update, "content")); };
  if (which == "plan") {
    app.push_line("Plan updated.");
  } else if (which == "tool_call" || which == "tool_call_update") {
    // An update may give no summary; the activity line below is refreshed all the same.
    if (auto summary = view::tool_summary::summarize(*update)) {
      upsert_tool_entry(app, std::move(summary->call_id), std::move(summary->text));
    }
    app.activity = view::tool_summary::activity_text(*update);
  } else if (which == "user_message_chunk") {
    if (auto text = content()) add_user_echo(app, *text);
  } else if (which == "agent_message_chunk") {
    auto text = content();
    if (!text) return;
    // Streamed pieces grow one entry: "Hel" and then "lo" become "Hello". Any other entry in
    // between, such as a tool call, makes the next piece start a new one.
    if (!app.transcript.empty() && app.transcript.back().kind == TranscriptKind::Agent) {
      app.transcript.back().text += *text;
    } else {
      app.transcript.push_back({TranscriptKind::Agent, std::move(*text), std::nullopt});
    }
  } else if (which == "agent_thought_chunk") {
    if (auto text = content()) app.activity = "Thought: " + view::compact_text(*text);
  }
}

void chat_event(App& app, client::ChatEvent& event, Clock::time_point now) {
  std::visit(
      util::Overloaded{
          [&](ev::Config& config) {
            // The daemon's default only fills a gap; an agent already picked survives every later
            // config.
            if (!app.selected_agent) app.selected_agent = config.default_agent;
            app.catalog.agents = config.agents;
          },
          [&](ev::AgentReady& ready) {
            app.notice = "agent " + ready.agent + " " + ready.version + " ready";
          },
          [&](ev::SessionReady& ready) {
            app.chat_started = true;
            app.session_id = ready.session_id;
            app.new_session_next = false;
          },
          [&](ev::PermissionRequest& request) {
            app.activity.reset();
            app.push_line(permission::prompt(request.request_id, request.request));
          },
          [&](ev::TurnStatus& turn) {
            if (turn.active) {
              app.notice.reset();
              app.chat_started = true;
              // Keeps the start that submit_message set when the message was queued. Only a turn
              // not started from this input line begins its clock here.
              if (!app.turn_started_at) app.turn_started_at = now;
            } else {
              end_turn(app);
            }
          },
          [&](ev::ReplayStart&) { app.transcript.clear(); },
          [&](ev::SystemText& text) {
            if (!text.text.empty()) {
              app.transcript.push_back({TranscriptKind::Agent, text.text, std::nullopt});
            }
          },
          [&](ev::AcpNotification& notification) { session_update(app, notification.payload); },
          [&](ev::Error& error) {
            app.set_status(error.error, StatusKind::Chat);
            end_turn(app);
            app.push_line("Error: " + error.error);
          },
          [](auto&) {},
      },
      event.value);
}

}  // namespace

// The one place that puts commands on the queue. A null `commands` and a refused send both end in
// the same status and false. The command is moved in, so a caller must keep its own copy of what
// it needs afterwards.
bool send_command(App& app, ChatCommand command, const CommandSender* commands) {
  if (commands && commands->send(std::move(command))) return true;
  app.set_status(std::string(kTaskGone), StatusKind::Chat);
  return false;
}

// "  /resume  abc " gives "/resume" and "abc", while "/mode" gives no argument. Inner spaces of
// the argument stay as typed.
std::pair<std::string, std::optional<std::string>> split_command(std::string_view text) {
  const auto trimmed = text::trim_unicode_whitespace(text);
  std::size_t at = 0;
  // Steps by whole scalars, since a Unicode space can take several bytes and a byte-wise scan
  // could cut inside a character.
  while (at < trimmed.size()) {
    const auto scalar = text::scalar_at(trimmed, at);
    if (text::is_unicode_whitespace(scalar.value)) break;
    at += scalar.length;
  }
  const auto rest = text::trim_unicode_whitespace(trimmed.substr(at));
  std::optional<std::string> argument;
  if (!rest.empty()) argument = std::string(rest);
  return {std::string(trimmed.substr(0, at)), std::move(argument)};
}

bool is_repeat_submit(App& app, std::string_view trimmed, Clock::time_point now) {
  // The window is half open: a repeat after 799 ms is dropped, one after 800 ms passes. A `now`
  // before the stored time counts as new. A dropped repeat does not renew the time, so the same
  // text at 0, 500 and 900 ms is accepted at 0 and 900.
  if (app.last_submit == trimmed && now >= app.last_submit_at &&
      now - app.last_submit_at < kRepeatWindow) {
    return true;
  }
  app.last_submit_at = now;
  app.last_submit = std::string(trimmed);
  return false;
}

bool is_reconnect_word(std::string_view text) {
  return text::ascii_lower(text::trim_unicode_whitespace(text)) == "reconnect";
}

bool reconnect(App& app, std::string_view trimmed) {
  // While the daemon is not marked unreachable the word is ordinary text and goes out as a chat
  // message.
  if (!app.unreachable || !is_reconnect_word(trimmed)) return false;
  // The session is only remembered here; handle_socket_event resumes it once the socket reports
  // Connected. With no session there is nothing to resume then.
  app.pending_resume = app.session_id;
  app.reconnect();
  return true;
}

void show_help(App& app) {
  std::string text;
  for (const auto line : kHelp) {
    if (!text.empty()) text += "\n";
    text += line;
  }
  answer(app, std::move(text));
}

// Case, hyphens and underscores are ignored, so "Accept-Edits" becomes "acceptedits" and gives
// "acceptEdits". Spaces inside the word are kept, so "accept edits" gives none.
std::optional<std::string> mode_aliases(std::string_view word) {
  std::string normal;
  for (const char c : text::ascii_lower(text::trim_unicode_whitespace(word))) {
    if (c != '-' && c != '_') normal += c;
  }
  if (normal == "default") return "default";
  if (normal == "plan") return "plan";
  if (normal == "accept" || normal == "acceptedits") return "acceptEdits";
  if (normal == "bypass" || normal == "bypasspermissions") return "bypassPermissions";
  if (normal == "dontask") return "dontAsk";
  return std::nullopt;
}

void set_mode(App& app, std::string_view argument, const CommandSender& commands) {
  const auto& value = app.chat.session_mode;
  auto view = mode::view(value);
  // Without a usable mode description from the session there are no options to match against, so
  // the fixed aliases decide.
  if (!view) {
    auto id = mode_aliases(argument);
    if (!id) return answer(app, "Unknown mode. Valid: default, plan, accept, bypass, dontask.");
    if (send_command(app, {cmd::SetMode{*id}}, &commands)) app.notice = "requested mode " + *id;
    return;
  }
  auto match = mode::match_option(value, argument);
  if (!match) return answer(app, mode::listing(value).value_or("Unknown mode."));
  ChatCommand command{cmd::SetMode{*match}};
  // A mode offered as a config option is set through that option's id; every other source takes
  // the plain SetMode command.
  if (view->source == "config_option") {
    if (!view->config_id) return answer(app, "Session mode config is missing a config id.");
    command = {cmd::SetConfigOption{*view->config_id, *match}};
  }
  // The notice says "requested" because the mode shown by the session changes only when a
  // SessionMode event arrives.
  if (send_command(app, std::move(command), &commands)) app.notice = "requested mode " + *match;
}

void allow(App& app, std::optional<std::string_view> argument, const CommandSender& commands) {
  const auto& pending = app.chat.pending_permission;
  if (!pending) return answer(app, std::string(kNoPermission));
  auto option = permission::choose_option(pending->request, argument);
  if (!option) {
    return answer(app, "Unknown permission option. Use /allow [number|option-id] or /deny.");
  }
  // The request stays pending when the send fails, so it can be answered again. `pending` refers
  // into app.chat and is emptied by finish_permission, so it must not be read after that call.
  if (send_command(app, {cmd::PermissionResponse{pending->request_id, *option, std::nullopt}},
                   &commands)) {
    app.finish_permission("permission selected: " + *option);
  }
}

void deny(App& app, const CommandSender& commands) {
  const auto& pending = app.chat.pending_permission;
  if (!pending) return answer(app, std::string(kNoPermission));
  // A denial names no option; the Cancelled outcome alone carries the answer.
  if (send_command(app,
                   {cmd::PermissionResponse{pending->request_id, std::nullopt,
                                            client::PermissionOutcome::Cancelled}},
                   &commands)) {
    app.finish_permission("permission denied");
  }
}

void cancel_or_clear(App& app, const CommandSender& commands) {
  // turn_started_at covers the gap between queueing a message and the daemon's turn_status, when
  // turn_active is still false. During a turn the typed line is kept.
  if (app.turn_started_at || app.chat.turn_active) {
    send_command(app, {cmd::Cancel{}}, &commands);
    return;
  }
  view::input::clear(app.line);
}

void submit_message(App& app, std::string text, const CommandSender& commands,
                    Clock::time_point now) {
  cmd::Message message;
  message.text = text;
  // If no id can be made, the message still goes out, just without one.
  if (auto id = util::uuid_v4_hyphenated()) message.message_id = std::move(*id);
  message.agent = app.effective_agent();
  message.profile_id = app.effective_profile();
  // A wanted new session wins over a known session id. With neither, the action stays unset.
  if (app.new_session_next) {
    message.session_action = client::SessionAction::New;
  } else if (app.session_id) {
    message.session_action = client::SessionAction::Resume;
    message.session_id = app.session_id;
  }
  message.session_workspace = app.effective_workspace();
  // on_enter has already emptied the line, so a failed send puts the text back with the cursor at
  // its end. new_session_next is untouched at that point, so the next try still asks for a new
  // session.
  if (!send_command(app, {std::move(message)}, &commands)) {
    app.line.input = std::move(text);
    app.line.cursor = app.line.input.size();
    return;
  }
  app.new_session_next = false;
  app.transcript.push_back({TranscriptKind::User, std::move(text), std::nullopt});
  app.scroll = 0;
  app.chat_started = true;
  // Set at once rather than on the daemon's turn_status, so that Esc can already cancel.
  app.turn_started_at = now;
  app.activity.reset();
}

// `word` is a view, so what it points to must outlive the awaits below; on_enter keeps the string
// in its own coroutine frame.
boost::asio::awaitable<bool> dispatch_command(App& app, const client::ApiClient& api,
                                              std::string_view word,
                                              std::optional<std::string> argument,
                                              const CommandSender& commands) {
  if (word == "/new") {
    start_new_session(app);
  } else if (word == "/help") {
    show_help(app);
  } else if (word == "/mode") {
    if (argument) {
      set_mode(app, *argument, commands);
    } else {
      answer(app, mode_usage(mode::listing(app.chat.session_mode)));
    }
  } else if (word == "/cancel" || word == "/stop") {
    send_command(app, {cmd::Cancel{}}, &commands);
  } else if (word == "/allow") {
    allow(app, argument, commands);
  } else if (word == "/deny") {
    deny(app, commands);
  } else if (word == "/resume" || word == "/session") {
    if (argument) {
      resume_session(app, *argument, &commands);
    } else {
      answer(app, std::string(kResumeUsage));
    }
  } else if (word == "/clear") {
    app.clear_transcript();
    app.scroll = 0;
    app.answer_shown = false;
  } else if (word == "/back") {
    view::input::clear(app.line);
  } else if (word == "/status") {
    co_await popup::open_status(app, api);
  } else if (word == "/settings") {
    co_await popup::open_settings(app, api);
  } else if (word == "/agent") {
    co_await popup::open_picker(app, api, popup::kAgents);
  } else if (word == "/profile") {
    co_await popup::open_picker(app, api, popup::kProfiles);
  } else if (word == "/workspaces") {
    co_await popup::open_picker(app, api, popup::kWorkspaces);
  } else if (word == "/sessions") {
    co_await popup::open_picker(app, api, popup::kSessions);
  } else {
    // Not a command: on_enter then sends the whole line, slash included, as a chat message.
    co_return false;
  }
  co_return true;
}

boost::asio::awaitable<void> on_enter(App& app, const client::ApiClient& api,
                                      const CommandSender& commands, Clock::time_point now) {
  // Must come before the line is taken, so that the menu's choice is what gets run.
  if (view::input::menu_open(app.line)) view::input::accept_menu(app.line, false);
  std::string taken = std::move(app.line.input);
  // A moved-from string has no defined content, so it is cleared explicitly.
  app.line.input.clear();
  app.line.cursor = 0;
  const std::string trimmed(text::trim_unicode_whitespace(taken));
  if (trimmed.empty()) co_return;
  // Comes before the reconnect word and the slash commands, so a bounced Enter does not run those
  // twice either.
  if (is_repeat_submit(app, trimmed, now)) co_return;
  if (reconnect(app, trimmed)) co_return;
  if (trimmed.starts_with('/')) {
    auto [word, argument] = split_command(trimmed);
    if (co_await dispatch_command(app, api, word, std::move(argument), commands)) co_return;
  } else {
    view::input::push_history(app.line, trimmed);
  }
  // Sends the untrimmed text; the trimmed copy only served to decide what the line is.
  submit_message(app, std::move(taken), commands, now);
}

void start_new_session(App& app) {
  if (app.chat.turn_active) {
    return answer(app, "Stop or wait for the current turn before starting a new session.");
  }
  // Nothing is sent now: the flag makes the next submit_message ask for a new session. Both copies
  // of the old session id are dropped, while the transcript stays.
  app.new_session_next = true;
  app.session_id.reset();
  app.chat.session_id.reset();
  end_turn(app);
  app.clear_status(StatusKind::Chat);
  app.notice = "next message starts a new session";
  answer(app, "Next message will start a new session.");
}

void resume_session(App& app, std::string_view id, const CommandSender* commands) {
  const std::string session(text::trim_unicode_whitespace(id));
  if (session.empty()) return answer(app, std::string(kResumeUsage));
  // Built before anything is reset, from the picks in force now. `session` is copied in because it
  // is needed again below.
  cmd::ResumeSession resume{app.effective_agent(), app.effective_profile(), session,
                            app.effective_workspace()};
  // Nothing is cleared until the command is queued, so a failed resume leaves the current chat as
  // it was.
  if (!send_command(app, {std::move(resume)}, commands)) return;
  app.transcript.clear();
  app.line = {};
  app.scroll = 0;
  end_turn(app);
  // Empties app.chat.session_id too; that one is filled again by the SessionReady event, while
  // app.session_id is set here.
  app.chat.reset_session();
  app.clear_status(StatusKind::Chat);
  app.chat_started = true;
  app.session_id = session;
  app.new_session_next = false;
  app.notice = "resuming session " + popup::short_id(session, 12);
}

void handle_socket_event(App& app, client::ChatSocketEvent event, const CommandSender* commands,
                         Clock::time_point now) {
  using Kind = client::ChatSocketEvent::Kind;
  switch (event.kind) {
    case Kind::Connected: {
      app.connected = true;
      // Before the resume, because a failed send there writes a chat status that this would wipe.
      app.clear_status(StatusKind::Chat);
      // Taken out in one step, so a later Connected does not resume the same session again.
      auto pending = std::exchange(app.pending_resume, std::nullopt);
      if (pending) resume_session(app, *pending, commands);
      break;
    }
    case Kind::Closed:
      app.connected = false;
      end_turn(app);
      if (!last_notice_is(app, kClosed)) app.push_line(std::string(kClosed));
      break;
    case Kind::Unreachable:
      app.connected = false;
      app.unreachable = true;
      end_turn(app);
      app.set_status(std::string(kUnreachable), StatusKind::Chat);
      if (!last_notice_is(app, kUnreachable)) app.push_line(std::string(kUnreachable));
      break;
    case Kind::Error: {
      // Must be read before set_status overwrites the old text; afterwards every error would look
      // repeated.
      const bool repeated = app.status_kind == StatusKind::Chat && app.status == event.error;
      app.connected = false;
      end_turn(app);
      app.set_status(event.error, StatusKind::Chat);
      if (!repeated) app.push_line("Chat websocket error: " + event.error);
      break;
    }
    case Kind::Event:
      // chat_event needs the event whole, so the move into the chat state comes second.
      chat_event(app, event.event, now);
      app.chat.apply_event(std::move(event.event));
      break;
  }
}

void upsert_tool_entry(App& app, std::optional<std::string> id, std::string summary) {
  app.scroll = 0;
  // A known id rewrites its entry in place, so a tool call keeps its position while its text
  // changes. Without an id nothing can be matched and each call appends.
  if (id) {
    for (auto& entry : app.transcript) {
      if (entry.kind == TranscriptKind::Tool && entry.id == id) {
        entry.text = std::move(summary);
        return;
      }
    }
  }
  app.transcript.push_back({TranscriptKind::Tool, std::move(summary), std::move(id)});
}

void add_user_echo(App& app, std::string_view text) {
  if (text.empty()) return;
  // submit_message has already added the typed text, so the daemon's echo of it directly after is
  // skipped. With another entry in between, the echo is added.
  const bool repeat = !app.transcript.empty() &&
                      app.transcript.back().kind == TranscriptKind::User &&
                      app.transcript.back().text == text;
  if (!repeat) app.transcript.push_back({TranscriptKind::User, std::string(text), std::nullopt});
  // Done for a skipped echo too, so the history also receives messages that were not typed in this
  // line.
  view::input::push_history(app.line, text);
}

}  // namespace qb::tui::app::chat
