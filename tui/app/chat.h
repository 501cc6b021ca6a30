#pragma once

// The chat side of the dashboard: what Enter does with the input line (slash commands, the
// `reconnect` word, chat messages with their agent, profile, workspace and session), Esc, and
// what the chat socket's messages do to the app. Everything runs on the run loop's task; the
// only hand-over is the unbounded command queue of the chat socket task.

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "tui/app/app.h"

namespace qb::tui::app::chat {

inline constexpr std::string_view kTaskGone = "chat websocket task is not running";
inline constexpr std::chrono::milliseconds kRepeatWindow{800};

// Enter in the input line (no popup open). Commands that open a popup await its load.
boost::asio::awaitable<void> on_enter(App& app, const client::ApiClient& api,
                                      const CommandSender& commands, Clock::time_point now);
// Runs one slash command; false for a word that is not one.
boost::asio::awaitable<bool> dispatch_command(App& app, const client::ApiClient& api,
                                              std::string_view word,
                                              std::optional<std::string> argument,
                                              const CommandSender& commands);

// Queues `command`; on failure the status says the chat task is not running.
bool send_command(App& app, client::ChatCommand command, const CommandSender* commands);
// Sends `text` as it was typed as a chat message and records it.
void submit_message(App& app, std::string text, const CommandSender& commands,
                    Clock::time_point now = Clock::now());
void set_mode(App& app, std::string_view argument, const CommandSender& commands);
std::optional<std::string> mode_aliases(std::string_view word);
bool is_reconnect_word(std::string_view text);
// The typed `reconnect` after the chat socket gave up; false when it is not that.
bool reconnect(App& app, std::string_view trimmed);
void cancel_or_clear(App& app, const CommandSender& commands);
void show_help(App& app);
// True when `trimmed` was accepted less than 800 ms ago; otherwise records it.
bool is_repeat_submit(App& app, std::string_view trimmed, Clock::time_point now);
// The command word and the trimmed rest (none when empty).
std::pair<std::string, std::optional<std::string>> split_command(std::string_view text);
void allow(App& app, std::optional<std::string_view> argument, const CommandSender& commands);
void deny(App& app, const CommandSender& commands);

// Sessions.
void start_new_session(App& app);
void resume_session(App& app, std::string_view id, const CommandSender* commands);

// The chat socket task's messages.
void handle_socket_event(App& app, client::ChatSocketEvent event, const CommandSender* commands,
                         Clock::time_point now = Clock::now());
void upsert_tool_entry(App& app, std::optional<std::string> id, std::string summary);
void add_user_echo(App& app, std::string_view text);

}  // namespace qb::tui::app::chat
