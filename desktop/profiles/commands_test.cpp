/*
 * Runs the command bodies directly, without the command table, against a temporary data folder.
 * The fixture points the program at that folder and passes a counting callback where the real
 * table would emit "launch-config-changed", so a test can check both what was stored and how often
 * it was announced. Most checks compare an answer or the settings file with literal JSON, and the
 * steps of a test build on each other, so their order matters. The Google sign-in test stands
 * apart, with its own folder and a runtime to drive the coroutine.
 */
#include "desktop/profiles/commands.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/config/paths.h"
#include "core/config/settings.h"
#include "core/json/parse.h"
#include "core/rt/runtime.h"
#include "core/testing/env.h"
#include "core/testing/files.h"
#include "core/testing/temp_dir.h"
#include "desktop/profiles/views.h"

namespace qb::desktop::profiles {
namespace {

using json::Json;

// The text must be valid JSON, since the parse result is dereferenced without a check.
Json args(std::string_view text) {
  return *json::parse(text);
}

// The body and arguments of the profile and launcher commands, with the data folder of a test
// and a count of the announced changes.
class ProfileCommands : public ::testing::Test {
 protected:
  // Settings are cached in the process, so without this a test could start with those of the test
  // before it.
  void TearDown() override { config::clear_settings_cache(); }

  // The callback refers to the fixture and must not be kept beyond the test.
  Changed counted() {
    return [this] { ++changes_; };
  }
  // Reads the file itself and not the cached settings, so the tests see what really reached the
  // disk. The file must exist by then.
  Json settings() const {
    return *json::parse(qb::testing::read_file(data_.path() / "settings.json"));
  }
  // Without a "launcher" section the answer is an empty object, so callers can look for keys
  // straight away.
  Json launcher() const {
    const Json doc = settings();
    return doc.contains("launcher") ? doc["launcher"] : Json::object();
  }
  // An unexpected success becomes text that no expected message matches, so the comparison fails
  // and prints the answer instead of reading an error that is not there.
  static std::string error_of(const Answer& answer) {
    return answer.has_value() ? "(no error: " + answer->dump() + ")" : answer.error();
  }
  // Creates a valid profile and returns its id, or an empty string after recording a failure. It
  // adds one to changes_. The label is pasted into the JSON unescaped, so it must not contain
  // quotes or backslashes.
  std::string create(std::string_view label) {
    auto created = profiles_create(
        args(std::string(R"({"draft":{"label":")") + std::string(label) + std::string(kDraftTail)),
        counted());
    EXPECT_TRUE(created.has_value()) << error_of(created);
    return created ? created->at("id").template get<std::string>() : std::string();
  }
  // The ids in the order in which the list command gives them, which is what the ordering checks
  // rely on.
  std::vector<std::string> listed_ids() {
    std::vector<std::string> ids;
    const Json listed = *profiles_list(nullptr);
    for (const auto& summary : listed) ids.push_back(summary["id"]);
    return ids;
  }

  // Continues the text that create() starts: the first quote closes the label, and the four braces
  // at the end close the chat entry, api_configs, the draft and the whole argument object.
  static constexpr std::string_view kDraftTail =
      R"(","provider":"deepseek","auth_mode":"api_key","credentials":{"api_key":"k"},)"
      R"("api_configs":{"openai-chat":{"enabled":true}}}})";

