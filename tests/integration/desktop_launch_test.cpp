// The window's launch commands against a fake launcher program (in a folder whose path holds a
// space) that records its arguments and the launch profile file it is given. The children's
// search path is this program's, taken once per run, so nothing here changes PATH; the built
// launcher reads such a file in tests/integration/launcher.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/config/settings.h"
#include "core/json/parse.h"
#include "core/testing/env.h"
#include "core/testing/files.h"
#include "core/testing/temp_dir.h"
#include "desktop/profiles/commands.h"

namespace qb::desktop::profiles {
namespace {

namespace stdfs = std::filesystem;
using json::Json;

Json args(std::string_view text) {
  return *json::parse(text);
}

class DesktopLaunch : public ::testing::Test {
 protected:
  void SetUp() override {
    // The fake launcher copies the launch profile file before the launch would remove it.
    qb::testing::write_script(
        launcher_, "printf '%s\\n' \"$@\" > '" + (rec_ / "launcher.args").string() +
                       "'\ncat \"$2\" > '" + (rec_ / "profile.json").string() + "'\nexit 0");
  }
  void TearDown() override { config::clear_settings_cache(); }

  Json recorded_profile() const {
    return *json::parse(qb::testing::read_file(rec_ / "profile.json"));
  }
  std::string create_profile() {
    auto created = profiles_create(
        args(
            R"({"draft":{"label":"Deep work","provider":"xai","auth_mode":"api_key",)"
            R"("credentials":{"api_key":"sk-test"},"api_configs":{"openai-responses":{"enabled":true}}}})"),
        [] {});
    EXPECT_TRUE(created.has_value()) << created.error();
    return created ? created->at("id").template get<std::string>() : std::string();
  }
  static std::string error_of(const Answer& answer) {
    return answer ? "(no error)" : answer.error();
  }

  qb::testing::TempDir tmp_{"desktop-launch"};
  stdfs::path data_ = tmp_.dir("data");
  stdfs::path rec_ = tmp_.dir("rec");
  stdfs::path project_ = tmp_.dir("my project");
  stdfs::path launcher_ = tmp_.dir("launcher dir") / "qb_launch";
  qb::testing::ScopedEnv data_env_{"QUILLBAY_DATA_DIR", data_.string()};
  qb::testing::ScopedEnv launcher_env_{"QUILLBAY_QB_LAUNCH_BIN", launcher_.string()};
};

TEST_F(DesktopLaunch, AProfileLaunchHandsTheLauncherTheWholePreparedLaunch) {
  const std::string id = create_profile();
  Json workspace = Json::object();
  workspace["workspacePath"] = project_.string();
  workspace["agentId"] = "codex";
  ASSERT_TRUE(launcher_set_workspace(workspace, [] {}).has_value());

  Json launch = Json::object();
  launch["id"] = id;
  launch["launchTarget"] = "codex";
  auto launched = profiles_launch(launch);
  ASSERT_TRUE(launched.has_value()) << launched.error();
  EXPECT_EQ(*launched, Json(nullptr));
  const auto argv = qb::testing::read_lines(rec_ / "launcher.args");
  ASSERT_EQ(argv.size(), 2u);
  EXPECT_EQ(argv[0], "--profile-path");
  Json first = recorded_profile();
  EXPECT_EQ(first["agent"], "codex");
  EXPECT_EQ(first["profileId"], id);
  EXPECT_EQ(first["launchTarget"], "codex");
  EXPECT_EQ(first["windowLabel"], "Deep work");
  EXPECT_EQ(first["workspace"], stdfs::canonical(project_).string());
  EXPECT_EQ(first["env"]["QUILLBAY_PROFILE_ID"], id);
  EXPECT_EQ(first["env"]["QUILLBAY_LAUNCH_TARGET"], "codex");
  EXPECT_EQ(first["env"]["QUILLBAY_LAUNCH_ID"].get<std::string>().size(), 36u);
  EXPECT_EQ(first["cleanupPaths"].back(), argv[1]);
  // A direct connection sets no proxy variable of its own.
  EXPECT_FALSE(first["env"].contains("NO_PROXY"));

  ASSERT_TRUE(profiles_launch(launch).has_value());
  EXPECT_NE(recorded_profile()["env"]["QUILLBAY_LAUNCH_ID"], first["env"]["QUILLBAY_LAUNCH_ID"]);

  // A profile that does not exist, or cannot serve the target, never reaches the launcher.
  stdfs::remove(rec_ / "launcher.args");
  launch["launchTarget"] = "claude";
  EXPECT_EQ(error_of(profiles_launch(launch)), "profile '" + id + "' cannot launch 'claude'");
  launch["id"] = "ghost";
  EXPECT_EQ(error_of(profiles_launch(launch)), "profile 'ghost' not found");
  EXPECT_FALSE(stdfs::exists(rec_ / "launcher.args"));
}

TEST_F(DesktopLaunch, DirectResumeAndDefaultLaunchesNameTheirAgent) {
  // An alias is not resolved for a direct launch, but is for a resume.
  EXPECT_EQ(error_of(profiles_launch_direct(args(R"({"agentId":"claude-code"})"))),
            "agent 'claude-code' not found in the agent registry");
  auto resumed =
      profiles_launch_direct_resume(args(R"({"agentId":"claude-code","sessionId":"s-1 $x"})"));
  ASSERT_TRUE(resumed.has_value()) << resumed.error();
  Json resume = recorded_profile();
  EXPECT_EQ(resume["agent"], "claude");
  EXPECT_EQ(resume["sessionId"], "s-1 $x");
  EXPECT_FALSE(resume.contains("profileId"));
  EXPECT_TRUE(resume["windowLabel"].get<std::string>().ends_with(" (resume)"));
  const auto& native = resume["args"]["native"];
  EXPECT_NE(std::find(native.begin(), native.end(), Json("s-1 $x")), native.end()) << native.dump();

  // A default profile that was deleted: the default agent alone.
  const std::string id = create_profile();
  ASSERT_TRUE(launcher_set_default(args(R"({"agentId":"codex","profileId":")" + id + "\"}"), [] {
              }).has_value());
  ASSERT_TRUE(profiles_launch_default(nullptr).has_value());
  EXPECT_EQ(recorded_profile()["profileId"], id);
  ASSERT_TRUE(profiles_delete(args(R"({"id":")" + id + "\"}"), [] {}).has_value());
  ASSERT_TRUE(profiles_launch_default(nullptr).has_value());
  Json fallback = recorded_profile();
  EXPECT_EQ(fallback["agent"], "codex");
  EXPECT_FALSE(fallback.contains("profileId"));
  EXPECT_TRUE(fallback["windowLabel"].get<std::string>().ends_with(" (direct)"));
}

}  // namespace
}  // namespace qb::desktop::profiles
