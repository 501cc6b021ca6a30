/*
 * Exercises the workspace gate and the two ensure functions with writers that record their calls
 * instead of touching project files. The fixture points HOME at a temporary directory, so the home
 * check works on a known path, and credentials are supplied as files in the data root. Its start
 * helper runs skills before MCP and stops at the first error, so the recorded calls show both what
 * was asked for and in which order.
 */
#include "core/agents/integrations.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <fstream>
#include <vector>

#include "core/config/settings_test_support.h"
#include "core/log/log.h"

namespace qb::agents {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kHomeSkip =
    "[agent] skipping project integrations for codex in home directory ";

// Records what the writers were asked to do; `fail` makes both writers fail with that text.
struct RecordingWriters {
  std::vector<std::string> calls;
  std::string fail;
  // The lambdas hold a pointer to this recorder, so it must outlive the returned writers and must
  // not be moved while they are in use.
  IntegrationWriters writers() {
    return {
        [this](std::string_view agent, const fs::path& ws) -> std::expected<void, std::string> {
          // Recorded before the failure check, so a failing call still shows up in the list.
          calls.push_back(fmt::format("skills {} {}", agent, ws.string()));
          if (!fail.empty()) return std::unexpected(fail);
          return {};
        },
        [this](std::string_view agent, const fs::path& ws,
               std::string_view url) -> std::expected<void, std::string> {
          calls.push_back(fmt::format("mcp {} {} {}", agent, ws.string(), url));
          if (!fail.empty()) return std::unexpected(fail);
          return {};
        },
    };
  }
};

class AgentIntegrations : public config::testing::TempDataDirTest {
 protected:
  void SetUp() override {
    // The base set-up has to come first, since the lines below build on the temporary root.
    TempDataDirTest::SetUp();
    home_ = root() / "home";
    // Creates the home directory too, as the parent of the project.
    fs::create_directories(home_ / "project");
    env_.set("HOME", home_.string());
  }
  void put(const char* name, const char* text) { std::ofstream(root() / name) << text; }

  // Runs skills then MCP, as an agent start does.
  std::expected<void, std::string> start(const fs::path& ws) {
    const auto w = recorder_.writers();
    if (auto r = ensure_project_skills("codex", ws, w); !r) return r;
    return ensure_project_mcp_config("codex", ws, w);
  }

  fs::path home_;
  RecordingWriters recorder_;
};

TEST_F(AgentIntegrations, HomeDirectoryGetsNothing) {
  put("auth.json", R"({"port":12358,"token":"t","mcp_token":"m"})");
  // The second spelling has a trailing slash and must still be recognised as home.
  for (const fs::path& ws : {home_, fs::path(home_.string() + "/")}) {
    // A new sink for each spelling keeps the count below from including the earlier round.
    log::CaptureSink logs;
    ASSERT_TRUE(start(ws).has_value()) << ws;
    EXPECT_TRUE(recorder_.calls.empty()) << ws;
    int skips = 0;
    for (const auto& r : logs.records()) {
      if (r.message == std::string(kHomeSkip) + ws.string()) ++skips;
    }
    EXPECT_EQ(skips, 2) << "one skip message from each operation";
  }
  // The ban covers home itself and not what lies below it.
  EXPECT_EQ(project_integrations_allowed("codex", home_ / "project"), true);
}

TEST_F(AgentIntegrations, ProjectGetsSkillsThenMcpEntry) {
  const fs::path ws = home_ / "project";
  // The older file is read when auth.json has no MCP token.
  put("auth.json", R"({"port":1,"token":"t"})");
  // The port differs from the 1 in auth.json, so the URL expected below shows that port and token
  // are taken from the same file.
  put("auth-mcp.json", R"({"port":12358,"token":"abc123"})");
  ASSERT_TRUE(start(ws).has_value());
  EXPECT_EQ(recorder_.calls, (std::vector<std::string>{
                                 "skills codex " + ws.string(),
                                 "mcp codex " + ws.string() + " http://127.0.0.1:12358/qb/mcp"}));
  // The token reaches the agent through its environment.
  EXPECT_EQ(mcp_token_env(), (std::pair<std::string, std::string>{"QUILLBAY_MCP_TOKEN", "abc123"}));

  // No credential anywhere: the skills still go in, the MCP entry is skipped, the start goes on.
  fs::remove(root() / "auth-mcp.json");
  // Drops the calls of the first start, so the next comparison sees the second one alone.
  recorder_.calls.clear();
  log::CaptureSink logs;
  ASSERT_TRUE(start(ws).has_value());
  EXPECT_EQ(recorder_.calls, std::vector<std::string>{"skills codex " + ws.string()});
  EXPECT_TRUE(logs.contains("[agent] no MCP credential in auth.json; skipping project MCP config"));
  EXPECT_EQ(mcp_token_env(), std::nullopt);

  // Writer errors are passed on unchanged.
  recorder_.fail = "write .codex/skills: denied";
  // The skills writer fails first, so start returns before the MCP step.
  EXPECT_EQ(start(ws), std::unexpected(std::string("write .codex/skills: denied")));
}

TEST_F(AgentIntegrations, WorkspaceMustBeAnExistingDirectory) {
  std::ofstream(home_ / "file.txt") << "x";
  // A regular file and a missing path must give the same error.
  for (const fs::path& ws : {home_ / "file.txt", home_ / "missing"}) {
    const std::string expected = "workspace does not exist: " + ws.string();
    EXPECT_EQ(project_integrations_allowed("codex", ws), std::unexpected(expected));
    // Both functions are called directly, because start would stop after the first and leave the
    // MCP gate untested.
    EXPECT_EQ(ensure_project_skills("codex", ws, recorder_.writers()), std::unexpected(expected));
    EXPECT_EQ(ensure_project_mcp_config("codex", ws, recorder_.writers()),
              std::unexpected(expected));
  }
  EXPECT_TRUE(recorder_.calls.empty());
}

}  // namespace
}  // namespace qb::agents
