/*
 * Runs the settings, plugin and finish commands by name through ui::dispatch against a temporary
 * data directory, then checks the answer and what was left behind: the text of settings.json, the
 * number of change events, the onboarding flag and the plugins folder. The fixture builds a fresh
 * directory, runtime and app per test, so no state passes from one test to the next. The removal
 * of legacy integrations is tested without the fixture, with fake removers that record their
 * calls.
 */
#include "desktop/onboarding/settings_commands.h"

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <atomic>
#include <optional>

#include "core/json/parse.h"
#include "core/resources/agents.h"
#include "core/rt/runtime.h"
#include "core/testing/env.h"
#include "core/testing/expected.h"
#include "core/testing/files.h"
#include "core/testing/temp_dir.h"
#include "desktop/app.h"
#include "desktop/shell_test_support.h"
#include "desktop/ui_commands.h"

namespace qb::desktop::onboarding {
namespace {

using qb::testing::ErrorText;
using qb::testing::HasValue;
using ::testing::StartsWith;

// A bad literal is reported as a non-fatal failure and gives null. The ASSERT macros return void,
// so they cannot be used in a function that returns a value.
json::Json parse(std::string_view text) {
  auto value = json::parse(std::string(text));
  EXPECT_TRUE(value.has_value()) << text;
  return value ? *value : json::Json(nullptr);
}

class SettingsCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    app_.listen("launch-config-changed", [this] { ++changed_; });
  }
  // Runs before the members are destroyed, so the runtime stops while the app and the shell still
  // exist.
  void TearDown() override { runtime_.stop(); }

  std::expected<json::Json, ui::DispatchError> call(std::string_view name, json::Json args) {
    return runtime_.block_on(ui::dispatch(app_, name, std::move(args), 41234));
  }
  std::filesystem::path settings_path() const { return data_.path() / "settings.json"; }
  void write_settings(std::string_view text) { qb::testing::write_file(settings_path(), text); }
  std::optional<std::string> settings_text() const {
    // None for a missing file keeps it apart from an empty one.
    if (!std::filesystem::exists(settings_path())) return std::nullopt;
    return qb::testing::read_file(settings_path());
  }

  qb::testing::TempDir data_{"onboarding-settings"};
  // Declared before the runtime and the app: members are built in this order and destroyed in
  // reverse, so the variable is set for their whole lifetime.
  qb::testing::ScopedEnv data_env_{"QUILLBAY_DATA_DIR", data_.path().string()};
  rt::Runtime runtime_;
  testing::RecordingShell shell_;
  App app_{shell_, runtime_.executor()};
  std::atomic<int> changed_{0};
};

TEST_F(SettingsCommandsTest, GetSettingsAnswersTheDocumentOfAnyKindAndEmptyWhenUnreadable) {
  struct Case {
    std::optional<std::string_view> file;  // none: no settings.json
    std::string_view answer;
  };
  // A missing file and a broken one answer differently: the first gives the default document, the
  // second an empty object. A root that is an array is answered as it stands here, although
  // save_settings refuses it.
  const Case cases[] = {
      {std::nullopt, R"({"workspaces":[]})"},
      {R"({"zeta":1,"alpha":{"b":2,"a":1}})", R"({"zeta":1,"alpha":{"b":2,"a":1}})"},
      {"[1,2]", "[1,2]"},
      {"{not json", "{}"},
  };
  for (const auto& c : cases) {
    // The rows share one directory, so the file of the row before must go; otherwise a row without
    // a file would read it.
    std::filesystem::remove(settings_path());
    if (c.file) write_settings(*c.file);
    auto answer = call("get_settings", nullptr);
    ASSERT_THAT(answer, HasValue());
    // Member order is the stored one, never sorted.
    EXPECT_EQ(json::to_compact(*answer), c.answer) << c.answer;
  }
}

TEST_F(SettingsCommandsTest, SaveSettingsAnswersTheSavedDocumentFirstThenItsRevision) {
  auto first = call("save_settings", json::Json{{"patch", json::Json::array()}});
  ASSERT_THAT(first, HasValue());
  ASSERT_TRUE(first->is_object());
  // Walked by iterator because the order of the members is under test; a lookup by key would pass
  // in any order.
  auto member = first->begin();
  EXPECT_EQ(member.key(), "settings");
  EXPECT_EQ(json::to_compact(member.value()), R"({"workspaces":[]})");
  ++member;
  EXPECT_EQ(member.key(), "revision");
  EXPECT_EQ(first->size(), 2u);
  const std::string revision = first->at("revision").get<std::string>();
  EXPECT_EQ(revision.size(), 64u);
  EXPECT_EQ(revision.find_first_not_of("0123456789abcdef"), std::string::npos);
  ASSERT_TRUE(settings_text().has_value());  // an empty patch still writes the file
  EXPECT_EQ(changed_.load(), 1);

  // The same content gives the same revision; a change gives another one.
  auto again = call("save_settings", json::Json{{"patch", json::Json::array()}});
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->at("revision"), revision);
  auto added =
      call("save_settings",
           json::Json{{"patch", parse(R"([{"op":"add","path":"/onboarded","value":true}])")}});
  ASSERT_THAT(added, HasValue());
  EXPECT_EQ(json::to_compact(added->at("settings")), R"({"workspaces":[],"onboarded":true})");
  EXPECT_NE(added->at("revision"), revision);
  // Three saves gave three events: the second one counts too, although it left the content and the
  // revision as they were.
  EXPECT_EQ(changed_.load(), 3);
}

