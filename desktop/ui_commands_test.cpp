/*
 * Runs UI commands through dispatch against a real App whose shell and URL opener are recorders.
 * Each test gets its own temporary data folder, named by an environment variable, so settings.json
 * and auth.json are read and written there. call() blocks until the command has finished, so the
 * checks after it see its effects on files, events, menus and opened URLs. A daemon controller
 * exists only in a test that calls manage_controller(), which lets other tests check what commands
 * answer without one.
 */
#include "desktop/ui_commands.h"

#include <sys/utsname.h>

#include <gtest/gtest.h>

#include <set>

#include "core/auth/auth.h"
#include "core/rt/runtime.h"
#include "core/testing/env.h"
#include "core/testing/expected.h"
#include "core/testing/files.h"
#include "core/testing/temp_dir.h"
#include "core/util/version.h"
#include "desktop/app.h"
#include "desktop/shell_test_support.h"
#include "server/daemon/daemon_test_support.h"

namespace qb::desktop::ui {
namespace {

using qb::testing::ErrorIs;
using qb::testing::ErrorText;
using qb::testing::HasValue;
using ::testing::HasSubstr;
using ::testing::Not;

using Kind = DispatchError::Kind;
namespace browser = process::env::browser;

class UiCommandsTest : public ::testing::Test {
 protected:
  // Replaces the opener so that no browser starts. The URL is recorded before the outcome is
  // chosen, so opened_ also lists attempts that were made to fail.
  void SetUp() override {
    app_.set_url_opener([this](std::string url)
                            -> boost::asio::awaitable<std::expected<void, browser::OpenFailure>> {
      opened_.push_back(url);
      // Simulates an opener that ran and exited with code 3.
      if (open_fails_)
        co_return std::unexpected(browser::OpenFailure{browser::OpenFailure::Kind::Exit, {}, 3});
      co_return std::expected<void, browser::OpenFailure>{};
    });
  }
  // TearDown runs before the fixture's members are destroyed, so the runtime stops while app_ and
  // shell_ still exist.
  void TearDown() override { runtime_.stop(); }

  // Null arguments stand for a call without a body. The port is a fixed number handed through to
  // the command.
  std::expected<json::Json, DispatchError> call(std::string_view name, json::Json args = nullptr) {
    return runtime_.block_on(dispatch(app_, name, std::move(args), 41234));
  }
  std::string settings() { return qb::testing::read_file(data_.path() / "settings.json"); }
  // ASSERT_TRUE needs a function that returns void, so the context is handed over through context_
  // and not as a return value.
  void manage_controller() {
    auto context = server::daemon::DaemonContext::create(
        std::make_shared<server::daemon::testing::RecordingListener>(), nullptr);
    ASSERT_TRUE(context.has_value());
    context_ = *context;
    app_.manage_controller(std::make_shared<DaemonController>(data_.path(), context_));
  }

