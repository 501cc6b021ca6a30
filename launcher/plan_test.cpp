/*
 * Checks how a launch profile becomes a plan and how the result is printed. The plain tests cover
 * the name rules and the text and JSON forms and need no files. The fixture tests call build_plan
 * against a temporary folder of stub programs that PATH is pointed at. They compare whole argument
 * lists and exact error messages, so a change of order or wording shows up here.
 */
#include "launcher/plan.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/config/settings_test_support.h"
#include "core/testing/env.h"
#include "core/testing/files.h"

namespace qb::launcher::plan {
namespace {

namespace stdfs = std::filesystem;
using Args = std::vector<std::string>;

// AUTHOR counts as sensitive because it holds AUTH: the match is a plain substring with no word
// boundaries.
TEST(PlanOutput, SensitiveNamesAreMaskedByNameOnly) {
  for (std::string_view name :
       {"OPENAI_API_KEY", "github_token", "MY_Secret_File", "ANTHROPIC_AUTH_TOKEN", "AUTHOR",
        "x_password", "Bearer", "GOOGLE_CREDENTIALS"}) {
    EXPECT_TRUE(mask_env(name)) << name;
  }
  // Near misses stay visible: a hyphen instead of the underscore, a word cut short and two swapped
  // letters.
  for (std::string_view name : {"PATH", "HOME", "API-KEY", "TOKE", "CREDENTAIL"}) {
    EXPECT_FALSE(mask_env(name)) << name;
  }
}

TEST(PlanOutput, EnvironmentNames) {
  for (std::string_view ok : {"A", "_", "a_1", "PATH"}) EXPECT_TRUE(valid_env_name(ok)) << ok;
  // Names are written into the generated scripts without quotes, so a space, "=" or "-" has to be
  // refused here.
  for (std::string_view bad : {"", "1A", "A-B", "A B", "A=B", "Ä"}) {
    EXPECT_FALSE(valid_env_name(bad)) << bad;
  }
}

// Members are built in declaration order, so dir_ must stay above bin_ and ws_, which are made
// inside it.
class Planning : public config::testing::TempDataDirTest {
 protected:
  // PATH is replaced, not extended, so a codex installed on the machine cannot be found instead of
  // the stub.
  void SetUp() override {
    TempDataDirTest::SetUp();
    path_env_.set("PATH", bin_.string());
    qb::testing::write_script(bin_ / "xterm", "exit 0");
    qb::testing::write_script(bin_ / "codex", "exit 0");
  }
  LaunchProfile codex(Args user) {
    LaunchProfile p;
    p.agent = "codex";
    p.workspace = ws_.string();
    p.args.native = std::move(user);
    return p;
  }
  qb::testing::TempDir dir_{"plan"};
  stdfs::path bin_ = dir_.dir("bin");
  stdfs::path ws_ = dir_.dir("ws");
  qb::testing::ScopedEnv path_env_;
};

// The two default words count as present only side by side: {X, -c, check..., Y} is left alone,
// while {-c, X, check...} gets the pair in front again. With a session and no command, the resume
// words follow the defaults; an explicit command leaves them out, so the last case ends with the
// defaults alone.
TEST_F(Planning, AgentDefaultsAppearOnceInFrontUnlessAlreadyThere) {
  const std::string a = "-c", b = "check_for_update_on_startup=false";
  struct Case {
    std::optional<std::string> command;
    std::optional<std::string> session;
    Args user, want;
  };
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt, {"C"}, {a, b, "C"}},
      {"codex", std::nullopt, {"C"}, {a, b, "C"}},
      {"codex", std::nullopt, {"X", a, b, "Y"}, {"X", a, b, "Y"}},
      {"codex", std::nullopt, {a, "X", b}, {a, b, a, "X", b}},
      {std::nullopt, "s1", {"C"}, {a, b, "resume", "s1", "C"}},
      {"codex", "s1", {}, {a, b}},
  };
  for (const auto& c : cases) {
    auto p = codex(c.user);
    p.command = c.command;
    p.session_id = c.session;
    auto plan = build_plan(std::move(p));
    ASSERT_TRUE(plan.has_value()) << plan.error().chained();
    EXPECT_EQ(plan->args, c.want);
    EXPECT_EQ(plan->program, Args{(bin_ / "codex").string()});
  }
}