TEST_F(SettingsCommandsTest, RefusedSavesLeaveTheFileAloneAndAnnounceNothing) {
  struct Case {
    std::optional<std::string_view> file;
    std::string_view patch;
    std::string prefix;  // the failure text starts with it
  };
  const std::string path = settings_path().string();
  // The first two rows fail on the stored file, the next two on the form of the patch (not an
  // array, no "op"), the last two on applying it.
  const Case cases[] = {
      {"[1]", "[]", path + " must contain a JSON object"},
      {"{broken", "[]", "parse " + path + ": "},
      {R"({"a":1})", R"({"op":"add","path":"/b","value":2})", "invalid settings patch: "},
      {R"({"a":1})", R"([{"path":"/b","value":2}])", "invalid settings patch: "},
      // The first operation alone would succeed; the patch is all or nothing.
      {R"({"a":1})", R"([{"op":"add","path":"/b","value":2},{"op":"remove","path":"/missing"}])",
       "settings patch conflict: "},
      {R"({"a":1})", R"([{"op":"replace","path":"","value":"text"}])",
       "settings patch must leave the root as a JSON object"},
  };
  for (const auto& c : cases) {
    write_settings(*c.file);
    auto answer = call("save_settings", json::Json{{"patch", parse(c.patch)}});
    ASSERT_FALSE(answer.has_value()) << c.patch;
    EXPECT_THAT(answer, ErrorText(StartsWith(c.prefix)));
    // Compared as text, so a rewrite of the same document with other whitespace would fail as
    // well.
    EXPECT_EQ(settings_text(), std::string(*c.file)) << c.patch;
  }
  EXPECT_EQ(changed_.load(), 0);
}

TEST_F(SettingsCommandsTest, ChannelPluginsAreListedByIdAndOtherKindsLeftOut) {
  auto write_plugin = [&](std::string_view dir, std::string_view id, std::string_view kind) {
    qb::testing::write_file(data_.path() / "plugins" / dir / "plugin.json",
                            fmt::format(R"({{"id":"{}","name":"N","version":"1.0.0","kind":"{}",)"
                                        R"("runtime":"node","entry":"dist/index.js"}})",
                                        id, kind));
  };
  // Written in the order zeta, alpha, so the sorted answer cannot come from the order of creation.
  write_plugin("zeta", "zeta", "channel");
  write_plugin("alpha", "alpha", "channel");
  write_plugin("search", "search", "search");
  // This manifest has the same form as the two listed ones and a channel kind, so it is the folder
  // that keeps it out of the answer.
  write_plugin(".alpha.staging.x", "beta", "channel");
  auto answer = call("list_channel_plugins", nullptr);
  ASSERT_THAT(answer, HasValue());
  ASSERT_EQ(answer->size(), 2u) << answer->dump();
  EXPECT_EQ(answer->at(0).at("id"), "alpha");
  EXPECT_EQ(answer->at(0).at("dirName"), "alpha");
  EXPECT_EQ(answer->at(1).at("id"), "zeta");
}

TEST(LegacyIntegrationRemoval, EveryAgentAndStepIsTriedAndFailuresAreCollectedInOrder) {
  const auto agents = resources::agent_defs();
  // The first two agents fail; a third is needed to show that the walk reaches agents after the
  // failures.
  ASSERT_GE(agents.size(), 3u);
  const std::string first(agents[0].id);
  const std::string second(agents[1].id);
  std::vector<std::string> calls;
  auto failing = [&](std::string_view step) {
    // The step is copied because the parameter ends when this lambda returns; what is captured by
    // reference lives until the end of the test.
    return [&, step](std::string_view id) -> agents::IntegrationResult {
      calls.push_back(std::string(step) + ":" + std::string(id));
      if (id != first && id != second) return {};
      return std::unexpected(agents::IntegrationError{"Write /x/" + std::string(id), "denied"});
    };
  };
  const IntegrationRemovers removers{failing("mcp"), failing("skills")};

  EXPECT_TRUE(remove_legacy_integrations(false, false, removers).has_value());
  EXPECT_TRUE(calls.empty());

  auto both = remove_legacy_integrations(true, true, removers);
  ASSERT_FALSE(both.has_value());
  // One line per failure, agent by agent and MCP before skill within an agent, each made of the
  // agent id, the step, the context and the cause.
  EXPECT_EQ(both.error(), first + " legacy MCP: Write /x/" + first + ": denied\n" + first +
                              " legacy skill: Write /x/" + first + ": denied\n" + second +
                              " legacy MCP: Write /x/" + second + ": denied\n" + second +
                              " legacy skill: Write /x/" + second + ": denied");
  EXPECT_EQ(calls.size(), 2 * agents.size());  // the walk went on past the failures

  // The list only grows, so the count below needs a fresh start.
  calls.clear();
  auto skills_only = remove_legacy_integrations(false, true, removers);
  ASSERT_FALSE(skills_only.has_value());
  EXPECT_EQ(skills_only.error().find("MCP"), std::string::npos);
  EXPECT_EQ(calls.size(), agents.size());
}

}  // namespace
}  // namespace qb::desktop::onboarding

