// Test label: concurrent

#include "core/workspace/threads/runtime/acp_host.h"

#include <gtest/gtest.h>

#include <fstream>

#include "core/config/settings_test_support.h"

namespace qb::workspace::threads::runtime {
namespace {

// Builds launches without spawning an agent, inside a temporary data folder that supplies the
// settings and the working directories.
class HostLaunchTest : public config::testing::TempDataDirTest {
 protected:
  HostStart start_for(std::optional<std::string> profile) const {
    HostStart start;
    start.agent_id = "codex";
    // The padded agent id differs from start.agent_id on purpose: the expected QUILLBAY_AGENT_KIND
    // of "codex" shows that the launch takes the latter.
    start.binding = HostBinding{" codex ", std::move(profile)};
    start.thread_id = "wt_1";
    start.workspace_id = "ws_1";
    start.route = attachment::RouteKey{"telegram", "bot", "chat-9", {}, {}};
    start.cwd = root() / "work" / "deep";
    return start;
  }
};

TEST_F(HostLaunchTest, EnvironmentNamesTheRouteAndThreadThenTheProfile) {
  write_settings(R"({"launcher":{"agents":{"codex":{"launch_args":{"acp":["--from-prefs"]}}}}})");
  const agents::runtime::EnvList extra{{"EXTRA", "1"}};
  struct Case {
    std::optional<std::string> profile;
    std::string profile_env;
  };
  // None of these is an explicit choice: no profile is prepared.
  const Case cases[] = {{std::nullopt, "direct"}, {"OFF", "direct"}, {"Default", "direct"}};
  // The vectors are compared whole, so the order of the entries is checked too: thread and route,
  // then extra, then profile.
  for (const auto& c : cases) {
    auto launch = prepare_host_launch(start_for(c.profile), extra);
    ASSERT_TRUE(launch.has_value()) << launch.error().text;
    const agents::runtime::EnvList expected{
        {"QUILLBAY_CHANNEL_KIND", "telegram"}, {"QUILLBAY_CHAT_ID", "chat-9"},
        {"QUILLBAY_AGENT_KIND", "codex"},      {"QUILLBAY_THREAD_ID", "wt_1"},
        {"QUILLBAY_WORKSPACE_ID", "ws_1"},     {"EXTRA", "1"},
        {"QUILLBAY_PROFILE_ID", c.profile_env}};
    EXPECT_EQ(launch->env, expected) << c.profile.value_or("<none>");
    EXPECT_EQ(launch->args, std::vector<std::string>{"--from-prefs"});
  }
  // Neither "work" nor "deep" was made by the test, so preparing the launch must have created both
  // levels.
  EXPECT_TRUE(std::filesystem::is_directory(root() / "work" / "deep"));
}

TEST_F(HostLaunchTest, FailuresBecomeInternalErrors) {
  // An unknown name counts as an explicit choice, so preparing the profile fails and its message
  // arrives unchanged.
  auto missing = prepare_host_launch(start_for("nowhere"), {});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().code, acp::kInternalError);
  EXPECT_EQ(missing.error().text, "profile 'nowhere' not found");

  // A regular file stands where a parent folder is needed, so creating "below" fails with ENOTDIR,
  // which is 20 on Linux.
  std::ofstream(root() / "file") << "x";
  auto blocked = start_for(std::nullopt);
  blocked.cwd = root() / "file" / "below";
  auto failed = prepare_host_launch(blocked, {});
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().code, acp::kInternalError);
  EXPECT_EQ(failed.error().text, "failed to create workspace " + blocked.cwd.string() +
                                     ": Not a directory (os error 20)");
}

}  // namespace
}  // namespace qb::workspace::threads::runtime
