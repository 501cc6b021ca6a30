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
  struct New {
    bool operator==(const New&) const = default;
  };
  struct Close {
    bool operator==(const Close&) const = default;
  };
  struct Status {
    bool operator==(const Status&) const = default;
  };
  struct Help {
    bool operator==(const Help&) const = default;
  };
  struct Pair {
    std::string code;
    bool operator==(const Pair&) const = default;
  };
  struct Pickup {
    std::string code;
    bool operator==(const Pickup&) const = default;
  };
  enum class TargetKind : std::uint8_t { Workspace, Agent, Profile, Session };
  // A list (no id) or a switch (an id).
  struct Target {
    TargetKind kind = TargetKind::Workspace;
    std::optional<std::string> id;
    bool operator==(const Target&) const = default;
  };
  // A command passed on to the agent, with its leading "/".
  struct AgentCommand {
    std::string text;
    bool operator==(const AgentCommand&) const = default;
  };
  struct LegacySwitchWorkspace {
    std::string selector;
    bool operator==(const LegacySwitchWorkspace&) const = default;
  };
  struct LegacySwitchHost {
    std::string agent;
    std::optional<std::string> profile;
    bool operator==(const LegacySwitchHost&) const = default;
  };
  struct Unknown {
    std::string text;
    bool operator==(const Unknown&) const = default;
  };

  std::variant<New, Close, Status, Help, Pair, Pickup, Target, AgentCommand, LegacySwitchWorkspace,
               LegacySwitchHost, Unknown>
      kind;

  bool operator==(const ChannelCommand&) const = default;
};

// Every run of white space made one space, both ends trimmed.
std::string normalize_command_text(std::string_view text);

// On a normalised text: "/qb", "/quillbay", "qb" or "quillbay" alone becomes "/help"; one of them
// (tried in that order) followed by a space becomes the trimmed rest with a leading "/"; any
// other text stays. Case-sensitive.
std::string strip_command_prefix(std::string_view text);

// The agent and optional profile of "/switch [host] <agent> [<profile>]": the first word is the
// agent and a second word the profile; a lone first word may join them as "<agent>+<profile>"
// (an empty profile is none). None when no agent is left.
struct HostSwitch {
  std::string agent;
  std::optional<std::string> profile;

  friend bool operator==(const HostSwitch&, const HostSwitch&) = default;
};
std::optional<HostSwitch> parse_host_switch(std::string_view text);

// The trimmed text with "/" put in front unless it starts with one.
std::string normalize_agent_command(std::string_view text);

// The command in the text of a prompt's first text block, or none when it is no command.
std::optional<ChannelCommand> parse_command(std::string_view text);

// Whether the command moves the route to another session: a pickup, and a switch of workspace or
// session. Lists and agent or profile switches do not.
bool command_changes_session(const ChannelCommand& command);

// True for "/stop" and "/cancel" after white space is collapsed and the command prefixes
// ("/qb", "/quillbay", "qb", "quillbay") are taken off.
bool is_cancel_command(std::string_view text);

// Acts on the command for the route; the answer is an ACP PromptResponse or an ACP error.
boost::asio::awaitable<std::expected<json::Json, acp::AcpError>> handle_command(
    ChannelCommand command, std::shared_ptr<workspace::manager::WorkspaceManager> manager,
    PluginHost output, RouteTarget route);

}  // namespace qb::channels::prompt::handler
