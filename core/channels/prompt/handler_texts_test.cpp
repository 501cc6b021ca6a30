/*
 * Pins the exact wording of the command replies, since users read these strings as they are. Small
 * builders make a status, sessions and workspaces with fixed values, and the plain tests compare
 * whole texts against them. The tests on the settings fixture write a settings file or store a
 * profile first, because the agent list, profile list and profile check read those instead of
 * taking them as arguments.
 */
#include "core/channels/prompt/handler_texts.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/config/settings_test_support.h"
#include "core/profiles/agent_connection.h"
#include "core/profiles/store.h"
#include "core/workspace/manager/manager.h"

namespace qb::channels::prompt::handler {
namespace {

using launch_sessions::LaunchSessionEntry;
using workspace::Workspace;
using workspace::WorkspaceId;
using workspace::WorkspaceThreadId;

// Thread, workspace, agent and directory are fixed, so a test varies only the two optional fields
// whose fallback texts matter.
ThreadRuntimeStatus status(std::optional<std::string> profile, std::optional<std::string> session) {
  ThreadRuntimeStatus s;
  s.thread_id = WorkspaceThreadId("thr_1");
  s.workspace_id = WorkspaceId("ws_1");
  s.agent_id = "codex";
  s.profile_id = std::move(profile);
  s.session_id = std::move(session);
  // The bytes c3 a9 are a valid "é" and come through unchanged, while ff can never occur in UTF-8
  // and shows up as U+FFFD in the expected texts.
  s.cwd = std::string("/src/caf\xc3\xa9-\xff");  // a path that is not valid UTF-8 throughout
  return s;
}

// Sets just the fields the session texts and the filter read; the entry's workspace stays at its
// default.
LaunchSessionEntry session(std::string agent, std::string id, std::string title,
                           std::uint64_t updated) {
  LaunchSessionEntry e;
  e.agent_id = std::move(agent);
  e.session_id = std::move(id);
  e.title = std::move(title);
  e.updated_at = updated;
  return e;
}

Workspace ws(std::string id, std::string name, std::string dir) {
  Workspace w;
  w.workspace_id = WorkspaceId(std::move(id));
  w.name = std::move(name);
  w.cwd = std::move(dir);
  return w;
}

TEST(CommandTexts, HelpListsEveryCommandWithItsTrailer) {
  const std::string help = help_text();
  EXPECT_TRUE(
      help.starts_with("Commands:\n/status\n/workspace [--list]\n"
                       "/workspace --switch <workspace_id>\n/agent [--list]\n"));
  // The search string spans the last commands, the blank line and the closing paragraph, so it
  // also fixes their order and the empty line between them.
  EXPECT_NE(help.find("\n/pickup <code>\n/new\n/cancel\n/close\n\nBare /workspace, /agent, "
                      "/profile, and /session default to --list. /stop is an alias for /cancel. "
                      "Prefix with /qb, /quillbay, qb, or quillbay when a channel cannot send "
                      "slash commands. Legacy /switch commands still work."),
            std::string::npos);
  EXPECT_FALSE(help.ends_with("\n"));
  // Eighteen entries joined by newlines give seventeen of them; a new command in the help text
  // changes this number.
  EXPECT_EQ(std::count(help.begin(), help.end(), '\n'), 17);
}

// The first status has neither optional value and shows both fallbacks; the second has both, and
// its session id is printed in full, unlike in the session list.
TEST(CommandTexts, StatusShowsDefaultsForAMissingProfileAndSession) {
  EXPECT_EQ(status_text(status(std::nullopt, std::nullopt)),
            "Status:\nWorkspace: ws_1 \u00b7 /src/caf\u00e9-\ufffd\nThread: thr_1\nAgent: codex\n"
            "Profile: direct\nSession: (not started)");
  EXPECT_EQ(status_text(status("fast", "0123456789abcdef")),
            "Status:\nWorkspace: ws_1 \u00b7 /src/caf\u00e9-\ufffd\nThread: thr_1\nAgent: codex\n"
            "Profile: fast\nSession: 0123456789abcdef");
}

TEST(CommandTexts, SessionListMarksTheCurrentSessionAndNamesOtherAgents) {
  // Three cases in one list: the current session, a session of another agent, which gets its name
  // in brackets, and an id too short to be cut. The zero time shows that it is printed like any
  // other number.
  const std::vector<LaunchSessionEntry> sessions = {
      session("codex", "0123456789abcdef", "app 01234567", 1700000002),
      session("claude", "fedcba98-7654", "app fedcba98", 1700000001),
      session("codex", "short", "tiny", 0),
  };
  EXPECT_EQ(session_list_text(status(std::nullopt, "0123456789abcdef"), sessions),
            "Sessions in /src/caf\u00e9-\ufffd:\n"
            "* 01234567 \u00b7 app 01234567 \u00b7 updated 1700000002\n"
            "- fedcba98 [claude] \u00b7 app fedcba98 \u00b7 updated 1700000001\n"
            "- short \u00b7 tiny \u00b7 updated 0\n"
            "Switch with /session --switch <session_id>.");
  // An empty list ends after "(none)", without the switch hint.
  EXPECT_EQ(session_list_text(status(std::nullopt, std::nullopt), {}),
            "Sessions in /src/caf\u00e9-\ufffd:\n(none)");
}

TEST(CommandTexts, WorkspaceListInTheGivenOrder) {
  // The current workspace is second on purpose of the check: the expected text keeps it there, so
  // the mark does not move a row to the top.
  const std::vector<Workspace> list = {ws("general", "General", "/home/u/.quillbay/work"),
                                       ws("ws_1", "app", "/src/app")};
  EXPECT_EQ(workspace_list_text(list, "ws_1"),
            "Workspaces:\n- general \u00b7 General \u00b7 /home/u/.quillbay/work\n"
            "* ws_1 \u00b7 app \u00b7 /src/app\nSwitch with /workspace --switch <workspace_id>.");
  // The current id has no row to mark here, and the reply is still just the heading and "(none)".
  EXPECT_EQ(workspace_list_text({}, "ws_1"), "Workspaces:\n(none)");
}

TEST(CommandTexts, DedupeKeepsOrderSkipsExcludedAndStopsAtTheLimit) {
  const std::vector<LaunchSessionEntry> all = {session("a", "1", "", 0), session("a", "2", "", 0),
                                               session("a", "3", "", 0), session("a", "4", "", 0)};
  // Joins the ids into one string, so a single comparison covers which sessions were kept and in
  // what order.
  auto ids = [](const std::vector<LaunchSessionEntry>& v) {
    std::string out;
    for (const auto& e : v) out += e.session_id;
    return out;
  };
  // Session 1 is kept, 2 is excluded, 3 is kept and fills the limit of 2, so 4 is not reached. An
  // excluded entry does not use up the limit.
  EXPECT_EQ(ids(dedupe_sessions(all, {"2"}, 2)), "13");
  // The limit is larger than what remains, so the filter alone decides the result.
  EXPECT_EQ(ids(dedupe_sessions(all, {"1", "3"}, 5)), "24");
  EXPECT_EQ(ids(dedupe_sessions(all, {}, 0)), "");
}

TEST(CommandTexts, ErrorTextJoinsTheCauses) {
  // A nested error, so the message has to show both the outer text and its cause.
  const workspace::manager::ManagerError error{
      "append thread", storage::jsonl::JsonlError{storage::jsonl::JsonlError::Serialize{"bad"}}};
  const auto acp = error_text(error);
  // The JSON-RPC code for an internal error, which error_text gives to whatever it wraps.
  EXPECT_EQ(acp.code, -32603);
  EXPECT_EQ(acp.text, "append thread: failed to serialize jsonl event: bad");
  EXPECT_FALSE(acp.data);
  // A plain string takes the string_view overload, which uses the text as it stands.
  EXPECT_EQ(error_text(std::string("plain")).text, "plain");
}

// Base for the tests that depend on stored state; it supplies write_settings.
class CommandTextsFromSettings : public config::testing::TempDataDirTest {};

TEST_F(CommandTextsFromSettings, AgentListFollowsEnabledAgentsElseTheCatalog) {
  // The setting's names resolve to catalog ids (unknown ones dropped) and the program's own
  // agent is always enabled.
  write_settings(R"({"enabled_agents": ["qwen", "mystery", "codex"]})");
  // "qwen" is listed under its catalog id, "mystery" is gone, and qb-agent follows the named
  // agents although the setting leaves it out.
  EXPECT_EQ(agent_list_text("codex"),
            "Agents:\n- qwen-code \u00b7 Qwen Code\n* codex \u00b7 Codex CLI\n"
            "- qb-agent \u00b7 Quillbay Agent\nSwitch with /agent --switch <agent_id>.");

  // Without the setting every catalog agent is listed, in catalog order.
  write_settings("{}");
  // The first half has already loaded settings, so the cache is dropped to make the next call read
  // the rewritten file.
  config::clear_settings_cache();
  const std::string all = agent_list_text("claude");
  // Only the first two rows and the last are fixed, so agents in the middle of the catalog can
  // change without breaking the test.
  EXPECT_TRUE(
      all.starts_with("Agents:\n- qb-agent \u00b7 Quillbay Agent\n"
                      "* claude \u00b7 Claude Code\n"))
      << all;
  EXPECT_TRUE(
      all.ends_with("\n- qwen-code \u00b7 Qwen Code\nSwitch with /agent --switch "
                    "<agent_id>."))
      << all;
}

TEST_F(CommandTextsFromSettings, ProfileListAndProfileCheck) {
  profiles::ProfileDef profile;
  profile.id = "ds";
  profile.label = "DeepSeek";
  profile.provider = "deepseek";
  profile.credentials["api_key"] = "sk-test";
  profile.api_configs["anthropic"].enabled = true;
  // The profile has to be in the store before the checks below, because the list and the profile
  // check load it from there.
  ASSERT_TRUE(profiles::create_profile(profile));
  // The later expectations need one agent that can use the profile and one that cannot. If the
  // catalog stops providing that pair, the test ends here instead of failing on the texts.
  ASSERT_TRUE(profiles::agent_can_use_profile(profile, "claude"));
  ASSERT_FALSE(profiles::agent_can_use_profile(profile, "kiro"));

  auto for_agent = [](std::string agent, std::optional<std::string> current) {
    auto s = status(std::move(current), std::nullopt);
    s.agent_id = std::move(agent);
    return profile_list_text(s);
  };
  EXPECT_EQ(for_agent("claude", std::nullopt),
            "Profiles for claude:\n* direct \u00b7 Launch without Quillbay profile\n"
            "- ds \u00b7 DeepSeek \u00b7 deepseek\nSwitch with /profile --switch <profile_id>.");
  // The current profile is also the incompatible one, which shows that the mark and the extra
  // column do not depend on each other.
  EXPECT_EQ(for_agent("kiro", "ds"),
            "Profiles for kiro:\n- direct \u00b7 Launch without Quillbay profile\n"
            "* ds \u00b7 DeepSeek \u00b7 deepseek \u00b7 incompatible\n"
            "Switch with /profile --switch <profile_id>.");

  struct Case {
    std::string selection;
    std::string agent;
    std::optional<std::string> refusal;
  };
  // The spellings of "direct" are tried with kiro, the agent "ds" cannot serve, so a pass shows
  // that they skip the compatibility test. The padded names show that the refusal quotes the
  // trimmed id.
  const std::vector<Case> cases = {
      {"ds", "claude", std::nullopt},
      {" ds ", "claude", std::nullopt},
      {"ds", "kiro", "Profile 'ds' cannot launch agent 'kiro'."},
      {"missing", "claude", "Profile 'missing' was not found."},
      {"  missing\t", "claude", "Profile 'missing' was not found."},
      {"DEFAULT", "kiro", std::nullopt},
      {"Off", "kiro", std::nullopt},
      {"none", "kiro", std::nullopt},
      {"direct", "kiro", std::nullopt},
      {"", "kiro", std::nullopt},
  };
  // The selection is added to the failure output, as the rows share one expectation.
  for (const auto& c : cases)
    EXPECT_EQ(check_profile_for_agent(c.selection, c.agent), c.refusal) << c.selection;
}

}  // namespace
}  // namespace qb::channels::prompt::handler
