#include "desktop/apps/commands.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "core/agents/detection/detection_file.h"
#include "core/resources/agents.h"
#include "core/resources/launch.h"
#include "core/testing/files.h"
#include "desktop/apps/test_support.h"

namespace qb::desktop::apps {
namespace {

namespace sfs = std::filesystem;
using json::Json;
using qb::testing::write_file;

class DesktopAppCommands : public testing::DesktopAppsTest {
 protected:
  // Settings with this "launcher" block (and the enabled agents, all when absent); a fresh read.
  void launcher(const std::string& block, const std::optional<std::string>& enabled = {}) {
    write_settings(R"({"launcher":)" + block +
                   (enabled ? R"(,"enabled_agents":)" + *enabled : std::string()) + "}");
    config::clear_settings_cache();
  }
  // The agent CLI cache with `path` as the system's choice for `agent`.
  static void cache_cli(const std::string& agent, const sfs::path& path) {
    agents::detection::AgentCandidate c;
    c.path = path.string();
    c.source = "native";
    c.source_label = "Native";
    agents::detection::AgentDetectionFile file;
    file.agents[agent] = {.default_candidate = c, .system_selected = c, .candidates = {c}};
    ASSERT_TRUE(agents::detection::write_detection_file(file).has_value());
  }
  // A desktop detection file (platform "windows") with one entry for `agent`.
  static void record(const std::string& agent, const std::string& source, const std::string& path) {
    DesktopAppDetectionFile file;
    file.platform = "windows";
    file.apps[agent] = {true, "Start-Process X", DesktopAppEntry{"X", path, source, "label"}};
    ASSERT_TRUE(write_detection_file(file).has_value());
  }
  // The check's answer as text: the JSON value, or "error: " and the failure.
  std::string check() {
    auto answer = check_selected_launch_entry(Json::object(), Platform::Windows);
    return answer ? json::to_compact(*answer) : "error: " + answer.error();
  }

  qb::testing::TempDir work_{"work"};
};

TEST_F(DesktopAppCommands, StoredAndRescannedDesktopApps) {
  EXPECT_EQ(get_desktop_app_entries(Json::object()), Json(nullptr));
  auto scanned = runtime_.block_on(rescan_desktop_app_entries(Json::object(), Platform::Windows));
  ASSERT_TRUE(scanned) << scanned.error();
  EXPECT_EQ((*scanned)["apps"]["claude-desktop"],
            Json::parse(R"({"installed":false,"launchCommand":"Start-Process Claude"})"));
  EXPECT_EQ(get_desktop_app_entries(Json::object(), Platform::Windows), *scanned);
  // A file of another platform is not answered.
  EXPECT_EQ(get_desktop_app_entries(Json::object(), Platform::Linux), Json(nullptr));

  sfs::remove(desktop_file());
  sfs::create_directories(desktop_file() / "x");
  auto failed = runtime_.block_on(rescan_desktop_app_entries(Json::object(), Platform::Windows));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "write " + desktop_file().string());
}

TEST_F(DesktopAppCommands, StartAppsAreListedForDesktopAgentsOnly) {
  auto list = [&](Json args) {
    return runtime_.block_on(list_windows_start_apps(std::move(args), Platform::Linux));
  };
  EXPECT_EQ(list({{"agentId", "claude-desktop"}}), Json::array());
  EXPECT_EQ(list({{"agentId", " Claude-App "}}), Json::array()) << "an alias, any case";
  EXPECT_EQ(list({{"agentId", " nope "}}), std::unexpected(std::string("unknown agent: ' nope '")));
  EXPECT_EQ(list({{"agentId", "openai-codex"}}),
            std::unexpected(std::string("agent 'codex' is not a desktop app")));
  EXPECT_FALSE(list(Json::object()));
}

TEST_F(DesktopAppCommands, AgentRescanAnswersTheFileItWrote) {
  auto answer = runtime_.block_on(rescan_agent_entries(Json::object()));
  ASSERT_TRUE(answer) << answer.error();
  // One entry per agent CLI of this platform, whatever is installed; desktop apps are not
  // scanned.
  std::vector<std::string> expected;
  for (const resources::AgentDef& agent : resources::agent_defs()) {
    if (!agent.direct_only && resources::supports_platform(agent)) expected.push_back(agent.id);
  }
  std::sort(expected.begin(), expected.end());
  std::vector<std::string> scanned;
  for (const auto& [id, detection] : (*answer)["agents"].items()) scanned.push_back(id);
  EXPECT_EQ(scanned, expected);
  auto stored = agents::detection::read_detection_file();
  ASSERT_TRUE(stored);
  EXPECT_EQ(json::to_json(*stored), *answer);
}

TEST_F(DesktopAppCommands, StartAppsListingRunsAreJudgedInOrder) {
  using process::env::ChildOutput;
  const std::string one = R"([{"Name":"Claude","AppID":"Claude_x!Claude"}])";
  struct Case {
    const char* name;
    std::expected<ChildOutput, std::error_code> run;
    CommandResult answer;
  };
  auto out = [](std::optional<int> code, std::string text, bool timed_out = false) {
    return ChildOutput{code, timed_out, std::move(text), "noise"};
  };
  const Case cases[] = {
      {"not started", std::unexpected(std::make_error_code(std::errc::no_such_file_or_directory)),
       std::unexpected(std::string("list Windows Start apps"))},
      {"timed out", out(std::nullopt, one, true),
       std::unexpected(std::string("list Windows Start apps timed out"))},
      {"failed with output", out(3, one),
       std::unexpected(std::string("Get-StartApps failed with status exit code: 3"))},
      {"killed", out(std::nullopt, ""),
       std::unexpected(std::string("Get-StartApps failed with status terminated by a signal"))},
      {"nothing printed", out(0, ""), Json::array()},
      {"byte-order marks only", out(0, "\xEF\xBB\xBF\r\n"), Json::array()},
      {"not JSON", out(0, "Get-StartApps : not recognized"),
       std::unexpected(std::string("parse Windows Start apps"))},
      {"one app", out(0, one),
       Json::parse(R"([{"name":"Claude","appId":"Claude_x!Claude","recommended":true}])")},
  };
  for (const Case& c : cases)
    EXPECT_EQ(start_apps_answer(c.run, "claude-desktop"), c.answer) << c.name;
}

TEST_F(DesktopAppCommands, SelectedCommandLineAgent) {
  const sfs::path exe = work_.file("bin/claude", "");
  // No settings at all: the settings' default agent "claude", answered by its selected executable.
  EXPECT_EQ(check(), "false");
  cache_cli("claude", exe);
  EXPECT_EQ(check(), "true");

  // A configured executable that exists answers at once; a deleted one falls to the selection.
  const sfs::path mine = work_.file("mine/claude", "");
  launcher(R"({"selected_agent":"claude","agents":{"claude":{"executable":{"path":")" +
           mine.string() + R"("}}}})");
  sfs::remove(exe);
  EXPECT_EQ(check(), "true");
  sfs::remove(mine);
  EXPECT_EQ(check(), "false");

  // A selection the catalog does not know is passed over for the default agent (the settings
  // keep only catalog agents as enabled, so it is never taken).
  launcher(R"({"selected_agent":"nope"})", R"(["nope", "claude"])");
  EXPECT_EQ(check(), "false");
  cache_cli("claude", mine);
  write_file(mine, "");
  EXPECT_EQ(check(), "true");
  // Nor is an agent the enabled list leaves out.
  launcher(R"({"selected_agent":"codex"})", R"(["claude"])");
  EXPECT_EQ(check(), "true");
  EXPECT_FALSE(sfs::exists(desktop_file()));
}

