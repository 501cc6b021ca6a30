/*
 * Tests how launch commands, arguments, environment and resume plans are resolved, first against
 * the shipped catalogs and then against small records written as JSON in the test itself. The
 * shipped cases pin what real agents start with on Linux and Windows; the written ones reach table
 * combinations and empty values regardless of what the catalogs contain. The later tests cover
 * session ids with awkward characters and the parsing of Start-Process commands. Helpers throw
 * when their setup fails, which GoogleTest reports as a failure of the running test.
 */
#include "core/resources/launch.h"

#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/json/record.h"
#include "core/resources/agents.h"

namespace qb::resources {
namespace {

using Strings = std::vector<std::string>;

// Parses a record from JSON text. A mistake in a test's own JSON surfaces as an exception with the
// parser's message rather than as a misleading mismatch later.
template <class T>
T read(std::string_view text) {
  auto value = json::read_record<T>(text);
  if (!value) throw std::runtime_error(value.error().message());
  return std::move(*value);
}

// Looks an agent up in the shipped catalog and throws for an unknown id, so the cases never work
// with a null agent.
const AgentDef& shipped(std::string_view id) {
  const AgentDef* agent = agent_def(id);
  if (agent == nullptr) throw std::runtime_error("no agent " + std::string(id));
  return *agent;
}

// Makes a minimal agent with the id "t". `pty` is pasted into the JSON as it is and must be a
// complete JSON value; direct_only is set on the finished record instead of going through the
// JSON.
AgentDef test_agent(std::string_view pty, bool direct_only = false) {
  AgentDef agent = read<AgentDef>(R"({"id": "t", "display_name": "T", "description": "d",
                                      "acp": {"program": ""}, "pty": )" +
                                  std::string(pty) + "}");
  agent.direct_only = direct_only;
  return agent;
}

TEST(ResourcesLaunch, ShippedCatalogsPerPlatform) {
  // "S" is the session id passed in by the loop below, standing where the catalog has its
  // placeholder.
  const Strings claude_resume = {"--resume", "S", "--permission-mode", "acceptEdits"};
  const LaunchEnv no_update = {{"NO_UPDATE_NOTIFIER", "1"},
                               {"NPM_CONFIG_UPDATE_NOTIFIER", "false"}};
  // One agent on one platform with everything the resolution should give. An unset `resume`
  // expects an agent that cannot resume, and an unset `start_target` one that is not opened by
  // Start-Process on that platform.
  struct Case {
    std::string id;
    Platform platform;
    std::string command;
    Strings args;
    LaunchEnv env;
    std::optional<ResumePlan> resume;
    bool supported;
    std::optional<std::string> start_target;
  };
  // These rows mirror the shipped catalogs, so a change to an agent's launch data there has to be
  // made here too. The resume command need not equal the fresh one: claude starts with flags
  // inside its command text, but resumes as plain "claude" with the flags as separate arguments.
  const std::vector<Case> cases = {
      {"qb-agent", Platform::Linux, "qb tui", {}, {}, std::nullopt, true, std::nullopt},
      {"qb-agent", Platform::Windows, "qb tui", {}, {}, std::nullopt, true, std::nullopt},
      {"claude",
       Platform::Linux,
       "claude code --permission-mode acceptEdits",
       {},
       {{"DISABLE_AUTOUPDATER", "1"}, {"DISABLE_UPDATES", "1"}},
       ResumePlan{"claude", claude_resume},
       true,
       std::nullopt},
      {"claude-desktop",
       Platform::Linux,
       "open -a Claude",
       {},
       {},
       std::nullopt,
       false,
       std::nullopt},
      {"claude-desktop",
       Platform::Windows,
       "Start-Process Claude",
       {},
       {},
       std::nullopt,
       true,
       "Claude"},
      {"codex",
       Platform::Windows,
       "codex",
       {"-c", "check_for_update_on_startup=false"},
       {},
       ResumePlan{"codex", {"resume", "S"}},
       true,
       std::nullopt},
      {"codex-desktop",
       Platform::Linux,
       "open -b com.openai.codex",
       {},
       {},
       std::nullopt,
       false,
       std::nullopt},
      {"codex-desktop",
       Platform::Windows,
       "Start-Process Codex",
       {},
       {},
       std::nullopt,
       true,
       "Codex"},
      {"pi",
       Platform::Linux,
       "pi",
       {},
       {},
       ResumePlan{"pi", {"--session", "S"}},
       true,
       std::nullopt},
      {"gemini",
       Platform::Linux,
       "gemini",
       {},
       no_update,
       ResumePlan{"gemini", {"--resume", "S"}},
       true,
       std::nullopt},
      {"opencode",
       Platform::Windows,
       "opencode",
       {},
       {},
       ResumePlan{"opencode", {"--session", "S"}},
       true,
       std::nullopt},
      {"cursor",
       Platform::Linux,
       "cursor-agent",
       {},
       {},
       ResumePlan{"cursor-agent", {"--resume", "S"}},
       true,
       std::nullopt},
      {"kiro", Platform::Windows, "kiro-cli", {}, {}, std::nullopt, true, std::nullopt},
      {"qwen-code",
       Platform::Linux,
       "qwen",
       {},
       no_update,
       ResumePlan{"qwen", {"--resume", "S"}},
       true,
       std::nullopt},
  };
  for (const Case& c : cases) {
    // Names the agent and platform in failure output, since all rows share the same assertions.
    SCOPED_TRACE(c.id + (c.platform == Platform::Windows ? " on windows" : " on linux"));
    const AgentDef& agent = shipped(c.id);
    EXPECT_EQ(launch_command(agent, std::nullopt, c.platform), c.command);
    EXPECT_EQ(launch_args(agent, std::nullopt, c.platform), c.args);
    EXPECT_EQ(launch_env(agent, std::nullopt, c.platform), c.env);
    EXPECT_EQ(resume_command(agent, "S", std::nullopt, c.platform), c.resume);
    // Support is separate from resolution: claude-desktop is not offered on Linux, yet
    // launch_command still returns its command there. Callers have to ask supports_platform
    // themselves.
    EXPECT_EQ(supports_platform(agent, c.platform), c.supported);
    EXPECT_EQ(desktop_start_process_target(agent, c.platform), c.start_target);
    // A terminal the catalogs have no table for changes nothing.
    EXPECT_EQ(launch_command(agent, "wt", c.platform), c.command);
    // The resume search has terminal tables of its own, so it is checked with the unknown terminal
    // as well.
    EXPECT_EQ(resume_command(agent, "S", "wt", c.platform), c.resume);
  }
  // The build's platform is the default.
  EXPECT_EQ(launch_command(shipped("claude-desktop")),
            launch_command(shipped("claude-desktop"), std::nullopt, kBuildPlatform));
}

// Each table of the entry carries a distinct value, so a wrong choice shows which table it came
// from. The cases then vary only the terminal and the platform.
TEST(ResourcesLaunch, TablesAreChosenByPlatformAndTerminal) {
  const AgentDef agent = test_agent(R"({"command": "pty"})");
  // The gaps are deliberate parts of the cases: "wt" has a combined command on Windows but not on
  // Linux, "kitty" the reverse, and the resume section has neither a plain command nor one for
  // "wt".
  const auto entry = read<AgentLaunchConfig>(R"({
      "command": "base",
      "platform_commands": {"windows": "win", "macos": "mac"},
      "terminal_commands": {"wt": "term-wt", "kitty": "term-kitty"},
      "platform_terminal_commands": {"windows": {"wt": "win-wt"}, "linux": {"kitty": "lin-kitty"}},
      "args": ["a"],
      "platform_args": {"windows": ["b"]},
      "terminal_args": {"wt": ["t"]},
      "platform_terminal_args": {"windows": {"wt": ["win-wt"]}},
      "env": {"B": "base", "A": "base"},
      "platform_env": {"windows": {"B": "win"}},
      "terminal_env": {"wt": {"C": "term"}},
      "platform_terminal_env": {"windows": {"wt": {"C": "win-wt", "A": "win-wt"}}},
      "resume": {
        "args": ["a", "{session_id}"],
        "platform_args": {"windows": ["b", "{session_id}={session_id}", "{cwd}"]},
        "terminal_args": {"wt": ["t"]},
        "platform_commands": {"windows": "resume-win"},
        "terminal_commands": {"kitty": "resume-kitty"}}})");
  struct Case {
    TerminalId terminal;
    Platform platform;
    std::string command;
    Strings args;
    LaunchEnv env;
    ResumePlan resume;
  };
  const LaunchEnv base_env = {{"A", "base"}, {"B", "base"}};
  // For "wt" on Windows the environment starts as A=base, B=base; the platform sets B=win, the
  // terminal adds C=term, and the combined table replaces C and A with win-wt. "Kitty" matches no
  // key because case counts, and an empty terminal id is looked up like any other, finds nothing
  // and ends with the platform's values.
  const std::vector<Case> cases = {
      {std::nullopt, Platform::Linux, "base", {"a"}, base_env, {"base", {"a", "x"}}},
      {std::nullopt,
       Platform::Windows,
       "win",
       {"a", "b"},
       {{"A", "base"}, {"B", "win"}},
       {"resume-win", {"b", "x=x", "{cwd}"}}},
      {"wt",
       Platform::Windows,
       "win-wt",
       {"a", "b", "t", "win-wt"},
       {{"A", "win-wt"}, {"B", "win"}, {"C", "win-wt"}},
       {"resume-win", {"b", "x=x", "{cwd}", "t"}}},
      // No resume command of its own for wt on linux: the entry's launch command for wt.
      {"wt",
       Platform::Linux,
       "term-wt",
       {"a", "t"},
       {{"A", "base"}, {"B", "base"}, {"C", "term"}},
       {"term-wt", {"a", "x", "t"}}},
      {"kitty", Platform::Linux, "lin-kitty", {"a"}, base_env, {"resume-kitty", {"a", "x"}}},
      {"Kitty", Platform::Linux, "base", {"a"}, base_env, {"base", {"a", "x"}}},
      {"",
       Platform::Windows,
       "win",
       {"a", "b"},
       {{"A", "base"}, {"B", "win"}},
       {"resume-win", {"b", "x=x", "{cwd}"}}},
  };
  for (const Case& c : cases) {
    // Prints "(none)" for a missing terminal, which keeps that case apart from the one with an
    // empty id.
    SCOPED_TRACE(std::string(c.terminal.value_or("(none)")) +
                 (c.platform == Platform::Windows ? " on windows" : " on linux"));
    EXPECT_EQ(launch_command(agent, &entry, c.terminal, c.platform), c.command);
    EXPECT_EQ(launch_args(agent, &entry, c.terminal, c.platform), c.args);
    EXPECT_EQ(launch_env(agent, &entry, c.terminal, c.platform), c.env);
    // With session id "x" the Windows list turns "{session_id}={session_id}" into "x=x", while
    // "{cwd}" comes through unchanged.
    EXPECT_EQ(resume_command(agent, &entry, "x", c.terminal, c.platform), c.resume);
  }
}

