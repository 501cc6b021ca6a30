#include "core/workspace/threads/runtime/subagents_prompt.h"

namespace qb::workspace::threads::runtime::subagents {

std::string system_prompt(const std::string& name) {
  return "You are a Quillbay subagent named " + name +
         ". Work only inside your assigned git worktree. Treat host assignments wrapped in "
         "<qb-agent-protocol> as control messages. You may stream ordinary progress messages for "
         "the web UI, but control/report data must be wrapped in <qb-agent-protocol>. Your "
         "completion report envelope must be the final content you emit, with no prose after it. "
         "Do not merge branches or clean up worktrees; the host reviews and merges results.";
}

json::Json subagent_prompt(const ThreadAgent& agent) {
  const std::string prompt = system_prompt(agent.name);
  json::Json request = json::Json::object();
  request["cwd"] = agent.worktree;
  request["additionalDirectories"] = json::Json::array();
  request["mcpServers"] = json::Json::array();
  json::Json meta = json::Json::object();
  meta["systemPrompt"] = prompt;
  json::Json own = json::Json::object();
  own["role"] = "subagent";
  own["system_prompt"] = prompt;
  own["turn_id"] = agent.turn_id;
  own["subagent_id"] = agent.id.as_str();
  own["subagent_name"] = agent.name;
  meta["quillbay"] = std::move(own);
  request["_meta"] = std::move(meta);
  return request;
}

}  // namespace qb::workspace::threads::runtime::subagents
