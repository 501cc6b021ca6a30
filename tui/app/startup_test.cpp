/*
 * Checks the start-up readers against a table that stands in for the process environment, then the
 * merged connection and the summary text. The environment tests share one static map and replace
 * its whole content before each read, so no case sees the variables of the one before.
 */
#include "tui/app/startup.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace qb::tui::app {
namespace {

// The environment the readers see in a test.
std::map<std::string, std::string>& fake_env() {
  // EnvLookup is a plain function pointer and cannot capture, so the table has to live in static
  // storage.
  static std::map<std::string, std::string> env;
  return env;
}
const char* lookup(const char* name) {
  auto it = fake_env().find(name);
  // Null means unset, which differs from an empty value; the pointer holds until the map entry
  // changes.
  return it == fake_env().end() ? nullptr : it->second.c_str();
}

TEST(DashboardStart, EnvironmentValues) {
  struct Case {
    std::map<std::string, std::string> env;
    std::string expected;  // token | home | data dir
  };
  auto show = [](const EnvConfig& c) {
    return c.token.value_or("<none>") + " | " + c.home.value_or("<none>") + " | " +
           c.data_dir.value_or("<none>");
  };
  // A blank token falls through to the second name, an empty HOME still hides USERPROFILE, HOME
  // keeps its spaces, and a data dir of invalid UTF-8 is absent.
  const std::vector<Case> cases = {
      {{{"QUILLBAY_TOKEN", "   "}, {"QUILLBAY_AUTH_TOKEN", " b "}}, "b | <none> | <none>"},
      {{{"QUILLBAY_TOKEN", "a"}, {"QUILLBAY_AUTH_TOKEN", "b"}}, "a | <none> | <none>"},
      {{{"HOME", ""}, {"USERPROFILE", "/u"}}, "<none> |  | <none>"},
      {{{"USERPROFILE", "/u"}}, "<none> | /u | <none>"},
      {{{"QUILLBAY_DATA_DIR", "\xff\xfe"}, {"HOME", " /h "}}, "<none> |  /h  | <none>"},
  };
  for (const auto& c : cases) {
    fake_env() = c.env;
    EXPECT_EQ(show(EnvConfig::from_env(&lookup)), c.expected);
  }
}

TEST(DashboardStart, LaunchContextNeedsATarget) {
  fake_env() = {{"QUILLBAY_SESSION_ID", "s"}};
  // The session id is set, but without a launch target it is not read.
  EXPECT_FALSE(LaunchContext::from_env(&lookup).session_id);
  fake_env() = {{"QUILLBAY_LAUNCH_TARGET", "codex"}, {"QUILLBAY_PROFILE_ID", "direct"}};
  auto direct = LaunchContext::from_env(&lookup);
  EXPECT_EQ(direct.launch_target, "codex");
  EXPECT_FALSE(direct.profile_id);
  EXPECT_TRUE(direct.workspace);
  // The comparison with "direct" is case-sensitive, so this profile stays.
  fake_env() = {{"QUILLBAY_LAUNCH_TARGET", "codex"}, {"QUILLBAY_PROFILE_ID", "Direct"}};
  EXPECT_EQ(LaunchContext::from_env(&lookup).profile_id, "Direct");
}

TEST(DashboardStart, OptionsWinOverTheEnvironmentAndTheSummaryCounts) {
  Args args{.base_url = "http://example.com///", .token = "opt"};
  EnvConfig env{.base_url = "http://ignored", .token = "env", .home = "/nonexistent"};
  auto state = resolve_start_connection(args, env);
  ASSERT_TRUE(state) << state.error().message();
  // The trailing slashes of the option are gone.
  EXPECT_EQ((*state)->snapshot().base_url, "http://example.com");
  EXPECT_EQ((*state)->snapshot().token, "opt");

  client::RuntimeSnapshot snapshot;
  snapshot.service.service = "quillbay-server";
  snapshot.service.version = "0.1.0";
  snapshot.service.mode = "server";
  snapshot.service.port = 12358;
  snapshot.channels.resize(2);
  snapshot.tunnels.resize(1);
  snapshot.sessions.resize(3);
  // The agents list was not resized, hence its count of 0.
  EXPECT_EQ(once_summary({"http://127.0.0.1:12358/qb", "t"}, snapshot),
            "endpoint: http://127.0.0.1:12358/qb\n"
            "service: quillbay-server 0.1.0 mode=server port=12358\n"
            "channels: 2 tunnels: 1 agents: 0 sessions: 3\n");
}

}  // namespace
}  // namespace qb::tui::app
