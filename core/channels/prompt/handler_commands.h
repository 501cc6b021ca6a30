#pragma once

// Slash commands typed in a chat: parsing, and acting on them for a route. Replies are system
// texts on the route.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/acp/connection.h"
#include "core/channels/output.h"
#include "core/channels/plugin_host.h"
#include "core/json/json.h"
#include "core/workspace/manager/manager.h"

namespace qb::channels::prompt::handler {

struct ChannelCommand {
  struct New {};
  struct Close {};
  struct Status {};
  struct Help {};
  struct Pair {
    std::string code;
  };
  struct Pickup {
    std::string code;
  };
  enum class TargetKind : std::uint8_t { Workspace, Agent, Profile, Session };
  // A list (no id) or a switch (an id).
  struct Target {
    TargetKind kind = TargetKind::Workspace;
    std::optional<std::string> id;
  };
  // A command passed on to the agent, with its leading "/".
  struct AgentCommand {
    std::string text;
  };
  struct LegacySwitchWorkspace {
    std::string selector;
  };
  struct LegacySwitchHost {
    std::string agent;
    std::optional<std::string> profile;
  };
  struct Unknown {
    std::string text;
  };

  std::variant<New, Close, Status, Help, Pair, Pickup, Target, AgentCommand, LegacySwitchWorkspace,
               LegacySwitchHost, Unknown>
      kind;
};

// The command in the text of a prompt's first text block, or none when it is no command.
std::optional<ChannelCommand> parse_command(std::string_view text);

// True for "/stop" and "/cancel" after white space is collapsed and the command prefixes
// ("/qb", "/quillbay", "qb", "quillbay") are taken off.
bool is_cancel_command(std::string_view text);

// Acts on the command for the route; the answer is an ACP PromptResponse or an ACP error.
boost::asio::awaitable<std::expected<json::Json, acp::AcpError>> handle_command(
    ChannelCommand command, std::shared_ptr<workspace::manager::WorkspaceManager> manager,
    PluginHost output, RouteTarget route);

}  // namespace qb::channels::prompt::handler
