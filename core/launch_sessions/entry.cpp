#include "core/launch_sessions/entry.h"

namespace qb::launch_sessions {

json::Json ChannelSessionInfo::to_json() const {
  json::Json agent_obj = json::Json::object();
  agent_obj["id"] = agent.id;
  agent_obj["name"] = agent.name;
  if (!agent.version.empty()) agent_obj["version"] = agent.version;
  if (agent.profile_id) agent_obj["profileId"] = *agent.profile_id;
  json::Json obj = json::Json::object();
  obj["workspaceId"] = workspace_id;
  obj["workspacePath"] = workspace_path;
  obj["threadId"] = thread_id;
  obj["agent"] = std::move(agent_obj);
  obj["sessionId"] = session_id;
  obj["start"] = start == ChannelSessionStart::New ? "new" : "resumed";
  if (updated_at) obj["updatedAt"] = *updated_at;
  return obj;
}

void ChannelSessionInfo::write_json(std::string& out) const {
  out += json::to_compact(to_json());
}

}  // namespace qb::launch_sessions