  qb::testing::TempDir data_{"desktop-profiles"};
  // Declared after data_ because it needs that path; members are destroyed in reverse, so the
  // variable is restored before the folder goes away.
  qb::testing::ScopedEnv data_env_{"QUILLBAY_DATA_DIR", data_.path().string()};
  int changes_ = 0;
};

TEST_F(ProfileCommands, ProfilesAreCreatedSavedOrderedAndDeletedWithOneAnnouncementEach) {
  EXPECT_EQ(*profiles_list(nullptr), Json::array());
  const std::string a = create("Same");
  // Labels need not be unique: the same one twice gives two profiles with different ids.
  const std::string b = create("Same");
  EXPECT_NE(a, b);
  EXPECT_EQ(listed_ids(), (std::vector<std::string>{a, b}));
  EXPECT_EQ(changes_, 2);

  // A summary names the provider and what the profile can launch.
  Json summary = (*profiles_list(nullptr))[0];
  EXPECT_EQ(summary["providerLabel"], "DeepSeek");
  EXPECT_EQ(summary["apiTypes"], Json({"openai-chat"}));
  // The list must not carry the API key that was stored with the draft.
  EXPECT_FALSE(summary.contains("credentials"));

  // Upsert of a new id creates it and lists it once, however often it is repeated.
  const Json upsert = args(
      R"({"id":"mine","draft":["Mine","deepseek","api_key",{},{"openai-chat":{"enabled":true}}]})");
  // This draft is an array: label, provider, auth mode, credentials and API configurations by
  // position. Both forms are accepted.
  ASSERT_TRUE(profiles_upsert(upsert, counted()).has_value());
  ASSERT_TRUE(profiles_upsert(upsert, counted()).has_value());
  EXPECT_EQ(listed_ids(), (std::vector<std::string>{a, b, "mine"}));
  Json stored = *profiles_get(args(R"({"id":"mine"})"));
  EXPECT_EQ(stored["label"], "Mine");
  EXPECT_FALSE(stored.value("use_settings_proxy", false));

  // Only "mine" is named, so it moves to the front and the profiles left out follow in their
  // previous order.
  ASSERT_TRUE(profiles_reorder(args(R"({"profileIds":["mine"]})"), counted()).has_value());
  EXPECT_EQ(listed_ids(), (std::vector<std::string>{"mine", a, b}));
  ASSERT_TRUE(profiles_delete(args(R"({"id":"mine"})"), counted()).has_value());
  EXPECT_EQ(error_of(profiles_get(args(R"({"id":"mine"})"))), "profile 'mine' not found");
  // Two creations, two upserts, one reorder and one deletion make six; the repeated upsert counts
  // although it changes nothing in the list.
  EXPECT_EQ(changes_, 6);
}

TEST_F(ProfileCommands, BadDraftsAreRefusedBeforeAnyFileIsWrittenAndAnnounceNothing) {
  // In turn: an object without auth_mode, an array that is too short, an array with a ninth
  // element, and a draft that is neither object nor array.
  const char* refused[] = {
      R"({"draft":{"label":"A","provider":"deepseek"}})",
      R"({"draft":["A","deepseek"]})",
      R"({"draft":["A","deepseek","api_key",{},{},false,{},{},"ninth"]})",
      R"({"draft":"A"})",
  };
  for (const char* text : refused) {
    auto answer = profiles_create(args(text), counted());
    ASSERT_FALSE(answer.has_value()) << text;
    EXPECT_TRUE(answer.error().starts_with("invalid args `draft` for command `profiles_create`"))
        << answer.error();
  }
  EXPECT_FALSE(std::filesystem::exists(data_.path() / "profiles"));
  // An unknown extra key is ignored; a store refusal announces nothing.
  auto unknown = profiles_upsert(
      args(R"({"id":"x","draft":{"label":"A","provider":"nope","auth_mode":"api_key","x":1,)"
           R"("api_configs":{"openai-chat":{"enabled":true}}}})"),
      counted());
  // The shape of this draft is fine, so the refusal comes from the provider lookup and has no
  // "invalid args" prefix.
  EXPECT_EQ(error_of(unknown), "unknown provider 'nope'");
  EXPECT_EQ(changes_, 0);
}

TEST_F(ProfileCommands, LauncherChangesAreCheckedStoredAndAnnounced) {
  const std::string profile = create("P");
  // Drops the announcement of the profile just created, so that the count can be compared with the
  // successes below.
  changes_ = 0;
  struct Case {
    Answer (*body)(const Json&, const Changed&);
    std::string call;
    std::string error;  // empty: succeeds
  };
  // The cases run in this order on one data folder, and the checks after the loop look at what all
  // the successful ones left behind. Adding or moving a case can therefore change those results.
  const Case cases[] = {
      {launcher_set_selected_agent, R"({"agentId":"claude-code"})", ""},
      {launcher_set_selected_agent, R"({"agentId":"nobody"})", "unknown agent: 'nobody'"},
      {launcher_set_default, R"({"agentId":"codex","profileId":"ghost"})",
       "profile 'ghost' not found"},
      {launcher_set_default, R"({"agentId":"codex","profileId":"   "})", ""},
      {launcher_set_agent_launch_args,
       R"({"agentId":"codex","launchArgs":{"terminal":["  --fast ","",""," "]}})", ""},
      {launcher_set_agent_launch_args, R"({"agentId":"codex","launchArgs":{"terminal":["a\nb"]}})",
       "terminal launch args cannot contain line breaks"},
      {launcher_set_agent_launch_args, R"({"agentId":"codex","launchArgs":[[],["x\u0000"]]})",
       "acp launch args cannot contain line breaks"},
      {launcher_set_compatibility_bridge, R"({"mode":"Auto"})",
       "unknown compatibility bridge mode: 'Auto'"},
      {launcher_set_compatibility_bridge, R"({"mode":"off"})", ""},
      {launcher_set_local_agent_api_agent, R"({"agentId":" Nobody ","enabled":true})",
       "Unknown agent 'Nobody'"},
      {launcher_set_local_agent_api_agent, R"({"agentId":"codex","enabled":true})", ""},
      {launcher_set_local_agent_api_agent, R"({"agentId":"Claude","enabled":true})", ""},
      {launcher_set_local_agent_api_agent, R"({"agentId":"codex","enabled":true})", ""},
      {launcher_set_local_agent_api_enabled, R"({"enabled":true})", ""},
      {launcher_set_profile_connection,
       R"({"profileId":"ghost","agentId":"qb-agent","preference":{}})",
       "unsupported connection target: 'qb-agent'"},
      {launcher_set_profile_connection,
       R"({"profileId":"ghost","agentId":"codex","preference":{}})", "profile 'ghost' not found"},
  };
  int successes = 0;
  for (const auto& c : cases) {
    auto answer = c.body(args(c.call), counted());
    if (c.error.empty()) {
      ASSERT_TRUE(answer.has_value()) << c.call << ": " << answer.error();
      EXPECT_EQ(*answer, Json(nullptr));
      ++successes;
    } else {
      EXPECT_EQ(error_of(answer), c.error) << c.call;
    }
    // Checked after every case: a success adds exactly one announcement and a refusal adds none.
    EXPECT_EQ(changes_, successes) << c.call;
  }
  Json stored = launcher();
  // "claude-code" was sent; the agent is stored under its catalog id.
  EXPECT_EQ(stored["selected_agent"], "claude");
  EXPECT_EQ(stored["default_agent"], "codex");
  // The profile id sent was only spaces, which counts as no profile, so no key is written.
  EXPECT_FALSE(stored.contains("default_profile_id"));
  // Four arguments were sent: "  --fast " is trimmed and the three blank ones are dropped.
  EXPECT_EQ(stored["agents"]["codex"]["launch_args"], args(R"({"terminal":["--fast"]})"));
  EXPECT_EQ(stored["compatibility_bridge"], "off");
  // The calls enabled codex, Claude and codex again. The stored list has each agent once, in
  // sorted order and by catalog id.
  EXPECT_EQ(settings()["local_agent_api"], args(R"({"agents":["claude","codex"],"enabled":true})"));

  // 65 entries fail even when most are blank; removing an agent removes every copy.
  Json many = args(R"({"agentId":"codex","launchArgs":{"acp":[]}})");
  // One real argument and 64 blank ones: were the blanks dropped before counting, a single entry
  // would remain and pass.
  for (int i = 0; i < 65; ++i) many["launchArgs"]["acp"].push_back(i == 0 ? "x" : " ");
  EXPECT_EQ(error_of(launcher_set_agent_launch_args(many, counted())),
            "acp launch args cannot exceed 64 entries");
  ASSERT_TRUE(
      launcher_set_local_agent_api_agent(args(R"({"agentId":"codex","enabled":false})"), counted())
          .has_value());
  EXPECT_EQ(settings()["local_agent_api"]["agents"], Json({"claude"}));
  (void)profile;
}

TEST_F(ProfileCommands, AProfileConnectionIsStoredInTheProfileAndShownInTheView) {
  auto created = profiles_create(
      args(
          R"({"draft":{"label":"X","provider":"xai","auth_mode":"api_key",)"
          R"("api_configs":{"openai-responses":{"enabled":true},"openai-chat":{"enabled":true}}}})"),
      counted());
  ASSERT_TRUE(created.has_value()) << created.error();
  const std::string id = created->at("id").get<std::string>();
  // Built by hand and not from a literal, because the profile id is known only at run time.
  Json call = Json::object();
  call["profileId"] = id;
  call["agentId"] = "codex";
  call["preference"] = args(R"({"selectedApiType":"openai-responses"})");
  auto stored = launcher_set_profile_connection(call, counted());
  ASSERT_TRUE(stored.has_value()) << stored.error();
  Json profile = *profiles_get(args(R"({"id":")" + id + "\"}"));
  EXPECT_EQ(profile["connections"]["codex"]["selectedApiType"], "openai-responses");
  Json view = *launcher_get_preferences(nullptr);
  // The view repeats the connection under the profile's id, so the window need not load the whole
  // profile for it.
  EXPECT_EQ(view["profileConnections"][id]["codex"]["selectedApiType"], "openai-responses");
  // A number where an API type name belongs is refused as a bad argument, before anything is
  // stored.
  call["preference"] = args(R"({"selectedApiType":7})");
  EXPECT_TRUE(error_of(launcher_set_profile_connection(call, counted()))
                  .starts_with("invalid args `preference`"));
  // The creation and the first preference; the refused one adds nothing.
  EXPECT_EQ(changes_, 2);
}

TEST_F(ProfileCommands, TheTerminalChoiceIsCheckedAgainstThisPlatformAndIsNotAnnounced) {
  qb::testing::TempDir bin{"terminal-bin"};
  // PATH holds just an empty folder, so no terminal of the machine running the test can be found.
  qb::testing::ScopedEnv path{"PATH", bin.path().string()};
  // Three different refusals: an id that does not exist, one that belongs to another platform, and
  // one that fits this platform but has no program installed.
  EXPECT_EQ(error_of(launcher_set_terminal(args(R"({"terminalId":"foo"})"))),
            "unknown terminal: 'foo'");
  EXPECT_EQ(error_of(launcher_set_terminal(args(R"({"terminalId":"powershell"})"))),
            "terminal 'powershell' is not supported on this platform");
  EXPECT_EQ(error_of(launcher_set_terminal(args(R"({"terminalId":"system-terminal"})"))),
            "terminal 'system-terminal' is not installed");
  // An executable named xterm on PATH is enough for the system terminal to count as installed.
  qb::testing::write_script(bin.path() / "xterm", "exit 0");
  ASSERT_TRUE(launcher_set_terminal(args(R"({"terminalId":"system-terminal"})")).has_value());
  EXPECT_EQ(launcher()["terminal"], "system-terminal");
  EXPECT_EQ(changes_, 0);
}

TEST_F(ProfileCommands, WorkspacesAreRegisteredUnlessBuiltInAndListedOnce) {
  const auto builtin = config::workspaces_dir();
  // The built-in folder has to exist before it is passed to the command below, which accepts
  // directories only.
  std::filesystem::create_directories(builtin);
  const auto project = data_.dir("my project");
  const auto file = data_.file("note.txt", "x");

  // With nothing registered: the built-in folder alone.
  Json alone = launcher_workspaces(std::nullopt);
  ASSERT_EQ(alone.size(), 1u) << alone.dump();
  EXPECT_EQ(alone[0]["label"], "Default workspace");
  EXPECT_EQ(alone[0]["kind"], "built-in");
  EXPECT_EQ(alone[0]["isDefault"], true);
  EXPECT_EQ(alone[0]["path"], alone[0]["detail"]);

  Json call = Json::object();
  call["workspacePath"] = file.string();
  EXPECT_EQ(error_of(launcher_set_workspace(call, counted())),
            "workspace is not a directory: " + file.string());
  // Choosing the built-in folder succeeds and is announced, but it is not added to the registered
  // workspaces.
  call["workspacePath"] = builtin.string();
  call["agentId"] = "codex";
  ASSERT_TRUE(launcher_set_workspace(call, counted()).has_value());
  EXPECT_FALSE(settings().contains("workspaces") && !settings()["workspaces"].empty());
  // An agent the catalog does not know keeps the text as received.
  call["workspacePath"] = project.string();
  call["agentId"] = "My-Agent";
  ASSERT_TRUE(launcher_set_workspace(call, counted()).has_value());
  // The stored path is the canonical one, so the expectation resolves links in the temporary path
  // too.
  EXPECT_EQ(launcher()["agents"]["My-Agent"]["workspace"],
            std::filesystem::canonical(project).string());
  EXPECT_EQ(settings()["workspaces"].size(), 1u);
  // The same folder again is accepted and announced but not registered a second time. That makes
  // three announcements: the built-in folder once and the project twice.
  ASSERT_TRUE(launcher_set_workspace(call, counted()).has_value());
  EXPECT_EQ(settings()["workspaces"].size(), 1u);
  EXPECT_EQ(changes_, 3);

  Json listed = launcher_workspaces(std::nullopt);
  ASSERT_EQ(listed.size(), 2u) << listed.dump();
  EXPECT_EQ(listed[1]["label"], "my project");
  EXPECT_EQ(listed[1]["kind"], "workspace");

  // An agent's own folder that is not registered comes last, as "selected".
  const std::string canonical = std::filesystem::canonical(project).string();
  qb::testing::write_file(
      data_.path() / "settings.json",
      R"({"launcher":{"agents":{"claude":{"workspace":")" + canonical + R"("}}}})");
  // The file was written behind the back of the settings code, so the cache must go or the old
  // content would be used.
  config::clear_settings_cache();
  // Asked for as "claude-code", while the file has the folder under "claude": the id is resolved
  // before the lookup.
  Json mine = launcher_workspaces(std::string("claude-code"));
  ASSERT_EQ(mine.size(), 2u) << mine.dump();
  EXPECT_EQ(mine[1]["kind"], "selected");
  EXPECT_EQ(mine[1]["path"], canonical);
  EXPECT_EQ(mine[1]["label"], "my project");
  // Another agent does not see that folder, which leaves the built-in one.
  EXPECT_EQ(launcher_workspaces(std::string("codex")).size(), 1u);
}

TEST(SessionShortId, CutsCharactersNotBytes) {
  EXPECT_EQ(session_short_id("abcde"), "abcde");
  EXPECT_EQ(session_short_id("0123456789abcdef0123456789abcdef0123"), "01234567");
  // Each é takes two bytes in UTF-8, so the eight expected characters are 16 bytes; a cut at eight
  // bytes would leave four of them.
  EXPECT_EQ(session_short_id("ééééééééé"), "éééééééé");
  EXPECT_EQ(session_short_id(""), "");
}

// With no settings file the view still has every key, filled with defaults.
TEST_F(ProfileCommands, ThePreferenceViewHasItsKeysInOrderAndNullForNoDefaultProfile) {
  Json view = *launcher_get_preferences(nullptr);
  std::vector<std::string> keys;
  // Walks the keys as the view holds them, so a changed order fails as well as a missing key.
  for (auto it = view.begin(); it != view.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"terminal", "options", "workspace", "workspaceOptions",
                                            "selectedAgent", "agentPreferences", "defaultAgent",
                                            "defaultProfileId", "enabledAgents", "defaultProfiles",
                                            "compatibilityBridge", "localAgentApiEnabled",
                                            "localAgentApiAgents", "profileConnections"}));
  // The key is present with null, not left out.
  EXPECT_TRUE(view["defaultProfileId"].is_null());
  EXPECT_EQ(view["compatibilityBridge"], "auto");
  EXPECT_EQ(view["options"][0]["id"], "system-terminal");
  EXPECT_EQ(view["agentPreferences"], Json::object());
}

}  // namespace
}  // namespace qb::desktop::profiles

