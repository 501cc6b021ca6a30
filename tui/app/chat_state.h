#pragma once

// What the daemon has told the dashboard over the chat socket about the chat channel, its
// agents and the current session. Events are folded in one at a time; JSON payloads are kept as
// they arrived for the app to read.

#include <optional>
#include <string>
#include <vector>

#include "core/json/json.h"
#include "tui/client/records.h"

namespace qb::tui::app {

struct ReadyAgent {
  std::string agent;
  std::string version;
  bool operator==(const ReadyAgent&) const = default;
};
struct CommandMenuState {
  json::Json system_commands;
  json::Json agent_commands;
  bool operator==(const CommandMenuState&) const = default;
};
struct MultiAgentTurnState {
  json::Json turn;
  std::vector<json::Json> agents;
  bool operator==(const MultiAgentTurnState&) const = default;
};
struct PendingPermission {
  std::string request_id;
  json::Json request;
  bool operator==(const PendingPermission&) const = default;
};

struct ChatState {
  // Channel fields: survive a change of session.
  std::vector<client::AgentInfo> agents{};
  std::optional<std::string> channel_id{};
  std::optional<std::string> default_agent{};
  std::optional<ReadyAgent> ready_agent{};
  // Session fields.
  std::optional<std::string> session_id{};
  std::optional<json::Json> session_mode{};
  std::optional<CommandMenuState> command_menu{};
  std::optional<MultiAgentTurnState> multi_agent_turn{};
  std::optional<std::string> pending_request_id{};  // set and cleared with pending_permission
  std::optional<PendingPermission> pending_permission{};
  std::optional<std::string> last_error{};
  bool turn_active = false;
  std::vector<std::string> system_texts{};

  bool operator==(const ChatState&) const = default;

  void apply_event(client::ChatEvent event);

  void clear_pending_permission() {
    pending_request_id.reset();
    pending_permission.reset();
  }
  // A resumed session: every session field emptied, the channel fields kept.
  void reset_session();
};

}  // namespace qb::tui::app
