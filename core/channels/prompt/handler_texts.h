#pragma once

// The reply texts of the slash commands, the profile check of a profile switch, and the small
// helpers the commands share. List texts mark the current item with "*" and the others with
// "-", separate columns by " · " (U+00B7), and end with a hint naming the switch command; lines
// are joined by "\n" and no text ends with one.

#include <cstddef>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/acp/connection.h"
#include "core/errors/error.h"
#include "core/launch_sessions/entry.h"
#include "core/workspace/store.h"
#include "core/workspace/threads/runtime/runtime.h"

namespace qb::channels::prompt::handler {

using workspace::threads::runtime::ThreadRuntimeStatus;

// The reply of "/help".
std::string help_text();

// "Status:", then the route's workspace, thread, agent, profile ("direct" when none) and stored
// session ("(not started)" when none).
std::string status_text(const ThreadRuntimeStatus& status);

// The agents of the "enabled_agents" setting in their order or, when it is empty, every agent of
// the catalog; each with its display name (its id when the catalog does not know it).
std::string agent_list_text(std::string_view current_agent_id);

// "direct" and every stored profile, marking those the status's agent cannot use.
std::string profile_list_text(const ThreadRuntimeStatus& status);

// The sessions of the route's workspace; an agent other than the status's own is named.
std::string session_list_text(const ThreadRuntimeStatus& status,
                              std::span<const launch_sessions::LaunchSessionEntry> sessions);

std::string workspace_list_text(std::span<const workspace::Workspace> workspaces,
                                std::string_view current_workspace_id);

// Why the profile selection cannot serve the agent, or none when it can ("direct" and its
// spellings always can).
std::optional<std::string> check_profile_for_agent(std::string_view selection,
                                                   std::string_view agent_id);

// In order, at most `limit` sessions whose id is not in `excluded`.
std::vector<launch_sessions::LaunchSessionEntry> dedupe_sessions(
    std::vector<launch_sessions::LaunchSessionEntry> sessions,
    const std::set<std::string>& excluded, std::size_t limit);

// An internal error (-32603) whose message is the error's text followed by its causes.
template <errors::Error E>
acp::AcpError error_text(const E& error) {
  return acp::AcpError::internal(std::string(error.chained()));
}
inline acp::AcpError error_text(std::string_view message) {
  return acp::AcpError::internal(std::string(message));
}

}  // namespace qb::channels::prompt::handler