namespace qb::desktop::profiles {
namespace {

TEST(GoogleSignIn, WithoutAClientNothingIsOpenedAndTheStatusSaysSignedOut) {
  qb::testing::TempDir data{"google-sign-in"};
  qb::testing::ScopedEnv data_env{"QUILLBAY_DATA_DIR", data.path().string()};
  // Both variables are removed for the test, so a client configured on the machine running it
  // cannot start a real sign-in.
  qb::testing::ScopedEnv id{"QUILLBAY_GOOGLE_OAUTH_CLIENT_ID", std::nullopt};
  qb::testing::ScopedEnv secret{"QUILLBAY_GOOGLE_OAUTH_CLIENT_SECRET", std::nullopt};
  rt::Runtime runtime;
  // The login is a coroutine and needs a runtime to drive it; the status further down is a plain
  // call and works after the runtime has stopped.
  auto login = runtime.block_on(profiles_google_oauth_login(nullptr));
  runtime.stop();
  ASSERT_FALSE(login.has_value());
  EXPECT_EQ(login.error(),
            "Google OAuth client is not configured; set QUILLBAY_GOOGLE_OAUTH_CLIENT_ID and "
            "QUILLBAY_GOOGLE_OAUTH_CLIENT_SECRET");
  auto status = profiles_google_oauth_status(nullptr);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ((*status)["signedIn"], false);
  // Signed out, the status leaves the expiry out altogether instead of giving null.
  EXPECT_FALSE(status->contains("expiresAt"));
  // Neither the refused login nor the status query may create the folder.
  EXPECT_FALSE(std::filesystem::exists(data.path() / "google-oauth"));
}

}  // namespace
}  // namespace qb::desktop::profiles
