#pragma once

// Listing an agent's earlier sessions in a workspace: the agent's own session store (through
// the reader registered for the agent), the launches observed in launch-sessions.json and the
// archive marks, ordered newest first, de-duplicated by session id and limited.
//
// The listings never fail and never write: a source that cannot be read adds nothing.
// Agent ids choose a reader by exact text; only the merge with observed launches resolves
// aliases through the agent catalog.

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/launch_sessions/entry.h"

namespace qb::launch_sessions {

// No limit.
inline constexpr std::size_t kNoLimit = std::numeric_limits<std::size_t>::max();

// The reader of one agent's own session store. Each returns, never failing, entries whose
// agent_id and source are the agent id, without profile and (unless the agent's store says so)
// not archived. Both run on blocking workers.
struct SessionReader {
  // The sessions of one workspace.
  std::function<std::vector<LaunchSessionEntry>(const std::filesystem::path& workspace,
                                                bool include_archived)>
      sessions_for_workspace;
  // Optional: the sessions of several workspaces in one pass, for readers that read one shared
  // store (the asynchronous listing prefers it); when empty, sessions_for_workspace runs per
  // workspace.
  std::function<std::vector<LaunchSessionEntry>(std::span<const std::filesystem::path> workspaces,
                                                bool include_archived)>
      sessions_for_workspaces;
};

// Registers (or replaces) the reader of the agent id; the registry starts with the built-in
// readers (readers.h). Agents without a reader have no sessions of their own, only observed
// launches.
void register_session_reader(std::string agent_id, SessionReader reader);
// Drops a registered reader: the agent gets its built-in reader back, or none.
void unregister_session_reader(std::string_view agent_id);

// The entries of the agent's own store for one workspace; empty without a reader. Blocking.
std::vector<LaunchSessionEntry> discover_sessions(std::string_view agent,
                                                  const std::filesystem::path& workspace,
                                                  bool include_archived);

// The entries of the agent's own store for all workspaces, read on a blocking worker; empty when
// the worker ends without a result.
boost::asio::awaitable<std::vector<LaunchSessionEntry>> discover_sessions_for_workspaces(
    std::string agent, std::vector<std::filesystem::path> workspaces, bool include_archived);

// Fills absent profile ids from observed launches of the agent in these workspaces.
void observed_for(std::string_view agent, std::span<const std::filesystem::path> workspaces,
                  std::vector<LaunchSessionEntry>& entries);

// Archive marks (and removal of archived entries unless include_archived), newest first (stable),
// first occurrence of each session id, at most `limit` entries per workspace text.
std::vector<LaunchSessionEntry> apply_archive(std::string_view agent,
                                              std::vector<LaunchSessionEntry> entries,
                                              std::size_t limit, bool include_archived);

// discover_sessions_for_workspaces, observed_for, apply_archive.
boost::asio::awaitable<std::vector<LaunchSessionEntry>> list_sessions_for_workspaces(
    std::string agent, std::vector<std::filesystem::path> workspaces, std::size_t limit,
    bool include_archived);

// list_sessions_for_workspaces with one workspace.
boost::asio::awaitable<std::vector<LaunchSessionEntry>> list_sessions(
    std::string agent, std::filesystem::path workspace, std::size_t limit, bool include_archived);

// Blocking listing that also shows sessions known only from observed launches; `limit` applies
// to the whole list.
std::vector<LaunchSessionEntry> list_agent_sessions(std::string_view agent,
                                                    const std::filesystem::path& workspace,
                                                    std::size_t limit, bool include_archived);

// The newest entry that is not archived. Blocking.
std::optional<LaunchSessionEntry> list_for_preview(std::string_view agent,
                                                   const std::filesystem::path& workspace);

// Whether the unlimited listing with archived entries holds the session id.
boost::asio::awaitable<bool> list_for_route(std::string agent, std::filesystem::path workspace,
                                            std::string session_id);

// add_archived_session / remove_archived_session.
std::expected<void, std::string> archive_session(std::string_view agent,
                                                 const std::filesystem::path& workspace,
                                                 std::string_view session_id);
std::expected<void, std::string> unarchive_session(std::string_view agent,
                                                   const std::filesystem::path& workspace,
                                                   std::string_view session_id);

}  // namespace qb::launch_sessions
