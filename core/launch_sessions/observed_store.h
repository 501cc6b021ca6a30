#pragma once

// launch-sessions.json: which agent session each launch of an agent turned out to be, as the
// agent reported it back. One record per launch id; records are only added or updated.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "core/json/record.h"
#include "core/util/mutex.h"

namespace qb::launch_sessions {

struct ObservedLaunchSession {
  std::string launch_id;                  // the record's key, compared exactly
  std::string agent_id;                   // catalog id when the catalog knows the agent
  std::optional<std::string> profile_id;  // normalised; absent when the launch had none
  std::string session_id;                 // trimmed
  std::string workspace;                  // normalize_workspace text, "" when none
  std::string source;                     // how the session id was learned ("mcp", ...)
  std::uint64_t created_at = 0;
  std::uint64_t updated_at = 0;
  bool operator==(const ObservedLaunchSession&) const = default;
};

struct ObservedLaunchSessionStore {
  std::vector<ObservedLaunchSession> sessions;
};

// Serialises every read and write of launch-sessions.json within the process. Writers also
// lock "launch-sessions.json.lock" so writers in other processes wait for each other.
extern util::Mutex OBSERVED_STORE_LOCK;

// The data directory's launch-sessions.json.
std::filesystem::path observed_store_path();

// The text under which a workspace is stored and compared: the path as lossy UTF-8, trimmed of
// white space, without trailing "/" or "\" but never shorter than one character.
std::string normalize_workspace(const std::filesystem::path& workspace);

// Adds the record of `launch_id` or updates it. Nothing is written (and success returned) when
// the launch id or the session id is absent or blank. An existing profile or workspace is kept
// when the report has none. Errors: "failed to create launch session store dir: ...",
// "failed to lock launch session store: ...", "failed to read launch session store: ...",
// "failed to serialize launch session store: ...", "failed to write launch session store: ...".
std::expected<void, std::string> record_observed_session(
    std::optional<std::string_view> launch_id, std::string_view agent_id,
    std::optional<std::string_view> profile_id,
    const std::optional<std::filesystem::path>& workspace, std::string_view session_id,
    std::string_view source);

// The records in file order; empty when the file is missing or unusable. Does not lock: callers
// hold OBSERVED_STORE_LOCK around it.
std::vector<ObservedLaunchSession> load_observed_sessions() REQUIRES(OBSERVED_STORE_LOCK);

}  // namespace qb::launch_sessions

namespace qb::json {

template <>
struct Describe<launch_sessions::ObservedLaunchSession> {
  using R = launch_sessions::ObservedLaunchSession;
  static constexpr std::string_view name = "ObservedLaunchSession";
  static constexpr auto fields = std::tuple{
      field("launchId", &R::launch_id),
      field("agentId", &R::agent_id),
      optional_field("profileId", &R::profile_id),
      field("sessionId", &R::session_id),
      field("workspace", &R::workspace),
      field("source", &R::source),
      field("createdAt", &R::created_at),
      field("updatedAt", &R::updated_at),
  };
};

template <>
struct Describe<launch_sessions::ObservedLaunchSessionStore> {
  using R = launch_sessions::ObservedLaunchSessionStore;
  static constexpr std::string_view name = "ObservedLaunchSessionStore";
  static constexpr auto fields = std::tuple{
      default_field("sessions", &R::sessions),
  };
};

}  // namespace qb::json