// The folder name has a space, so the shown command is quoted while the program word is not. The
// defaults still come first, as they follow the agent name and not the file name.
TEST_F(Planning, ExecutablePathStaysOneWordAndWinsOverCommand) {
  const auto spaced = dir_.dir("my tools") / "agent";
  qb::testing::write_script(spaced, "exit 0");
  auto p = codex({"--x"});
  p.executable_path = spaced.string();
  p.command = "does-not-exist";
  auto plan = build_plan(std::move(p));
  ASSERT_TRUE(plan.has_value()) << plan.error().chained();
  EXPECT_EQ(plan->program, Args{spaced.string()});
  EXPECT_EQ(plan->command, "\"" + spaced.string() + "\"");
  EXPECT_EQ(plan->args, (Args{"-c", "check_for_update_on_startup=false", "--x"}));
}

TEST_F(Planning, EnvironmentLabelAndWorkspace) {
  auto p = codex({});
  p.agent = "claude";
  p.executable_path = (bin_ / "codex").string();
  // The profile's own DISABLE_UPDATES is kept, and DISABLE_AUTOUPDATER, which it lacks, is added
  // for claude.
  p.env = {{"DISABLE_UPDATES", "mine"}, {"Path", "x"}};
  auto plan = build_plan(p);
  ASSERT_TRUE(plan.has_value()) << plan.error().chained();
  EXPECT_EQ(plan->env,
            (std::map<std::string, std::string>{
                {"DISABLE_AUTOUPDATER", "1"}, {"DISABLE_UPDATES", "mine"}, {"Path", "x"}}));
  // The label falls back in steps: window_label, else profile_id, else the agent name with
  // "launch".
  EXPECT_EQ(plan->window_label, "claude launch");
  p.profile_id = "p1";
  EXPECT_EQ(build_plan(p)->window_label, "p1");
  p.window_label = "W";
  EXPECT_EQ(build_plan(p)->window_label, "W");

  const auto file = dir_.file("f", "x");
  struct Case {
    std::optional<std::string> workspace;
    std::string want;
  };
  for (const Case& c : std::vector<Case>{
           {file.string(), "workspace is not a directory: " + file.string()},
           {(dir_ / "none").string(), "workspace does not exist: " + (dir_ / "none").string()},
       }) {
    auto q = p;
    q.workspace = c.workspace;
    auto r = build_plan(q);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), c.want);
  }
  auto bad_env = p;
  // Written unquoted into a script, this name would end one command and start another, so the plan
  // must fail.
  bad_env.env = {{"A;rm -rf ~", "x"}};
  EXPECT_EQ(build_plan(bad_env).error().message(),
            "invalid environment variable name 'A;rm -rf ~'");
}

TEST_F(Planning, AgentsWithoutACommand) {
  auto unknown = codex({});
  unknown.agent = "nobody";
  EXPECT_EQ(build_plan(unknown).error().message(),
            "agent 'nobody' needs an explicit command or executablePath");
  // A session does not change the answer: the missing command is still what gets reported.
  unknown.session_id = "s";
  EXPECT_EQ(build_plan(unknown).error().message(),
            "agent 'nobody' needs an explicit command or executablePath");
  unknown.command = "codex";
  EXPECT_TRUE(build_plan(unknown).has_value());

  auto no_resume = codex({});
  no_resume.agent = "kiro";
  no_resume.session_id = "s";
  EXPECT_EQ(build_plan(no_resume).error().message(),
            "resume launch is not supported for agent 'kiro'");
}

// The command line keeps its space after the program even without arguments, and unset optional
// fields are left out of the JSON instead of being written as null.
TEST(PlanOutput, TextAndJsonForms) {
  LaunchResult r;
  r.status = LaunchStatus::Launched;
  r.plan.agent = "codex";
  r.plan.terminal = "system-terminal";
  r.plan.command = "/bin/codex";
  r.plan.workspace = "/w";
  r.plan.window_label = "codex launch";
  r.script_path = "/s/script.sh";
  EXPECT_EQ(result_text(r),
            "status: Launched\ncommand: /bin/codex \nworkspace: /w\n"
            "terminal: system-terminal\nscript: /s/script.sh\n");
  EXPECT_EQ(*result_json(r), R"({
  "status": "launched",
  "plan": {
    "agent": "codex",
    "terminal": "system-terminal",
    "command": "/bin/codex",
    "args": [],
    "workspace": "/w",
    "env": {},
    "cleanupPaths": [],
    "windowLabel": "codex launch"
  },
  "scriptPath": "/s/script.sh"
}
)");
  // The byte 0xff cannot occur in UTF-8, so the JSON form fails instead of printing an altered
  // path.
  r.plan.workspace = "/w\xff";
  EXPECT_EQ(result_json(r).error().message(), "path contains invalid UTF-8 characters");
}

}  // namespace
}  // namespace qb::launcher::plan