TEST(ResourcesLaunch, FallbacksAndPresentButEmptyValues) {
  const AgentDef agent =
      test_agent(R"({"command": "pty", "platform_commands": {"linux": "pty-linux"}})");
  // No entry: the terminal command of agents.json, nothing else.
  EXPECT_EQ(launch_command(agent, nullptr, std::nullopt, Platform::Linux), "pty-linux");
  // The agent has a platform command for Linux only, so Windows gets the general "pty".
  EXPECT_EQ(launch_command(agent, nullptr, "wt", Platform::Windows), "pty");
  EXPECT_TRUE(launch_args(agent, nullptr, "wt", Platform::Windows).empty());
  EXPECT_TRUE(launch_env(agent, nullptr, "wt", Platform::Windows).empty());
  EXPECT_EQ(resume_command(agent, nullptr, "x", std::nullopt, Platform::Linux), std::nullopt);

  // An empty command is a command; an entry without one falls back to agents.json, for the
  // fresh launch and for the resume alike.
  const auto empty = read<AgentLaunchConfig>(R"({"command": "", "resume": {}})");
  EXPECT_EQ(launch_command(agent, &empty, std::nullopt, Platform::Linux), "");
  // The empty resume section still makes the agent resumable. Its command comes from the entry's
  // "", which counts as found, so "pty-linux" is not reached.
  EXPECT_EQ(resume_command(agent, &empty, "x", std::nullopt, Platform::Linux),
            (ResumePlan{"", {}}));
  const auto args_only = read<AgentLaunchConfig>(R"({"args": [], "resume": {"args": ["r"]}})");
  EXPECT_EQ(launch_command(agent, &args_only, std::nullopt, Platform::Linux), "pty-linux");
  // Neither the resume section nor the entry has a command here, so the search runs to its last
  // step, the agent's own command for Windows.
  EXPECT_EQ(resume_command(agent, &args_only, "x", std::nullopt, Platform::Windows),
            (ResumePlan{"pty", {"r"}}));
  // An empty platform list still replaces the resume's base list.
  const auto cleared =
      read<AgentLaunchConfig>(R"({"resume": {"args": ["r"], "platform_args": {"linux": []}}})");
  // Linux has a list, though an empty one, so "r" must not appear.
  EXPECT_EQ(resume_command(agent, &cleared, "x", std::nullopt, Platform::Linux)->args, Strings{});
  // An explicit null reads the same as a missing "resume": there is no plan.
  const auto no_resume = read<AgentLaunchConfig>(R"({"command": "c", "resume": null})");
  EXPECT_EQ(resume_command(agent, &no_resume, "x", std::nullopt, Platform::Linux), std::nullopt);
}