  // Declaration order matters here: data_env_ reads data_.path(), and app_ takes shell_ and the
  // runtime's executor. Members are destroyed in reverse, so the folder goes last.
  qb::testing::TempDir data_{"ui-commands"};
  qb::testing::ScopedEnv data_env_{"QUILLBAY_DATA_DIR", data_.path().string()};
  rt::Runtime runtime_;
  testing::RecordingShell shell_;
  App app_{shell_, runtime_.executor()};
  std::vector<std::string> opened_;
  bool open_fails_ = false;
  std::shared_ptr<const server::daemon::DaemonContext> context_;
};

TEST_F(UiCommandsTest, TheTableHasUniqueNamesAndOnlyExactNamesDispatch) {
  std::set<std::string_view> names;
  for (const auto& command : commands()) {
    // insert() answers false in `second` when the name is already in the set, which is how a
    // duplicate shows.
    EXPECT_TRUE(names.insert(command.name).second) << command.name;
    // Comparing addresses proves that the lookup hands out the table's own row and not a copy.
    EXPECT_EQ(find_command(command.name), &command);
  }
  EXPECT_TRUE(names.contains("launcher_set_local_agent_api_enabled"));
  // Near misses of one real name: a letter short, other letter case, a trailing blank, a longer
  // name, and the empty string. None may be trimmed, folded or matched by prefix.
  for (const std::string_view unknown :
       {"list_agent", "List_Agents", "LIST_AGENTS", "list_agents ", "", "list_agents_x"}) {
    auto answer = call(unknown);
    ASSERT_FALSE(answer.has_value()) << unknown;
    EXPECT_THAT(answer, ErrorIs(Kind::UnknownCommand)) << unknown;
    EXPECT_THAT(answer, ErrorText("command " + std::string(unknown) + " not found"));
  }
}

TEST_F(UiCommandsTest, BadArgumentsAreRefusedBeforeTheBodyRuns) {
  struct Case {
    std::string_view command;
    json::Json args;
    std::string text;
  };
  // The cases cover an absent argument, a wrong type, a misnamed argument (reported as the
  // expected one missing), an array in place of the object, a second argument missing after a good
  // first one, and a string where a boolean belongs.
  const Case cases[] = {
      {"set_ui_locale", nullptr, "invalid args `locale` for command `set_ui_locale`: missing"},
      {"set_ui_locale",
       {{"locale", 3}},
       "invalid args `locale` for command `set_ui_locale`: expected a string"},
      {"open_external_url",
       {{"href", "https://x"}},
       "invalid args `url` for command `open_external_url`: missing"},
      {"open_external_url", json::Json::array({"https://x"}),
       "invalid args for command `open_external_url`: the arguments must be an object"},
      {"startkit_scan",
       {{"settings", json::Json::object()}},
       "invalid args `choices` for command `startkit_scan`: missing"},
      {"launcher_set_local_agent_api_agent",
       {{"agentId", "x"}, {"enabled", "yes"}},
       "invalid args `enabled` for command `launcher_set_local_agent_api_agent`: expected a "
       "boolean"},
  };
  for (const auto& c : cases) {
    auto answer = call(c.command, c.args);
    ASSERT_FALSE(answer.has_value()) << c.command;
    EXPECT_THAT(answer, ErrorIs(Kind::InvalidArgs)) << c.command;
    EXPECT_THAT(answer, ErrorText(c.text));
  }
  // Both bodies would have left a trace, an opened URL or a settings file, so finding neither
  // shows that the refusals came first.
  EXPECT_TRUE(opened_.empty());
  EXPECT_FALSE(std::filesystem::exists(data_.path() / "settings.json"));
  // An optional argument may be missing or null; a missing one of a later command's body still
  // passes the check.
  const auto* set_default = find_command("launcher_set_default");
  // Checks the specs alone, without running the command: profileId may be absent or null, but the
  // number 1 is still refused as the wrong type.
  ASSERT_NE(set_default, nullptr);
  EXPECT_TRUE(check_args(*set_default, {{"agentId", "codex"}}).has_value());
  EXPECT_TRUE(check_args(*set_default, {{"agentId", "codex"}, {"profileId", nullptr}}).has_value());
  EXPECT_FALSE(check_args(*set_default, {{"agentId", "codex"}, {"profileId", 1}}).has_value());
}

// The launcher and profile rows: a stored change is announced once with "launch-config-changed";
// a refused one and the terminal choice are not.
TEST_F(UiCommandsTest, LaunchConfigurationChangesAreAnnouncedOnlyWhenStored) {
  // The receiver is taken before the first command, so that command's event is in it.
  auto events = app_.events();
  // Counting drains the receiver, so each call reports only the events since the one before.
  const auto announced = [&events] {
    int count = 0;
    while (auto event = events.try_recv()) {
      if (event->name == "launch-config-changed") ++count;
    }
    return count;
  };
  ASSERT_TRUE(call("launcher_set_selected_agent", {{"agentId", "codex"}}).has_value());
  EXPECT_EQ(announced(), 1);
  auto refused = call("launcher_set_compatibility_bridge", {{"mode", "ON"}});
  ASSERT_FALSE(refused.has_value());
  EXPECT_THAT(refused, ErrorText("unknown compatibility bridge mode: 'ON'"));
  EXPECT_THAT(call("launcher_set_terminal", {{"terminalId", "foo"}}),
              ErrorText("unknown terminal: 'foo'"));
  // One count covers both refusals above, since nothing was drained between them.
  EXPECT_EQ(announced(), 0);
  auto listed = call("profiles_list");
  ASSERT_THAT(listed, HasValue());
  EXPECT_EQ(*listed, json::Json::array());
  auto view = call("launcher_list_workspaces");
  ASSERT_THAT(view, HasValue());
  EXPECT_THAT(call("profiles_get", {{"id", "ghost"}}), ErrorText("profile 'ghost' not found"));
  // Reads announce nothing either, including the lookup of a profile that does not exist.
  EXPECT_EQ(announced(), 0);
}

TEST_F(UiCommandsTest, OpenExternalUrlTakesOnlyHttpAndReportsTheOpenersFailure) {
  for (const std::string url : {"https://example.com/a?b", "http://127.0.0.1:1/"}) {
    auto answer = call("open_external_url", {{"url", url}});
    ASSERT_TRUE(answer.has_value()) << url;
    EXPECT_TRUE(answer->is_null());
  }
  for (const std::string url : {"HTTP://example.com", "mailto:a@b", "file:///etc/passwd", ""}) {
    auto answer = call("open_external_url", {{"url", url}});
    ASSERT_FALSE(answer.has_value()) << url;
    EXPECT_THAT(answer, ErrorText("refused to open non-http URL: " + url));
  }
  // Only the two accepted URLs reached the opener, unchanged and in order; the four refused ones
  // stopped before it.
  EXPECT_EQ(opened_, (std::vector<std::string>{"https://example.com/a?b", "http://127.0.0.1:1/"}));
  open_fails_ = true;
  auto failed = call("open_external_url", {{"url", "https://x.test"}});
  ASSERT_FALSE(failed.has_value());
  // The code 3 set up in the fixture comes back inside the command's own error text.
  EXPECT_THAT(failed, ErrorText("failed to open url: exit code: 3"));
}

TEST_F(UiCommandsTest, SetUiLocaleStoresTheCanonicalValueAndRebuildsTheTray) {
  // Creating the tray records menu 0, so the two locale changes below add menus 1 and 2, three in
  // all.
  ASSERT_TRUE(shell_.create_tray({}, "Quillbay").has_value());
  // The settings file exists beforehand with other members, so the command updates a document
  // instead of starting one.
  qb::testing::write_file(data_.path() / "settings.json", R"({"workspaces":[],"a":1})");
  const std::pair<std::string, std::string> stored[] = {{"  ZH_Hans  ", "zh-CN"}, {"en-US", "en"}};
  for (const auto& [given, want] : stored) {
    auto answer = call("set_ui_locale", {{"locale", given}});
    ASSERT_THAT(answer, HasValue()) << given;
    EXPECT_EQ(json::Json::parse(settings())["ui_locale"], want);
  }
  // The tray got a new menu per call, in the new language.
  ASSERT_EQ(shell_.menus().size(), 3u);
  EXPECT_EQ(shell_.menus()[1].front().label, "显示窗口");
  EXPECT_EQ(shell_.menus()[2].front().label, "Show Window");

  // The whole file text is compared, so a refused locale may not even rewrite the file in another
  // layout.
  const std::string before = settings();
  for (const std::string bad : {"fr", ""}) {
    auto answer = call("set_ui_locale", {{"locale", bad}});
    ASSERT_FALSE(answer.has_value());
    EXPECT_THAT(answer, ErrorText("unsupported locale: " + bad));
  }
  EXPECT_EQ(settings(), before);
}

TEST_F(UiCommandsTest, AuthCommandsAnswerNullWithoutFilesAndTheStoredFieldsOtherwise) {
  // There is no auth.json yet, and that is answered with null, not with an error.
  EXPECT_TRUE(call("get_auth_token")->is_null());
  EXPECT_TRUE(call("get_local_agent_api_token")->is_null());
  qb::testing::write_file(data_.path() / "auth.json", R"({"port":4000,"token":"t"})");
  EXPECT_EQ(json::to_compact(*call("get_auth_token")), R"({"port":4000,"token":"t"})");
  // The file now has a general token but no agent token, and the agent command must not fall back
  // to the general one.
  EXPECT_TRUE(call("get_local_agent_api_token")->is_null());
  qb::testing::write_file(data_.path() / "auth.json",
                          R"({"port":4000,"token":"t","agent_token":"a"})");
  // The answer's "token" is the stored agent_token "a", not the general token "t".
  EXPECT_EQ(json::to_compact(*call("get_local_agent_api_token")), R"({"port":4000,"token":"a"})");
}

TEST_F(UiCommandsTest, RotationWritesTheFileFirstAndKeepsTheOldTokenOnFailure) {
  // No controller is managed yet, so dispatch refuses the call before the body could use the null
  // pointer.
  auto missing = call("rotate_local_agent_api_token");
  ASSERT_FALSE(missing.has_value());
  EXPECT_THAT(missing, ErrorIs(Kind::MissingState));

  manage_controller();
  const std::string original = context_->agent_token();
  auto first = call("rotate_local_agent_api_token");
  auto second = call("rotate_local_agent_api_token");
  ASSERT_TRUE(first.has_value() && second.has_value());
  EXPECT_NE(*first, *second);
  EXPECT_NE(first->get<std::string>(), original);
  EXPECT_EQ(second->get<std::string>().size(), 64u);
  // The file and the running context must both hold the newest token, or clients reading auth.json
  // would present one that the daemon does not know.
  EXPECT_EQ(auth::read_auth_file()->agent_token, second->get<std::string>());
  EXPECT_EQ(context_->agent_token(), second->get<std::string>());

  // auth.json cannot be replaced (a folder stands in its place): the old token stays.
  std::filesystem::remove(data_.path() / "auth.json");
  // The inner folder keeps auth.json from being an empty directory, so neither renaming a file
  // over it nor a plain remove can succeed.
  std::filesystem::create_directories(data_.path() / "auth.json" / "x");
  auto failed = call("rotate_local_agent_api_token");
  ASSERT_FALSE(failed.has_value());
  EXPECT_THAT(failed, ErrorIs(Kind::Failed));
  // The failure text must not carry the token that is still in force.
  EXPECT_THAT(failed, ErrorText(Not(HasSubstr(second->get<std::string>()))));
  EXPECT_EQ(context_->agent_token(), second->get<std::string>());
}

TEST_F(UiCommandsTest, ShellInformationAndListings) {
  struct utsname names {};
  ASSERT_EQ(::uname(&names), 0);
  auto info = call("get_app_info");
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(json::to_compact(*info),
            json::to_compact(json::Json{{"version", std::string(util::program_version())},
                                        {"os", "linux"},
                                        {"arch", names.machine},
                                        {"dataDir", data_.path().string()}}));
  for (const std::string_view listing :
       {"list_agents", "list_tunnels", "list_plugin_registry", "profiles_catalog"}) {
    auto list = call(listing);
    ASSERT_TRUE(list.has_value()) << listing;
    // The check for a non-empty array tells a real listing from the null that unparseable listing
    // text would give.
    EXPECT_TRUE(list->is_array() && !list->empty()) << listing;
  }
  // The provider picker's entries carry what the profile editor reads of each.
  const auto catalog = call("profiles_catalog");
  for (const auto& provider : *catalog) {
    EXPECT_TRUE(provider["id"].is_string() && provider["endpoints"].is_array()) << provider;
  }
  // Agents listed only for other platforms are left out.
  const auto agents = call("list_agents");
  // The list was shown to be non-empty above, so this loop does check entries.
  for (const auto& agent : *agents) EXPECT_NE(agent["id"], "claude-desktop");
}

TEST_F(UiCommandsTest, RestartAndOnboardingAnswerAndLaterCommandsSayTheyAreMissing) {
  // This row does not set needs_controller, so the call reaches the body and the error is the
  // body's own, with no controller managed.
  auto restart = call("restart_services");
  ASSERT_FALSE(restart.has_value());
  EXPECT_THAT(restart, ErrorText("daemon controller state is missing"));

  auto gate = std::make_shared<OnboardingGate>();
  // With the flag set to true, the command takes the branch that releases the waiting task. No
  // controller is managed, so the start is skipped and the call still answers a value.
  app_.manage_onboarding(gate, true);
  auto events = app_.events();
  ASSERT_TRUE(call("finish_onboarding").has_value());
  EXPECT_FALSE(app_.onboarding_active()->load());
  // The signal came before this wait, so the gate has to remember it; without a signal the test
  // would block here.
  runtime_.block_on(gate->wait());
  EXPECT_EQ(events.try_recv()->name, "onboarding-complete");

  // A command whose body is not in this build yet answers so, whichever it is.
  for (const Command& command : commands()) {
    // Rows with arguments are passed over because the null arguments used here could be refused as
    // InvalidArgs first. One matching row is enough, and a table without such a row leaves the
    // loop with nothing to check.
    if (command.immediate != nullptr || command.task != nullptr || !command.args.empty()) continue;
    auto later = call(command.name);
    ASSERT_FALSE(later.has_value());
    EXPECT_THAT(later, ErrorText("command " + std::string(command.name) +
                                 " is not available in this build yet"));
    break;
  }
}

}  // namespace
}  // namespace qb::desktop::ui
