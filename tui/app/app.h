#pragma once

// The one model of the dashboard: server data (runtime lists, catalog), the chat state and
// transcript, the user's picks, and the status and notice lines. Only the run loop's task
// touches it; its loads are awaited there.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/rt/watch.h"
#include "tui/app/chat_state.h"
#include "tui/app/startup.h"
#include "tui/client/api.h"
#include "tui/client/sockets.h"
#include "tui/view/input_editor.h"
#include "tui/view/transcript_entry.h"

namespace qb::tui::app {

// One transcript entry: Notice (the dashboard's own lines), User, Agent or Tool.
using TranscriptKind = view::TranscriptKind;
using TranscriptEntry = view::TranscriptEntry;

// Which source wrote the status line; a source clears only what it wrote.
enum class StatusKind : std::uint8_t {
  Channels = 0,
  Tunnels = 1,
  AgentRuntimes = 2,
  Sessions = 3,
  Refresh = 5,
  Chat = 6,
  Runtime = 8,
  None = 255,
};

struct RuntimeLists {
  std::vector<client::ChannelRuntime> channels{};
  std::vector<client::TunnelRuntime> tunnels{};
  std::vector<client::AgentRuntime> agent_runtimes{};
  std::vector<client::SessionListItem> sessions{};
  std::optional<client::ServiceInfoResponse> service{};
};

struct CatalogSnapshot {
  std::vector<client::AgentInfo> agents{};
  std::vector<client::ModelProfileSummary> profiles{};
  std::vector<client::WorkspaceItem> workspaces{};
  std::vector<client::LaunchSessionInfo> launch_sessions{};
  std::optional<client::LauncherPreferencesResponse> preferences{};
};

// The open popup: the runtime status popup (a menu of four runtime lists, a list page each and
// a detail page per record) or the settings popup (agent, profile, workspace and session lists,
// and "done").
enum class PopupOrigin : std::uint8_t { Menu, Direct };
enum class PopupFamily : std::uint8_t { RuntimeStatus, Settings };
enum class PopupPage : std::uint8_t { Menu, List, Detail };

struct Popup {
  PopupOrigin origin = PopupOrigin::Menu;
  PopupFamily family = PopupFamily::RuntimeStatus;
  PopupPage page = PopupPage::Menu;
  std::size_t kind = 0;        // the list of the List and Detail pages
  std::size_t detail_row = 0;  // the list row the Detail page shows
  std::size_t row = 0;         // the selected row of the page
  bool operator==(const Popup&) const = default;
};

using Clock = std::chrono::steady_clock;
using CommandSender = rt::UnboundedSender<client::ChatCommand>;

class App {
 public:
  App();

  std::optional<Popup> popup{};
  ChatState chat{};
  RuntimeLists runtime{};
  CatalogSnapshot catalog{};
  std::vector<TranscriptEntry> transcript{};
  view::input::InputState line{};  // the chat input: text, cursor, history, menu row
  std::uint64_t scroll = 0;        // lines back from the newest transcript line
  std::optional<std::string> selected_agent{};
  std::optional<std::string> selected_profile{};
  std::optional<std::string> selected_workspace{};
  std::optional<std::string> session_id{};
  bool new_session_next = false;
  bool chat_started = false;
  // A slash command answered in the transcript (help, listings, usage): the working screen shows
  // the answer at once, though the chat itself has not started.
  bool answer_shown = false;
  std::optional<std::string> pending_resume{};
  bool connected = false;
  bool unreachable = false;
  std::optional<std::string> activity{};
  std::optional<Clock::time_point> turn_started_at{};
  Clock::time_point last_submit_at{};
  std::optional<std::string> last_submit{};  // the trimmed line Enter last accepted
  std::optional<Clock::time_point> quit_armed_at{};
  std::optional<std::string> notice{};
  std::optional<std::string> status{};
  StatusKind status_kind = StatusKind::None;
  std::optional<std::string> connection_text{};
  std::optional<std::chrono::steady_clock::time_point> runtime_updated_at{};

  // The app owns the only sender; the socket tasks subscribe.
  client::ReconnectSender reconnect_signal;
  client::ReconnectReceiver subscribe_reconnect() const { return reconnect_signal.subscribe(); }

  // ---- server data ----
  boost::asio::awaitable<void> load_preferences(const client::ApiClient& api);
  boost::asio::awaitable<void> refresh(const client::ApiClient& api);
  boost::asio::awaitable<void> load_runtime(const client::ApiClient& api);
  void apply_runtime_update(client::RuntimeUpdate update);

  // ---- chat ----
  // One message of the chat socket task; `commands` takes the resume after a reconnect (none
  // when the task is not running).
  void handle_socket_event(client::ChatSocketEvent event, const CommandSender* commands = nullptr);
  // "reconnect" typed while the chat gave up: wakes the socket tasks.
  void reconnect();

  // ---- keys ----
  // Ctrl+C: true when it is the second press within 2 s (quit); otherwise arms.
  bool ctrl_c(Clock::time_point now = Clock::now());
  // Clears an armed Ctrl+C once more than 2 s have passed (or the clock went back).
  void expire_quit(Clock::time_point now = Clock::now());
  // Scrolls the transcript by `delta` lines, saturating at 0 and at the largest value.
  void scroll_by(std::int64_t delta);

  // ---- messages ----
  void push_line(std::string text);
  void clear_transcript() { transcript.clear(); }
  void finish_permission(std::string text);
  void set_notice(std::string text) { notice = std::move(text); }
  void set_status(std::string text, StatusKind kind);
  void clear_status(StatusKind kind);

  // ---- picks ----
  std::optional<std::string> effective_agent() const;
  std::optional<std::string> effective_profile() const;
  std::optional<std::string> effective_workspace() const;
  bool context_editable() const;
  void apply_launch_context(const LaunchContext& context);

 private:
  const client::LauncherAgentPreferenceSummary* agent_preference() const;
};

}  // namespace qb::tui::app