TEST(ResourcesLaunch, SessionIdIsSubstitutedAsDataIntoSeparateArguments) {
  const AgentDef agent = test_agent(R"({"command": "pty"})");
  const auto entry = read<AgentLaunchConfig>(
      R"({"resume": {"command": "agent", "args": ["--resume", "{session_id}", "id={session_id}"]}})");
  // The ids hold quotes, command substitution, a line feed and the placeholder's own text. None of
  // them may change the number of arguments or be expanded a second time.
  for (std::string id : {"a b", "x'; rm -rf ~; '", "$(touch pwned)", "line\nfeed", "{session_id}",
                         "\"quoted\" `tick`"}) {
    auto plan = resume_command(agent, &entry, id, std::nullopt, Platform::Linux);
    ASSERT_TRUE(plan.has_value());
    EXPECT_EQ(plan->command, "agent");
    // The id must arrive byte for byte, both as a whole argument and inside a longer one, with no
    // quoting added.
    EXPECT_EQ(plan->args, (Strings{"--resume", id, "id=" + id}));
  }
}

TEST(ResourcesLaunch, StartProcessTargetOfDirectOnlyApps) {
  struct Case {
    std::string command;
    bool direct_only;
    std::optional<std::string> target;
  };
  // The last row has a fitting command but is not direct-only, so the flag alone makes the
  // difference.
  const std::vector<Case> cases = {
      {R"(Start-Process   "My App")", true, "My App"}, {" Start-Process Claude ", true, "Claude"},
      {"Start-Process", true, std::nullopt},           {"Start-Process    ", true, std::nullopt},
      {"start-process Claude", true, std::nullopt},    {"open -a Claude", true, std::nullopt},
      {"Start-Process Claude", false, std::nullopt},
  };
  for (const Case& c : cases) {
    // Building the JSON from values escapes the quotes in the command. The general command is
    // "unused", which has no Start-Process prefix, so a target can only come from the Windows
    // entry.
    json::Json pty = {{"command", "unused"}, {"platform_commands", {{"windows", c.command}}}};
    const AgentDef agent = test_agent(json::to_compact(pty), c.direct_only);
    // This form looks up a launch entry for the agent's id, so it relies on the catalog giving "t"
    // no command of its own.
    EXPECT_EQ(desktop_start_process_target(agent, Platform::Windows), c.target) << c.command;
  }
}

