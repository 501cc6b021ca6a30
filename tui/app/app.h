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

namespace qb::tui::app {

enum class TranscriptKind : std::uint8_t { Notice = 0, User = 1, Agent = 2, Tool = 3 };

struct TranscriptEntry {
  std::string text;
  std::optional<std::string> id{};  // the tool-call id of a Tool entry
  TranscriptKind kind = TranscriptKind::Notice;
  bool operator==(const TranscriptEntry&) const = default;
};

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

class App {
 public:
  App();

  ChatState chat{};
  RuntimeLists runtime{};
  CatalogSnapshot catalog{};
  std::vector<TranscriptEntry> transcript{};
  std::optional<std::string> selected_agent{};
  std::optional<std::string> selected_profile{};
  std::optional<std::string> selected_workspace{};
  std::optional<std::string> session_id{};
  bool new_session_next = false;
  bool chat_started = false;
  std::optional<std::string> pending_resume{};
  bool connected = false;
  bool unreachable = false;
  std::optional<std::string> activity{};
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
  void handle_socket_event(client::ChatSocketEvent event);
  // "reconnect" typed while the chat gave up: wakes the socket tasks.
  void reconnect();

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
