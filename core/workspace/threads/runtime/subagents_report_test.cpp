/*
 * Pins the retry prompt as one complete text and then checks it with awkward input. The helper
 * gives its agent an error status, so each expected "completed" also shows that the shape ignores
 * the agent's state. The second test covers escaping, an empty reason and the one member that
 * differs between two agents of a turn.
 */
#include "core/workspace/threads/runtime/subagents_report.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace qb::workspace::threads::runtime::subagents {
namespace {

// The name, branch and worktree are short fillers, since the report shape reads just the two ids.
ThreadAgent agent(std::string id, std::string turn_id) {
  auto a = ThreadAgent::create(ThreadAgentId(std::move(id)), std::move(turn_id), "n", "codex",
                               std::nullopt, "b", "w", std::nullopt);
  a.status = ThreadAgentStatus::Error;  // the shape always says "completed"
  return a;
}

TEST(SubagentReport, RetryPromptGolden) {
  const std::string expected =
      "Your previous response could not be accepted as a Quillbay subagent report.\n"
      "Reason: missing envelope\n"
      "\n"
      "Do not continue task work. Emit exactly one final `qb-agent-protocol` report envelope "
      "now. Do not put any prose before or after the envelope.\n"
      "The JSON inside the final report must match this report shape:\n"
      "<qb-agent-protocol>\n"
      "{\n"
      "  \"protocol\": \"qb-agent-protocol\",\n"
      "  \"kind\": \"report\",\n"
      "  \"turn_id\": \"mat_1\",\n"
      "  \"from_agent_id\": \"ta_1\",\n"
      "  \"status\": \"completed\",\n"
      "  \"summary\": \"One or two sentences describing the outcome.\",\n"
      "  \"files_changed\": [\n"
      "    \"relative/path.rs\"\n"
      "  ],\n"
      "  \"tests\": [\n"
      "    \"cargo test --manifest-path path/Cargo.toml\"\n"
      "  ],\n"
      "  \"notes\": [\n"
      "    \"Important caveats, blockers, or follow-up needed.\"\n"
      "  ]\n"
      "}\n"
      "</qb-agent-protocol>";
  // White space (Unicode rules) around the reason is dropped.
  EXPECT_EQ(report_retry_prompt(agent("ta_1", "mat_1"), " \n\xC2\xA0missing envelope\r\n "),
            expected);
}

TEST(SubagentReport, EscapedIdsAndEmptyReasonKeepTheLineCount) {
  const auto a = agent("ta\"\\\n1", "turn\n\"x\"");
  const std::string prompt = report_retry_prompt(a, "   ");
  // The text before the JSON has 6 line breaks, the 17 JSON lines have 16 between them, and one
  // more precedes the closing tag: 6 + 16 + 1 = 23. A raw line break from either id would raise
  // the count.
  EXPECT_EQ(std::count(prompt.begin(), prompt.end(), '\n'), 23);  // 24 lines
  EXPECT_NE(prompt.find("Reason: \n\nDo not"), std::string::npos);
  EXPECT_NE(prompt.find("\"from_agent_id\": \"ta\\\"\\\\\\n1\""), std::string::npos);
  EXPECT_NE(prompt.find("\"turn_id\": \"turn\\n\\\"x\\\"\""), std::string::npos);
  // Two agents of one turn differ only in the sender.
  const auto other = agent("ta_2", "turn\n\"x\"");
  auto shape = report_shape(a);
  // Replacing the sender in place keeps the member's position, so the compact texts can be
  // compared directly.
  shape["from_agent_id"] = "ta_2";
  EXPECT_EQ(json::to_compact(shape), json::to_compact(report_shape(other)));
  EXPECT_EQ(report_retry_prompt(a, "r"), report_retry_prompt(a, "r"));
}

}  // namespace
}  // namespace qb::workspace::threads::runtime::subagents
