/*
 * Builds the JSON object of a channel session and appends its compact text to a caller's string.
 */
#include "core/launch_sessions/entry.h"

namespace qb::launch_sessions {

json::Json ChannelSessionInfo::to_json() const {
  json::Json obj = json::Json::object();
  obj["workspaceId"] = workspace_id;
  obj["workspacePath"] = workspace_path;
  obj["threadId"] = thread_id;
  // The Describe record of the agent type decides which of its members are written.
  obj["agent"] = json::to_json(agent);
  obj["sessionId"] = session_id;
  obj["start"] = start == ChannelSessionStart::New ? "new" : "resumed";
  // An unknown time leaves the key out.
  if (updated_at) obj["updatedAt"] = *updated_at;
  return obj;
}

void ChannelSessionInfo::write_json(std::string& out) const {
  out += json::to_compact(to_json());
}

}  // namespace qb::launch_sessions