namespace qb::desktop::onboarding {
namespace {

TEST_F(SettingsCommandsTest, PluginStatusAnswersOneStateWord) {
  // Ids are matched with their case: "Telegram" is unknown while "telegram" is in the catalog, and
  // not installed because the temporary directory holds no plugins.
  for (const auto& [id, word] : {std::pair{"not-in-catalog", "unknown_plugin"},
                                 {"Telegram", "unknown_plugin"},
                                 {"telegram", "not_installed"}}) {
    auto answer = call("check_plugin_status", json::Json{{"pluginId", id}});
    ASSERT_THAT(answer, HasValue());
    EXPECT_EQ(*answer, json::Json(word)) << id;
  }
}

}  // namespace
}  // namespace qb::desktop::onboarding

namespace qb::desktop::onboarding {
namespace {

TEST_F(SettingsCommandsTest, FinishingStoresTheFlagThenReleasesTheGateOrRestarts) {
  write_settings(R"({"onboarded":false,"ui_locale":"en"})");
  auto gate = std::make_shared<OnboardingGate>();
  app_.manage_onboarding(gate, true);
  // Subscribed before the command runs, so its event is not missed.
  auto events = app_.events();
  ASSERT_TRUE(call("finish_onboarding", nullptr).has_value());
  // The flag is changed in place: it keeps its position before ui_locale, and the file is written
  // with an indent of two spaces and no final newline.
  EXPECT_EQ(settings_text().value_or(""), "{\n  \"onboarded\": true,\n  \"ui_locale\": \"en\"\n}");
  EXPECT_FALSE(app_.onboarding_active()->load());
  // Returns only once the gate is released; if finishing did not release it, the test would hang
  // here.
  runtime_.block_on(gate->wait());
  EXPECT_EQ(events.try_recv()->name, "onboarding-complete");

  // Once the daemon runs, finishing again restarts it: without a controller that fails, and the
  // stored flag and the event stay.
  auto again = call("finish_onboarding", nullptr);
  ASSERT_FALSE(again.has_value());
  EXPECT_THAT(again, ErrorText(kControllerMissing));
  EXPECT_EQ(events.try_recv()->name, "onboarding-complete");
}

TEST_F(SettingsCommandsTest, AnUnwritableSettingsFileLeavesTheOnboardingWaiting) {
  // An array root makes the save fail. The flag must be stored before anything else happens, so
  // the onboarding stays active and no event is sent.
  write_settings("[1]");
  auto gate = std::make_shared<OnboardingGate>();
  app_.manage_onboarding(gate, true);
  auto events = app_.events();
  auto finished = call("finish_onboarding", nullptr);
  ASSERT_FALSE(finished.has_value());
  EXPECT_THAT(finished, ErrorText(settings_path().string() + " must contain a JSON object"));
  EXPECT_TRUE(app_.onboarding_active()->load());
  EXPECT_FALSE(events.try_recv().has_value());
}

}  // namespace
}  // namespace qb::desktop::onboarding

namespace qb::desktop::onboarding {
namespace {

TEST_F(SettingsCommandsTest, InstallRequestsAreCheckedBeforeAnythingIsCreated) {
  struct Case {
    json::Json request;
    std::string failure;
  };
  // The checks run in this order: the field, the form of the id, the catalog. "Telegram" already
  // fails on its capital letter, while "nothing-here" is well formed and fails on the lookup.
  const Case cases[] = {
      {json::Json::object(), "missing field `pluginId`"},
      {json::Json{{"pluginId", "Telegram"}}, "invalid plugin id 'Telegram'"},
      {json::Json{{"pluginId", "nothing-here"}}, "unknown managed plugin 'nothing-here'"},
  };
  for (const auto& c : cases) {
    auto answer = call("install_plugin", json::Json{{"request", c.request}});
    ASSERT_FALSE(answer.has_value()) << c.failure;
    EXPECT_THAT(answer, ErrorText(c.failure));
  }
  // The installer creates the plugins directory as one of its first steps, so its absence shows
  // that the refusals came earlier.
  EXPECT_FALSE(std::filesystem::exists(data_.path() / "plugins"));
}

}  // namespace
}  // namespace qb::desktop::onboarding