TEST_F(DesktopAppCommands, SelectedDesktopAgent) {
  // A Start app id configured for an alias of claude-desktop: yes, without looking further.
  record("claude-desktop", "windows_known_location", "/gone/Claude.exe");
  const auto before = qb::testing::read_file(desktop_file());
  launcher(
      R"({"selected_agent":"claude-app","agents":{"claude-desktop":{"executable":{"path":"Claude_pzs8sxrjxfjjc!Claude"}}}})");
  EXPECT_EQ(check(), "true");
  EXPECT_EQ(qb::testing::read_file(desktop_file()), before);

  // Nothing configured: a recorded place that is gone answers no; one at a known place is
  // found, recorded and answers yes.
  launcher(R"({"selected_agent":"claude-desktop"})");
  EXPECT_EQ(check(), "false");
  const sfs::path exe = local() / "Programs" / "Claude" / "Claude.exe";
  write_file(exe, "");
  EXPECT_EQ(check(), "true");
  auto file = read_detection_file(Platform::Windows);
  ASSERT_TRUE(file);
  EXPECT_EQ(file->apps.at("claude-desktop").entry->path, exe.string());
  EXPECT_EQ(file->apps.at("claude-desktop").entry->source, "windows_known_location");

  // A recorded Start app: yes with nothing configured; with a configured text that is neither a
  // file nor a Start app id, yes only when it equals the record apart from ASCII case.
  record("codex-desktop", "windows_start_apps", "Pkg\\OpenAI.Codex");
  const std::pair<std::string, bool> configured[] = {
      {"", true},
      {R"(,"agents":{"codex-desktop":{"executable":{"path":"pkg\\openai.CODEX"}}})", true},
      {R"(,"agents":{"codex-desktop":{"executable":{"path":"Pkg\\OpenAI.Codex "}}})", false},
      {R"(,"agents":{"codex-desktop":{"executable":{"path":"Pkg\\OpenAI.Codexx"}}})", false},
  };
  for (const auto& [agents, answer] : configured) {
    launcher(R"({"selected_agent":"codex-desktop")" + agents + "}");
    EXPECT_EQ(check(), answer ? "true" : "false") << agents;
  }

  // No file and nothing at a known place: no, and nothing is written.
  sfs::remove(desktop_file());
  EXPECT_EQ(check(), "false");
  EXPECT_FALSE(sfs::exists(desktop_file()));

  // The quick check's failed write is the answer.
  launcher(R"({"selected_agent":"claude-desktop"})");
  sfs::create_directories(desktop_file() / "x");
  EXPECT_EQ(check(), "error: write " + desktop_file().string());
}

}  // namespace
}  // namespace qb::desktop::apps
