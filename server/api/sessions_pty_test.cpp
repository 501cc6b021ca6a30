/*
 * Checks the terminal session code from its small helpers up to whole request bodies. The first
 * tests compare argument vectors, id texts and JSON records with exact values and start nothing.
 * The refusal fixture holds a real manager over a session map that the test can also see. Its
 * tests send bodies or plans that must fail, compare status and text, and then check that the map
 * is still empty.
 */
#include "server/api/sessions_pty.h"

#include <gtest/gtest.h>

#include "core/config/settings_test_support.h"
#include "core/pty/pty_test_support.h"
#include "core/rt/runtime.h"
#include "server/ws/domains_payloads.h"

namespace qb::server::api::sessions {
namespace {

using pty::PtyTool;

TEST(LaunchArgv, PathsStayWholeAndCatalogCommandsSplit) {
  const pty::testing::ShellEnv shell;
  struct Case {
    std::string command;
    std::vector<std::string> args;
    std::vector<std::string> want;
  };
  // The first case shows both rules at once: the command falls into four words, while the argument
  // "s 1" keeps its space. In the fourth, the tab separates words and the outer spaces vanish.
  const Case cases[] = {
      {"claude code --permission-mode acceptEdits",
       {"--resume", "s 1"},
       {"claude", "code", "--permission-mode", "acceptEdits", "--resume", "s 1"}},
      {"/opt/my tools/codex", {"$(x)"}, {"/opt/my tools/codex", "$(x)"}},
      {"C:\\Program Files\\qb-tui.exe", {}, {"C:\\Program Files\\qb-tui.exe"}},
      {"  qb\ttui ", {}, {"qb", "tui"}},
      // A command that is not plain words is read by the shell; the arguments still are not.
      {"run $HOME", {"$(x)"}, {"/bin/sh", "-c", "run $HOME '$(x)'"}},
  };
  for (const Case& c : cases) {
    LauncherPlanResponse plan;
    plan.command = c.command;
    plan.args = c.args;
    EXPECT_EQ(launch_argv(plan), c.want) << c.command;
  }
}

TEST(SessionIdText, FourFormsInEitherCase) {
  const std::string id = "0b1c2d3e-4f50-4a6b-8c7d-8e9fa0b1c2d3";
  // Whatever form goes in, the id is written back in lower case with hyphens, so one expected text
  // serves all five inputs.
  for (const std::string& text :
       {id, std::string("0B1C2D3E-4F50-4A6B-8C7D-8E9FA0B1C2D3"),
        std::string("0b1c2d3e4f504a6b8c7d8e9fa0b1c2d3"), "{" + id + "}", "urn:uuid:" + id}) {
    auto parsed = parse_session_id(text);
    ASSERT_TRUE(parsed.has_value()) << text;
    EXPECT_EQ(parsed->to_string(), id);
  }
  // Each text misses a form by one detail. The lone opening brace makes 37 characters, braces do
  // not combine with the URN prefix, the prefix is not accepted in capitals, and a trailing space
  // is not trimmed. With a single hyphen the text has 33 characters, which fits no form. The last
  // has the right length of 32 but ends in a letter that is not hexadecimal.
  for (const std::string& text :
       {std::string(""), std::string("not-a-uuid"), "{" + id, "urn:uuid:{" + id + "}",
        "URN:UUID:" + id, id + " ", std::string("0b1c2d3e-4f504a6b8c7d8e9fa0b1c2d3"),
        std::string("0b1c2d3e4f504a6b8c7d8e9fa0b1c2dz")}) {
    EXPECT_EQ(parse_session_id(text), std::nullopt) << text;
  }
}

TEST(SessionRecords, KeysInOrderWithNulls) {
  pty::SessionListEntry entry;
  entry.id = *pty::SessionId::parse("0b1c2d3e-4f50-4a6b-8c7d-8e9fa0b1c2d3");
  entry.info.tool = PtyTool::QwenCode;
  entry.info.created_at = 17;
  entry.info.tmux_session = "main";
  entry.status = pty::PtyRunState::exited(PtyTool::QwenCode, 3);
  // Comparing the whole compact text fixes the order of the keys as well as their values, and
  // shows that absent values are written as null.
  EXPECT_EQ(json::to_compact(ws::domains::session_list_item(entry)),
            R"({"session_id":"0b1c2d3e-4f50-4a6b-8c7d-8e9fa0b1c2d3","tool":"qwen-code",)"
            R"("status":{"type":"exited","tool":"qwen-code","exit_code":3},"created_at":17,)"
            R"("project_path":null,"profile_id":null,"profile_label":null,"launch_target":null,)"
            R"("tmux_session":"main"})");
  pty::PtySessionSummary summary;
  summary.session_id = "0b1c2d3e-4f50-4a6b-8c7d-8e9fa0b1c2d3";
  summary.tool = PtyTool::Generic;
  summary.project_path = "/w";
  // The answer for a new session has no status and no tmux_session, unlike the list item above.
  // The creation time was never set and appears as 0.
  EXPECT_EQ(json::to_compact(session_info(summary)),
            R"({"session_id":"0b1c2d3e-4f50-4a6b-8c7d-8e9fa0b1c2d3","tool":"generic",)"
            R"("created_at":0,"project_path":"/w","profile_id":null,"profile_label":null,)"
            R"("launch_target":null})");
}

// Every refusal comes before a terminal is opened: the manager stays empty.
class SessionRefusals : public config::testing::TempDataDirTest {
 protected:
  void TearDown() override {
    // The runtime stops first, so its work does not run on while the base class takes down what it
    // set up.
    runtime_.stop();
    TempDataDirTest::TearDown();
  }
  rt::Runtime runtime_;
  // The map is shared with the manager so that a test can count sessions from outside. It and the
  // runtime are declared before manager_, which is built from both.
  std::shared_ptr<pty::SessionMap> sessions_ = std::make_shared<pty::SessionMap>();
  pty::PtyManager manager_{sessions_, runtime_.executor()};
};

TEST_F(SessionRefusals, BodiesThatCannotStartASession) {
  struct Case {
    std::string body;
    ApiError want;
  };
  // One text serves the plain and the resume road, for either half of the pair missing.
  const std::string together = "profile_id and launch_target must be provided together";
  // Where a body breaks more than one rule, the expected text also fixes the order of the checks,
  // so moving a check in the code can fail a case even though the body is still refused.
  const Case cases[] = {
      {"{}", {400, "missing tool for direct session"}},
      {R"({"launch_target":"x"})", {400, together}},
      {R"({"profile_id":"p"})", {400, together}},
      // With both, the tool text wins.
      {R"({"profile_id":"p","launch_target":"t","tool":"generic","tmux_session":"m"})",
       {400, "profile sessions cannot also specify tool"}},
      {R"({"profile_id":"p","launch_target":"t","tmux_session":"m"})",
       {400, "profile sessions cannot attach tmux"}},
      {R"({"tool":"claude","tmux_session":"main"})",
       {400, "tmux sessions must use the generic tool"}},
      // An empty text counts as present; null does not.
      {R"({"tool":"codex","launch_target":""})", {400, together}},
      {R"({"profile_id":null,"launch_target":null})", {400, "missing tool for direct session"}},
      // Resume bodies are judged by the resume rules alone, the tmux rule first.
      {R"({"resume_session_id":null,"tool":"codex","tmux_session":"m"})",
       {400, "tmux sessions must use the generic tool"}},
      {R"({"resume_session_id":"s","tool":"codex","tmux_session":"m"})",
       {400, "resume sessions cannot attach tmux"}},
      {R"({"resume_session_id":"s","tool":"generic"})",
       {400, "resume sessions require a coding-agent tool"}},
      {R"({"resume_session_id":"s"})", {400, "missing tool for direct resume session"}},
      {R"({"resume_session_id":"s","profile_id":"p"})", {400, together}},
      {R"({"resume_session_id":"s","profile_id":"p","launch_target":"codex","tool":"codex"})",
       {400, "profile resume sessions cannot also specify tool"}},
      {R"({"resume_session_id":"s","tool":"kiro"})",
       {400, "resume launch is not supported for agent 'kiro'"}},
      {R"({"profile_id":"gone","launch_target":"claude"})", {404, "profile 'gone' not found"}},
      // No terminal can carry a NUL inside an argument.
      {R"({"resume_session_id":"a\u0000b","tool":"codex"})",
       {400, "a shell cannot carry a NUL character in a value"}},
      // A terminal starts in an existing folder given as an absolute path, before anything else.
      {R"({"tool":"generic","project_path":"../../../etc"})",
       {400, "project_path: Workspace path must be absolute: ../../../etc"}},
      {R"({"tool":"generic","project_path":"/no/such/folder"})",
       {400, "project_path: Path does not exist or is not a directory: /no/such/folder"}},
      {R"({"tool":"generic","project_path":"/etc/hostname"})",
       {400, "project_path: Path does not exist or is not a directory: /etc/hostname"}},
      {R"({"tool":"generic","project_path":"/tmp\u0000x"})",
       {400, "project_path: Workspace path must not contain control characters"}},
      {R"({"profile_id":"gone","launch_target":"claude","project_path":"rel"})",
       {400, "project_path: Workspace path must be absolute: rel"}},
  };
  for (const Case& c : cases) {
    // Bodies start as JSON text so that a missing key, a null and an empty text pass through the
    // real reader, which is where they become present or absent.
    auto body = json::read_record<CreateSessionBody>(c.body);
    ASSERT_TRUE(body.has_value()) << c.body;
    auto got = runtime_.block_on(create_pty_session(manager_, std::move(*body)));
    // This has to be an assertion that ends the test: asking for the error of a result that holds
    // a value is undefined behaviour.
    ASSERT_FALSE(got.has_value()) << c.body;
    EXPECT_EQ(got.error(), c.want) << c.body;
  }
  // Checked once after the loop, which is enough because a session left by one of the cases would
  // still be counted.
  EXPECT_EQ(sessions_->size(), 0u);
}

TEST_F(SessionRefusals, AgentsWithoutATerminalToolAreRefusedAfterPlanning) {
  // Neither id leads to an agent's terminal tool. The plan is made by hand, so the refusal comes
  // from the starting step and not from the planner.
  for (const char* agent : {"qb-agent", "claude-desktop"}) {
    LauncherPlanResponse plan;
    plan.agent_id = agent;
    // A plain command that could run, so nothing but the agent id gives a reason to refuse.
    plan.command = "true";
    auto got = runtime_.block_on(start_launch_in_pty(manager_, plan, {}, {}, {}));
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error(),
              (ApiError{400, "agent '" + std::string(agent) + "' cannot be launched in a PTY"}));
  }
  EXPECT_EQ(sessions_->size(), 0u);
}

TEST(SessionSize, OnlyAsAPair) {
  CreateSessionBody body;
  body.cols = 100;
  // One half of the pair must not be completed with a default; the size as a whole stays absent.
  EXPECT_EQ(session_size(body), std::nullopt);
  body.rows = 30;
  EXPECT_EQ(session_size(body), (pty::TermSize{100, 30}));
}

}  // namespace
}  // namespace qb::server::api::sessions
