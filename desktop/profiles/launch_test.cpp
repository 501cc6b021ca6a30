#include "desktop/profiles/launch.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "core/config/settings.h"
#include "core/testing/env.h"
#include "core/testing/files.h"
#include "core/testing/temp_dir.h"

namespace qb::desktop::profiles {
namespace {

TEST(LaunchEnvironment, LaunchVariablesAreNeverDoubledAndTheBridgeBypassFollowsThem) {
  EnvList env = {{"QUILLBAY_LAUNCH_ID", "stale"},
                 {"A", "1"},
                 {"QUILLBAY_PROFILE_ID", "old"},
                 {"QUILLBAY_LAUNCH_TARGET", "x"}};
  launch_env(env, std::string("work"), "codex", "id-1");
  EXPECT_EQ(env, (EnvList{{"A", "1"},
                          {"QUILLBAY_LAUNCH_ID", "id-1"},
                          {"QUILLBAY_PROFILE_ID", "work"},
                          {"QUILLBAY_LAUNCH_TARGET", "codex"}}));
  EnvList direct;
  launch_env(direct, std::nullopt, "claude", "id-2");
  EXPECT_EQ(direct,
            (EnvList{{"QUILLBAY_LAUNCH_ID", "id-2"}, {"QUILLBAY_LAUNCH_TARGET", "claude"}}));
  EnvList bypass;
  bridge_bypass_env(bypass);
  const std::string hosts = "localhost,127.0.0.1,::1,0.0.0.0,127.0.0.0/8";
  EXPECT_EQ(bypass, (EnvList{{"HTTP_PROXY", ""},
                             {"HTTPS_PROXY", ""},
                             {"ALL_PROXY", ""},
                             {"http_proxy", ""},
                             {"https_proxy", ""},
                             {"all_proxy", ""},
                             {"NO_PROXY", hosts},
                             {"no_proxy", hosts}}));
}

class DirectLaunch : public ::testing::Test {
 protected:
  void TearDown() override { config::clear_settings_cache(); }
  static std::string error_of(const std::expected<terminal::TerminalLaunch, std::string>& r) {
    return r ? "(prepared: " + r->command + ")" : r.error();
  }
  qb::testing::TempDir data_{"direct-launch"};
  qb::testing::ScopedEnv data_env_{"QUILLBAY_DATA_DIR", data_.path().string()};
};

TEST_F(DirectLaunch, PreparationRefusesWhatItCannotLaunch) {
  ::qb::profiles::ProfileDef profile;
  profile.id = "p";
  profile.label = "P";
  struct Case {
    DirectLaunchRequest request;
    std::string error;
  };
  const Case cases[] = {
      {{std::nullopt, std::nullopt, "l", std::nullopt}, "launch target is required"},
      {{"cursor", profile, "l", std::nullopt}, "unsupported launch target: 'cursor'"},
      {{"claude-code", std::nullopt, "l", std::nullopt},
       "agent 'claude-code' not found in the agent registry"},
      {{"kiro", std::nullopt, "l", "s-1"}, "resume launch is not supported for agent 'kiro'"},
      {{"codex-desktop", std::nullopt, "l", std::nullopt},
       "ChatGPT Desktop (Codex) is a desktop app, which this platform does not launch"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_of(launch_direct(c.request)), c.error) << c.request.launch_target.value_or("-");
  }
}

TEST_F(DirectLaunch, AgentsWithoutAProfileGetTheirOwnCommandAndTheBuiltInOneTheDashboard) {
  auto cursor = launch_direct({"cursor", std::nullopt, "l-1", std::nullopt});
  ASSERT_TRUE(cursor.has_value()) << cursor.error();
  EXPECT_TRUE(cursor->env.empty());
  EXPECT_TRUE(cursor->window_label.ends_with(" (direct)")) << cursor->window_label;
  EXPECT_TRUE(std::filesystem::is_directory(cursor->workspace));

  const auto tui = data_.file("qb tui", "#!/bin/sh\n");
  qb::testing::ScopedEnv tui_env{"QUILLBAY_QB_TUI_BIN", tui.string()};
  auto resumed = launch_direct({"qb-agent", std::nullopt, "l-2", "s-9"});
  ASSERT_TRUE(resumed.has_value()) << resumed.error();
  EXPECT_EQ(resumed->command, tui.string());
  EXPECT_TRUE(resumed->args.empty());
  EXPECT_TRUE(resumed->window_label.ends_with(" (resume)")) << resumed->window_label;
  EXPECT_EQ(resumed->env, (EnvList{{"QUILLBAY_LAUNCH_ID", "l-2"},
                                   {"QUILLBAY_LAUNCH_TARGET", "qb-agent"},
                                   {"QUILLBAY_SESSION_ID", "s-9"}}));
}

}  // namespace
}  // namespace qb::desktop::profiles
