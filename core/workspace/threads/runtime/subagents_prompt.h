#pragma once
// The "session/new" parameters of a subagent of a multi-agent turn: its worktree as the working
// directory and, under "_meta", its system prompt and who it is within the turn.

#include <string>

#include "core/json/json.h"
#include "core/workspace/threads/thread_agent.h"

namespace qb::workspace::threads::runtime::subagents {

// The one-line system prompt of the subagent named `name` (inserted verbatim).
std::string system_prompt(const std::string& name);

// {"cwd", "additionalDirectories": [], "mcpServers": [], "_meta": {"systemPrompt", "quillbay":
// {"role", "system_prompt", "turn_id", "subagent_id", "subagent_name"}}}. The program's own MCP
// server entry is added by the connection when it sends the request.
json::Json subagent_prompt(const ThreadAgent& agent);

// The prompt that hands `assignment` (a host's assignment object) to the subagent: who it is, how
// it works, the report it must end with (its report shape) and the assignment, each object as
// indented JSON inside the protocol tags.
std::string task_prompt(const ThreadAgent& agent, const json::Json& assignment);

}  // namespace qb::workspace::threads::runtime::subagents
