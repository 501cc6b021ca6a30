#pragma once

// launch-session-archive.json: the user's archive marks on agent sessions. A mark is added per
// (agent, workspace, session) but read and removed per (agent, session): once any workspace
// holds a mark, the session counts as archived for its agent everywhere.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_set>
#include <vector>

#include "core/json/record.h"
#include "core/util/mutex.h"

namespace qb::launch_sessions {

struct ArchivedSession {
  std::string agent_id;    // as the caller gave it
  std::string workspace;   // normalize_workspace text
  std::string session_id;  // as the caller gave it
  std::uint64_t archived_at = 0;
  bool operator==(const ArchivedSession&) const = default;
};

struct ArchiveStore {
  std::vector<ArchivedSession> sessions;  // oldest first
};

// Serialises archiving, unarchiving and the load of archived_session_ids within the process;
// independent of OBSERVED_STORE_LOCK. Writers also lock "launch-session-archive.json.lock".
extern util::Mutex ARCHIVE_STORE_LOCK;

// The data directory's launch-session-archive.json.
std::filesystem::path archive_store_path();

// Replaces any mark of the same agent, workspace and session by a new one at the end of the
// list. Errors are those of save_archive, "failed to lock archive store: ..." and "failed to
// read archive store: ..." (the file exists but cannot be read; it is left as it is).
std::expected<void, std::string> add_archived_session(std::string_view agent_id,
                                                      const std::filesystem::path& workspace,
                                                      std::string_view session_id);

// Removes every mark of the agent's session, in any workspace (`workspace` is not used), and
// rewrites the file even when nothing was removed.
std::expected<void, std::string> remove_archived_session(std::string_view agent_id,
                                                         const std::filesystem::path& workspace,
                                                         std::string_view session_id);

// The session ids marked for exactly this agent id.
std::unordered_set<std::string> archived_session_ids(std::string_view agent_id);

// The marks in file order; empty when the file is missing or unusable. Does not lock.
std::vector<ArchivedSession> load_archive() REQUIRES(ARCHIVE_STORE_LOCK);

// Writes the whole list atomically. Errors: "failed to create archive store dir: ...",
// "failed to serialize archive store: ...", "failed to write archive store: ...".
std::expected<void, std::string> save_archive(const std::vector<ArchivedSession>& sessions)
    REQUIRES(ARCHIVE_STORE_LOCK);

}  // namespace qb::launch_sessions

namespace qb::json {

template <>
struct Describe<launch_sessions::ArchivedSession> {
  using R = launch_sessions::ArchivedSession;
  static constexpr std::string_view name = "ArchivedSession";
  static constexpr auto fields = std::tuple{
      field("agent_id", &R::agent_id),
      field("workspace", &R::workspace),
      field("session_id", &R::session_id),
      field("archived_at", &R::archived_at),
  };
};

template <>
struct Describe<launch_sessions::ArchiveStore> {
  using R = launch_sessions::ArchiveStore;
  static constexpr std::string_view name = "ArchiveStore";
  static constexpr auto fields = std::tuple{
      default_field("sessions", &R::sessions),
  };
};

}  // namespace qb::json
