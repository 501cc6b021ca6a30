/*
 * Checks how tool arguments become records, how mode names are parsed and how the first prompt is
 * worded. The two record tests are table driven: each row is JSON text that goes through `parse`
 * and then the reader, and an empty `error` means the read must succeed. Error texts are compared
 * in full, so new wording in a reader needs the same change here. The mode and prompt tests call
 * their functions directly.
 */
#include "server/mcp/subagents.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/json/parse.h"

namespace qb::server::mcp::subagents {
namespace {

// value() throws when a row's own JSON is malformed, so a typo in a table fails the test before
// the reader is reached.
Json parse(const std::string& text) {
  return json::parse(text).value();
}

TEST(SubagentArgs, InitializeRecordReading) {
  struct Case {
    std::string arguments;
    std::string error;  // empty: read
  };
  // The outer braces are left off so that a row can append its own `agents` and then close the
  // object.
  const std::string base = R"("thread_id":"t","cwd":"/w","mode":"parallel")";
  // `kind` and `profile` are accepted as other spellings of `agent_kind` and `profile_id`, and a
  // clash is reported under the longer name. A null still counts as given: `profile` beside a null
  // `profile_id` is a duplicate. The array form is positional: three elements are too few and six
  // too many, while four are enough because the last one may be left out.
  const std::vector<Case> cases = {
      {"{" + base + R"(,"agents":[]})", ""},
      {"{" + base + R"(,"agents":[{"name":"A","kind":"codex","profile":"p"}],"x":1})", ""},
      {"{" + base + R"(,"agents":[{"name":"A","agent_kind":"a","kind":"b"}]})",
       "duplicate field `agent_kind`"},
      {"{" + base + R"(,"agents":[{"name":"A","agent_kind":"a","profile":"p","profile_id":null}]})",
       "duplicate field `profile_id`"},
      {"{" + base + R"(,"agents":[{"name":"A","agent_type":"a"}]})", "missing field `agent_kind`"},
      {R"({"agents":[]})", "missing field `thread_id`"},
      {R"({"cwd":5})", "invalid type: integer `5`, expected a string"},
      {R"({"thread_id":"t","cwd":"/w","mode":1,"agents":[]})",
       "invalid type: integer `1`, expected a string"},
      {R"({"thread_id":"t","cwd":"/w","mode":"m","agents":{}})",
       "invalid type: map, expected a sequence"},
      {"null", "invalid type: null, expected struct InitializeSubagentsArgs"},
      {R"(["t","/w","parallel",[["A","codex"]]])", ""},
      {R"(["t","/w","parallel"])",
       "invalid length 3, expected struct InitializeSubagentsArgs with 5 elements"},
      {R"(["t","/w","parallel",[],null,6])", "invalid length 6, expected fewer elements in array"},
      {R"(["t","/w","parallel",[["A"]]])",
       "invalid length 1, expected struct InitializeSubagentSpec with 4 elements"},
  };
  for (const auto& c : cases) {
    auto read = read_initialize_args(parse(c.arguments));
    if (c.error.empty()) {
      EXPECT_TRUE(read) << c.arguments << ": " << (read ? "" : read.error());
    } else {
      // Has to stop the test on failure, because calling error() on a result that holds a value is
      // undefined.
      ASSERT_FALSE(read) << c.arguments;
      EXPECT_EQ(read.error(), c.error) << c.arguments;
    }
  }
  auto aliased = read_initialize_args(
      parse("{" + base +
            R"(,"agents":[{"name":" A ","kind":"codex","profile":"p"}],"branch_prefix":null})"));
  ASSERT_TRUE(aliased);
  EXPECT_EQ(aliased->agents.at(0).name, " A ");
  EXPECT_EQ(aliased->agents.at(0).agent_kind, "codex");
  EXPECT_EQ(aliased->agents.at(0).profile_id, "p");
  EXPECT_EQ(aliased->agents.at(0).task, std::nullopt);
  EXPECT_EQ(aliased->branch_prefix, std::nullopt);
}

TEST(SubagentArgs, WaitRecordReading) {
  struct Case {
    std::string arguments;
    std::optional<std::uint64_t> timeout;
    std::string error;
  };
  // 1500.0 is refused although it has no fraction, and -1 is reported as a bad value, not as a bad
  // type. An explicit null leaves the timeout unset.
  const std::vector<Case> cases = {
      {R"({"thread_id":"t","timeout_ms":1500})", 1500, ""},
      {R"({"thread_id":"t","timeout_ms":null,"turn_id":null})", std::nullopt, ""},
      {R"({"thread_id":"t","timeout_ms":1500.0})", std::nullopt,
       "invalid type: floating point `1500.0`, expected u64"},
      {R"({"thread_id":"t","timeout_ms":-1})", std::nullopt,
       "invalid value: integer `-1`, expected u64"},
      {R"({"thread_id":"t","timeout_ms":"1500"})", std::nullopt,
       "invalid type: string \"1500\", expected u64"},
      {"[]", std::nullopt,
       "invalid length 0, expected struct WaitForSubagentsArgs with 3 elements"},
      {"null", std::nullopt, "invalid type: null, expected struct WaitForSubagentsArgs"},
  };
  for (const auto& c : cases) {
    auto read = read_wait_args(parse(c.arguments));
    if (c.error.empty()) {
      ASSERT_TRUE(read) << c.arguments << ": " << read.error();
      EXPECT_EQ(read->timeout_ms, c.timeout);
    } else {
      ASSERT_FALSE(read) << c.arguments;
      EXPECT_EQ(read.error(), c.error) << c.arguments;
    }
  }
}

TEST(SubagentArgs, ModeIsTrimmedAndAsciiLowerCased) {
  EXPECT_EQ(parse_mode(" Parallel "), MultiAgentTurnMode::Parallel);
  EXPECT_EQ(parse_mode("Collaboration"), MultiAgentTurnMode::Collaboration);
  EXPECT_EQ(parse_mode(" FAST ").error(),
            "Unknown subagent mode `fast`. Valid modes: parallel, collaboration, brainstorming.");
}

TEST(SubagentPrompt, InitialAssignmentCarriesTheAgentsPlace) {
  auto agent =
      ThreadAgent::create(workspace::ThreadAgentId("7d9e1c2b-0000-4000-8000-000000000000"), "mat_1",
                          "Say \"hi\"", "codex", std::nullopt, "qb/b", "/wt/a", std::nullopt);
  const std::string prompt = initial_subagent_prompt(agent);
  // The prose carries the name as given, while the JSON block checked next needs its quotes
  // escaped.
  EXPECT_TRUE(prompt.starts_with("You are a Quillbay subagent named Say \"hi\".\n"));
  EXPECT_TRUE(prompt.ends_with(
      "{\n  \"protocol\": \"qb-agent-protocol\",\n  \"kind\": \"assignment\",\n  \"turn_id\": "
      "\"mat_1\",\n  \"to_agent_id\": \"7d9e1c2b-0000-4000-8000-000000000000\",\n  \"task\": "
      "\"\",\n  \"context\": {\n    \"name\": \"Say \\\"hi\\\"\",\n    \"branch\": \"qb/b\",\n   "
      " \"worktree\": \"/wt/a\"\n  }\n}\n</qb-agent-protocol>"));
  // One blank line separates a protocol block from the next, so the prompt holds at least two of
  // them.
  EXPECT_NE(prompt.find("</qb-agent-protocol>\n\n<qb-agent-protocol>\n"), std::string::npos);
}

}  // namespace
}  // namespace qb::server::mcp::subagents
