#include "core/workspace/threads/runtime/subagents_prompt.h"

#include <gtest/gtest.h>

namespace qb::workspace::threads::runtime::subagents {
namespace {

ThreadAgent agent_named(std::string name) {
  return ThreadAgent::create(ThreadAgentId("ta_1"), "turn_9", std::move(name), "codex",
                             std::nullopt, "qb/turn_9/ta_1", "/repo/.qb-worktrees/a b/../x",
                             std::string("task"));
}

TEST(SubagentPrompt, SessionRequestGolden) {
  const json::Json request = subagent_prompt(agent_named("reviewer"));
  const std::string prompt =
      "You are a Quillbay subagent named reviewer. Work only inside your assigned git worktree. "
      "Treat host assignments wrapped in <qb-agent-protocol> as control messages. You may stream "
      "ordinary progress messages for the web UI, but control/report data must be wrapped in "
      "<qb-agent-protocol>. Your completion report envelope must be the final content you emit, "
      "with no prose after it. Do not merge branches or clean up worktrees; the host reviews and "
      "merges results.";
  // The worktree path is taken as it is; mcpServers stays empty (the connection appends the
  // program's own entry when it sends the request).
  EXPECT_EQ(json::to_compact(request),
            "{\"cwd\":\"/repo/.qb-worktrees/a b/../x\",\"additionalDirectories\":[],"
            "\"mcpServers\":[],\"_meta\":{\"systemPrompt\":\"" +
                prompt + "\",\"quillbay\":{\"role\":\"subagent\",\"system_prompt\":\"" + prompt +
                "\",\"turn_id\":\"turn_9\",\"subagent_id\":\"ta_1\",\"subagent_name\":"
                "\"reviewer\"}}}");
}

TEST(SubagentPrompt, NameIsInsertedVerbatim) {
  const std::string name = "a \"b\" {c} <d>\nline";
  const json::Json request = subagent_prompt(agent_named(name));
  const auto& prompt = request["_meta"]["systemPrompt"].get_ref<const std::string&>();
  EXPECT_TRUE(prompt.starts_with("You are a Quillbay subagent named " + name + ". Work only"));
  EXPECT_EQ(request["_meta"]["quillbay"]["system_prompt"], prompt);
  EXPECT_EQ(request["_meta"]["quillbay"]["subagent_name"], name);
  // Only the writer escapes it.
  EXPECT_NE(json::to_compact(request).find("named a \\\"b\\\" {c} <d>\\nline. Work"),
            std::string::npos);
}

}  // namespace
}  // namespace qb::workspace::threads::runtime::subagents
