#pragma once

// One earlier session of an agent CLI as the listings give it, and the record that tells a chat
// client which agent session a conversation is on.

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>

#include "core/json/json.h"
#include "core/json/record.h"

namespace qb::launch_sessions {

struct LaunchSessionEntry {
  std::string agent_id;
  std::string session_id;  // key of de-duplication and of the archive marks
  std::string title;
  std::string workspace;  // key of the per-workspace limit
  std::string source;     // the agent id, or "quillbay-<source>" for an observed launch
  std::optional<std::string> profile_id;
  std::uint64_t updated_at = 0;  // seconds since the Unix epoch, 0 when unknown
  bool archived = false;
  bool operator==(const LaunchSessionEntry&) const = default;
};

enum class ChannelSessionStart { New, Resumed };

// {"id","name","version"?,"profileId"?}: the version is left out when empty, the profile when
// there is none.
struct ChannelSessionAgent {
  std::string id;
  std::string name;
  std::string version;
  std::optional<std::string> profile_id;
  bool operator==(const ChannelSessionAgent&) const = default;
};

struct ChannelSessionInfo {
  std::string workspace_id;
  std::string workspace_path;
  std::string thread_id;
  ChannelSessionAgent agent;
  std::string session_id;
  ChannelSessionStart start = ChannelSessionStart::New;
  std::optional<std::uint64_t> updated_at;

  // {"workspaceId","workspacePath","threadId","agent":{"id","name","version"?,"profileId"?},
  //  "sessionId","start":"new"|"resumed","updatedAt"?} in this order.
  json::Json to_json() const;
  // The compact form of to_json, without white space, appended to `out`.
  void write_json(std::string& out) const;
};

}  // namespace qb::launch_sessions

template <>
struct qb::json::Describe<qb::launch_sessions::ChannelSessionAgent> {
  using T = qb::launch_sessions::ChannelSessionAgent;
  static constexpr std::string_view name = "ChannelSessionAgent";
  static constexpr auto fields = std::tuple{
      field("id", &T::id),
      field("name", &T::name),
      default_field("version", &T::version, WriteWhen::NotEmpty),
      optional_field("profileId", &T::profile_id),
  };
};
