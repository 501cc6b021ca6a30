/*
 * Builds the texts and the JSON that tell a subagent who it is and how to work. The session
 * request carries the standing rules and the agent's ids; the task prompt states the rules again
 * in its own words and adds the report shape and the assignment. Everything is computed from the
 * arguments, with no state kept between calls.
 */
#include "core/workspace/threads/runtime/subagents_prompt.h"

#include "core/workspace/threads/runtime/subagents_report.h"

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
  // Built once and stored twice, under "systemPrompt" and as "system_prompt" in the program's own
  // block, so the two texts cannot differ.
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

std::string task_prompt(const ThreadAgent& agent, const json::Json& assignment) {
  std::string prompt = "You are a Quillbay subagent named " + agent.name + ".\n";
  prompt +=
      "Work only inside your current git worktree. Do not merge branches or clean up worktrees.\n"
      "Complete the assignment independently. You may stream progress and tool output normally.\n"
      "When the assignment is complete, end your final assistant content with exactly one "
      "`qb-agent-protocol` report envelope. Do not put any prose after that envelope.\n"
      "The JSON inside the final report must match this report shape:\n<qb-agent-protocol>\n";
  // The shape is already filled with this agent's turn id and agent id, so a subagent that copies
  // them reports under the right sender.
  prompt += json::to_pretty(report_shape(agent));
  prompt += "\n</qb-agent-protocol>\n\n<qb-agent-protocol>\n";
  // The assignment gets a tag pair of its own, so the text holds two protocol blocks: the sample
  // report, then the work itself.
  prompt += json::to_pretty(assignment);
  prompt += "\n</qb-agent-protocol>";
  return prompt;
}

}  // namespace qb::workspace::threads::runtime::subagents
