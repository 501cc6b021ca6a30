/*
 * Pins the exact wording and member order of what a subagent is sent. The session request is
 * compared as a whole in compact JSON, while the task prompt is compared at its start and its end.
 * Each test builds its agent through one helper and varies just the name, so a difference in the
 * output comes from the name or from the prompt code.
 */
#include "core/workspace/threads/runtime/subagents_prompt.h"

#include <gtest/gtest.h>

#include "core/json/parse.h"

namespace qb::workspace::threads::runtime::subagents {
namespace {

ThreadAgent agent_named(std::string name) {
  // The worktree holds a space and a ".." on purpose: code that normalised or quoted the path
  // would change the expected JSON.
  return ThreadAgent::create(ThreadAgentId("ta_1"), "turn_9", std::move(name), "codex",
                             std::nullopt, "qb/turn_9/ta_1", "/repo/.qb-worktrees/a b/../x",
                             std::string("task"));
}

TEST(SubagentPrompt, SessionRequestGolden) {
  // Compact JSON shows the members in the order they were inserted, so moving an assignment in
  // subagent_prompt breaks this comparison even when the values stay the same.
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
  // Quotes, braces, angle brackets and a line break are the characters that a format string, a tag
  // filter or early escaping would alter.
  const std::string name = "a \"b\" {c} <d>\nline";
  const json::Json request = subagent_prompt(agent_named(name));
  // get_ref yields the stored string itself, so the checks see the value before any JSON escaping,
  // with a real line break in it.
  const auto& prompt = request["_meta"]["systemPrompt"].get_ref<const std::string&>();
  EXPECT_TRUE(prompt.starts_with("You are a Quillbay subagent named " + name + ". Work only"));
  EXPECT_EQ(request["_meta"]["quillbay"]["system_prompt"], prompt);
  EXPECT_EQ(request["_meta"]["quillbay"]["subagent_name"], name);
  // Only the writer escapes it.
  EXPECT_NE(json::to_compact(request).find("named a \\\"b\\\" {c} <d>\\nline. Work"),
            std::string::npos);
}

TEST(SubagentPrompt, TaskPromptEndsWithTheReportShapeAndTheAssignment) {
  const json::Json assignment =
      json::parse(R"({"protocol":"qb-agent-protocol","kind":"assignment","turn_id":"turn_9",)"
                  R"("to_agent_id":"ta_1","task":"Fix ünïcode"})")
          .value();
  const std::string prompt = task_prompt(agent_named("reviewer"), assignment);
  const std::string head =
      "You are a Quillbay subagent named reviewer.\n"
      "Work only inside your current git worktree. Do not merge branches or clean up worktrees.\n"
      "Complete the assignment independently. You may stream progress and tool output normally.\n"
      "When the assignment is complete, end your final assistant content with exactly one "
      "`qb-agent-protocol` report envelope. Do not put any prose after that envelope.\n"
      "The JSON inside the final report must match this report shape:\n<qb-agent-protocol>\n{\n"
      "  \"protocol\": \"qb-agent-protocol\",\n  \"kind\": \"report\",\n";
  // The head stops after the "kind" member of the sample report; the members after it are left to
  // the tests of the report shape.
  EXPECT_TRUE(prompt.starts_with(head)) << prompt;
  const std::string tail =
      "\n</qb-agent-protocol>\n\n<qb-agent-protocol>\n{\n  \"protocol\": \"qb-agent-protocol\",\n"
      "  \"kind\": \"assignment\",\n  \"turn_id\": \"turn_9\",\n  \"to_agent_id\": \"ta_1\",\n"
      "  \"task\": \"Fix ünïcode\"\n}\n</qb-agent-protocol>";
  // The tail begins at the tag that closes the sample report, which proves that the assignment
  // comes second and that nothing follows its closing tag.
  EXPECT_TRUE(prompt.ends_with(tail)) << prompt;
}

}  // namespace
}  // namespace qb::workspace::threads::runtime::subagents