TEST(ResourcesLaunch, StartProcessTargetOfACommandText) {
  // Quotes are stripped from each end on their own, without pairing: ""Claude gives Claude. A
  // target of two quotes gives an empty string, which is a result and differs from none.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"Start-Process Claude", "Claude"},
      {"\t Start-Process    Claude \n", "Claude"},
      {R"(Start-Process "Claude")", "Claude"},
      {R"(Start-Process ""Claude)", "Claude"},
      {R"(Start-Process "")", ""},
      {"Start-Process", std::nullopt},
      {"Start-Process \t ", std::nullopt},
      {"START-PROCESS Claude", std::nullopt},
      {"Start-ProcessClaude", std::nullopt},
  };
  for (const auto& [command, target] : cases) {
    EXPECT_EQ(start_process_target(command), target) << command;
  }
}

TEST(ResourcesLaunch, CodexAppIdScript) {
  // Pins the script character for character, so an edit to it has to be repeated here. The test
  // does not run it.
  EXPECT_EQ(codex_app_id_script(),
            "$app = Get-StartApps | Where-Object { $_.AppID -like 'OpenAI.Codex_2p2nqsd0c76g0!*' } "
            "| Select-Object -First 1; if (-not $app) { $app = Get-StartApps -Name 'Codex' | "
            "Select-Object -First 1 }; if ($app) { $app.AppID }");
}

}  // namespace
}  // namespace qb::resources
