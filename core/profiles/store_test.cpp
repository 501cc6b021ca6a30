/*
 * Checks the store against real files in a temporary data folder. The fixture's tests seed
 * settings.json with raw text, call the store, then read the files back from disk. Settings are
 * compared as dumped text, so the position of each key counts as well as its value. The id,
 * catalog and legacy-key tests need no stored profiles and run without the fixture.
 */
#include "core/profiles/store.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/config/settings_test_support.h"
#include "core/platform/files.h"
#include "core/profiles/profile_files.h"
#include "core/testing/files.h"

namespace qb::profiles {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::StartsWith;

// Builds a profile that passes check_against_catalog unchanged, so a test can alter one field and
// know what caused a refusal. The credential is there so that error messages can be searched for
// it.
ProfileDef make_profile(std::string id, std::string label = "Label",
                        std::string provider = "deepseek") {
  ProfileDef profile;
  profile.id = std::move(id);
  profile.label = std::move(label);
  profile.provider = std::move(provider);
  profile.credentials["api_key"] = "sk-secret";
  profile.api_configs["anthropic"].enabled = true;
  return profile;
}

using qb::testing::read_file;

class ProfileStore : public config::testing::TempDataDirTest {
 protected:
  // Reads the file anew on each call and throws if it is not valid JSON, so it suits only tests
  // that left the settings well formed.
  json::Json settings() const { return json::Json::parse(read_file(root() / "settings.json")); }

  std::vector<std::string> listed_ids() const {
    std::vector<std::string> ids;
    for (const ProfileDef& p : list_profiles()) ids.push_back(p.id);
    return ids;
  }

  // A failed ASSERT here ends only this helper; the calling test carries on after recording the
  // failure.
  void create(const ProfileDef& profile) {
    auto created = create_profile(profile);
    ASSERT_TRUE(created) << created.error().message();
  }
};

TEST(ProfileStoreIds, GenerateProfileId) {
  // The leading space and trailing tab must be trimmed before the provider is checked and used as
  // the prefix.
  auto id = generate_profile_id(" moonshot\t");
  ASSERT_TRUE(id) << id.error();
  EXPECT_THAT(*id, MatchesRegex("moonshot-[a-z0-9]{12}"));
  // Two draws of 12 characters out of 36 could be equal only by a negligible chance.
  EXPECT_NE(*generate_profile_id("moonshot"), *id);

  // The longest provider allowed: 64 characters are cut to 51, and the dash and 12 random
  // characters bring the id back to 64. The first 52 characters are thus the cut prefix and the
  // dash.
  const std::string long_provider(64, 'p');
  auto long_id = generate_profile_id(long_provider);
  ASSERT_TRUE(long_id);
  EXPECT_EQ(long_id->size(), 64u);
  EXPECT_EQ(long_id->substr(0, 52), std::string(51, 'p') + "-");

  for (std::string bad : {"Moonshot", "", "a b", "x.y"}) {
    auto refused = generate_profile_id(bad);
    ASSERT_FALSE(refused) << bad;
    EXPECT_EQ(refused.error(), "invalid provider id '" + bad +
                                   "': generated profile ids require ^[a-z0-9_-]{1,64}$ "
                                   "provider ids");
  }
}

TEST(ProfileStoreIds, NoRandomBytesNoProfileId) {
  // Must stay alive during the call below. EIO is error 5, which gives the text and the number in
  // the expected message.
  platform::testing::FailingRandomBytes failing(std::error_code(EIO, std::system_category()));
  EXPECT_EQ(generate_profile_id("moonshot"),
            std::unexpected(
                std::string("failed to generate random bytes: Input/output error (os error 5)")));
}

TEST(ProfileStoreIds, CheckAgainstCatalog) {
  // `change` is applied to a fresh valid profile, so the cases do not affect one another.
  struct Case {
    std::string name;
    std::function<void(ProfileDef&)> change;
    std::optional<std::string> error;  // none: accepted
  };
  // The provider is matched with case, so "Deepseek" is unknown. The same unsupported kind is
  // accepted when disabled and refused when enabled. The label with a NUL is built with an
  // explicit length, as the literal alone would end at the NUL and become "a".
  const std::vector<Case> cases = {
      {"valid", [](ProfileDef&) {}, std::nullopt},
      {"custom provider", [](ProfileDef& p) { p.provider = "custom"; }, std::nullopt},
      {"blank label", [](ProfileDef& p) { p.label = " "; }, "profile label must not be empty"},
      {"unknown provider", [](ProfileDef& p) { p.provider = "Deepseek"; },
       "unknown provider 'Deepseek'"},
      {"disabled kind the provider lacks",
       [](ProfileDef& p) { p.api_configs["gemini"].enabled = false; }, std::nullopt},
      {"enabled kind the provider lacks",
       [](ProfileDef& p) { p.api_configs["gemini"].enabled = true; },
       "provider 'deepseek' does not support api kind 'gemini'"},
      {"endpoint id equal to the kind of an endpoint without id",
       [](ProfileDef& p) { p.api_configs["anthropic"].endpoint_id = "anthropic"; }, std::nullopt},
      {"unknown endpoint id",
       [](ProfileDef& p) { p.api_configs["anthropic"].endpoint_id = "default"; },
       "provider 'deepseek' does not support api kind 'anthropic' endpoint_id 'default'"},
      {"label with a NUL", [](ProfileDef& p) { p.label = std::string("a\0b", 3); },
       "profile label must not contain control characters"},
      {"label with a line feed", [](ProfileDef& p) { p.label = "a\nb"; },
       "profile label must not contain control characters"},
  };
  for (const Case& c : cases) {
    ProfileDef profile = make_profile("p");
    c.change(profile);
    auto checked = check_against_catalog(profile);
    if (!c.error) {
      EXPECT_TRUE(checked) << c.name << ": " << checked.error().message();
      // Accepted cases stop here, because reading error() from a successful result is not allowed.
      continue;
    }
    ASSERT_FALSE(checked) << c.name;
    EXPECT_EQ(checked.error().kind(), ProfileError::Kind::Invalid) << c.name;
    EXPECT_EQ(checked.error().message(), *c.error) << c.name;
  }
}

TEST_F(ProfileStore, CreateWritesPrivatelyAndOrdersOnce) {
  // The order is a string here, not an array. It must be replaced in its own place, ahead of
  // "theme", rather than added at the end.
  write_settings(R"({"profile_order": "x", "theme": "dark"})");
  ProfileDef profile = make_profile("a");
  create(profile);
  profile.label = "Renamed";
  // The second create replaces the file with the new label but must not add the id again.
  create(profile);

  EXPECT_EQ(settings().dump(), R"({"profile_order":["a"],"theme":"dark"})");
  EXPECT_EQ(read_file(root() / "profiles" / "a.json"), profile.to_pretty_json());
  struct stat st {};
  ASSERT_EQ(::stat((root() / "profiles" / "a.json").c_str(), &st), 0);
  // The mask drops the file type bits from st_mode and leaves the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((root() / "profiles").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_TRUE(std::filesystem::exists(root() / "profiles" / ".a.json.lock"));

  // A missing key is added last.
  write_settings(R"({"theme": "dark"})");
  create(make_profile("b"));
  EXPECT_EQ(settings().dump(), R"({"theme":"dark","profile_order":["b"]})");

  // An invalid profile touches nothing.
  auto refused = create_profile(make_profile("c", "Label", "nope"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), ProfileError::Kind::Invalid);
  // A missing lock file shows that the catalog check came before lock_profile.
  EXPECT_FALSE(std::filesystem::exists(root() / "profiles" / ".c.json.lock"));
}

TEST_F(ProfileStore, CreateKeepsTheFileWhenSettingsCannotBeParsed) {
  create(make_profile("z", "Zed"));
  // The text breaks off in the middle of the object, so the settings step fails after the profile
  // file has been written.
  write_settings(R"({"profile_order": ["z"], "profile_order")");
  auto created = create_profile(make_profile("a", "Alpha"));
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error().kind(), ProfileError::Kind::Internal);
  EXPECT_THAT(created.error().message(),
              StartsWith("parse " + (root() / "settings.json").string()));
  EXPECT_THAT(created.error().message(), ::testing::Not(HasSubstr("sk-secret")));
  EXPECT_TRUE(std::filesystem::exists(root() / "profiles" / "a.json"));
  // Without a readable order the listing falls back to the labels.
  EXPECT_EQ(listed_ids(), (std::vector<std::string>{"a", "z"}));
}

TEST_F(ProfileStore, UpdateAppliesTheModificationUnderTheLock) {
  auto missing = update_profile("a", [](ProfileDef&) -> std::expected<void, std::string> {
    ADD_FAILURE() << "no profile to modify";
    return {};
  });
  // The call succeeds and its value is false: a missing profile is an answer, not an error. The
  // callback must not run, and the profiles folder must not appear.
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);
  EXPECT_FALSE(std::filesystem::exists(root() / "profiles"));

  create(make_profile("a"));
  // Each refusal below is compared with this text, to show that a failed update leaves the stored
  // file unchanged.
  const std::string before = read_file(root() / "profiles" / "a.json");
  struct Case {
    std::string name;
    ProfileModification modify;
    ProfileError::Kind kind;
    std::string message;
  };
  // Only the callback's own refusal is Invalid. A changed id and a profile that no longer
  // serializes are both Internal, although the callback caused them too.
  const std::vector<Case> refusals = {
      {"refused",
       [](ProfileDef&) -> std::expected<void, std::string> { return std::unexpected("not today"); },
       ProfileError::Kind::Invalid, "not today"},
      {"id changed",
       [](ProfileDef& p) -> std::expected<void, std::string> {
         p.id = "b";
         return {};
       },
       ProfileError::Kind::Internal, "profile update cannot change id 'a' to 'b'"},
      {"made invalid",
       [](ProfileDef& p) -> std::expected<void, std::string> {
         p.label = "";
         return {};
       },
       ProfileError::Kind::Internal, "profile label must not be empty"},
  };
  for (const Case& c : refusals) {
    auto updated = update_profile("a", c.modify);
    ASSERT_FALSE(updated) << c.name;
    EXPECT_EQ(updated.error().kind(), c.kind) << c.name;
    EXPECT_EQ(updated.error().message(), c.message) << c.name;
    EXPECT_EQ(read_file(root() / "profiles" / "a.json"), before) << c.name;
  }

  auto updated = update_profile("a", [](ProfileDef& p) -> std::expected<void, std::string> {
    p.label = "New";
    return {};
  });
  // The first half tests that the call succeeded, the second that a profile was found and stored.
  ASSERT_TRUE(updated && *updated);
  EXPECT_EQ(load_profile("a")->label, "New");

  // A file whose id is not its stem, and an id that breaks the rule.
  auto copied = make_profile("other");
  // Written past the store, since create_profile names the file after the id and could not produce
  // this mismatch.
  std::ofstream(root() / "profiles" / "c.json") << copied.to_pretty_json();
  auto mismatch =
      update_profile("c", [](ProfileDef&) -> std::expected<void, std::string> { return {}; });
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error().message(), "profile id 'other' does not match filename stem 'c'");
  auto bad =
      update_profile("A b", [](ProfileDef&) -> std::expected<void, std::string> { return {}; });
  ASSERT_FALSE(bad);
  // update_profile reports a malformed id as Internal, while delete_profile reports the same id as
  // Invalid.
  EXPECT_EQ(bad.error().kind(), ProfileError::Kind::Internal);
  EXPECT_EQ(bad.error().message(), "invalid profile id 'A b'");
}

TEST_F(ProfileStore, DeleteRemovesFileStateAndReferences) {
  create(make_profile("a"));
  create(make_profile("b"));
  // The nested folder makes sure the state is removed with its contents, not just when empty.
  std::filesystem::create_directories(root() / "profile-state" / "a" / "claude");
  // Lists "a" twice and as the launcher's default. Both order entries must go, and so must the
  // whole "launcher" object, which holds nothing else.
  write_settings(
      R"({"profile_order": ["a", "b", "a"], "launcher": {"default_profile_id": "a"}, "x": 1})");
  ASSERT_TRUE(delete_profile("a"));
  EXPECT_FALSE(std::filesystem::exists(root() / "profiles" / "a.json"));
  EXPECT_FALSE(std::filesystem::exists(root() / "profile-state" / "a"));
  EXPECT_EQ(settings().dump(), R"({"profile_order":["b"],"x":1})");

  // No file: references go, the state folder stays; an emptied order disappears and the last
  // key takes its place.
  std::filesystem::create_directories(root() / "profile-state" / "b2");
  write_settings(R"({"profile_order": ["b2"], "y": 2, "z": 3})");
  ASSERT_TRUE(delete_profile("b2"));
  EXPECT_TRUE(std::filesystem::exists(root() / "profile-state" / "b2"));
  EXPECT_EQ(settings().dump(), R"({"z":3,"y":2})");

  auto bad = delete_profile("A b");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), ProfileError::Kind::Invalid);
  EXPECT_EQ(bad.error().message(), "invalid profile id 'A b'");
  // The id was refused before a lock file could be named after it.
  EXPECT_FALSE(std::filesystem::exists(root() / "profiles" / ".A b.json.lock"));
}

TEST_F(ProfileStore, ListAndReorderFollowTheStoredOrder) {
  create(make_profile("b", "beta"));
  create(make_profile("a", "Alpha"));
  // " b " is trimmed and places b, "x" has no file, the second "b" is already placed and 7 is not
  // a string. Then a follows as unlisted, though by label alone Alpha would come first.
  write_settings(R"({"profile_order": [" b ", "x", "b", 7]})");
  EXPECT_EQ(listed_ids(), (std::vector<std::string>{"b", "a"}));

  create(make_profile("c", "Gamma"));
  write_settings(R"({"profile_order": ["b", "gone"], "k": 0})");
  // " c " is trimmed and leads, "zz" has no file and the second "c" is a repeat. The stored "b"
  // comes next, "gone" is dropped, and a, which neither list names, ends the order.
  const std::vector<std::string> request = {" c ", "zz", "c"};
  ASSERT_TRUE(reorder_profiles(request));
  EXPECT_EQ(settings().dump(), R"({"profile_order":["c","b","a"],"k":0})");
  EXPECT_EQ(listed_ids(), (std::vector<std::string>{"c", "b", "a"}));
}

TEST(ProfileStoreLegacyKeys, MoveLegacyKeys) {
  // "old" is tried before "older", whatever their order in the object.
  const std::vector<std::string> legacy = {"old", "older"};
  struct Case {
    std::string before;
    bool changed;
    std::string after;
  };
  // In the first case c moves into the place of the removed "old" and "new" is added last. In the
  // second the existing "new" keeps 0 and the value 1 is discarded. In the third "old" supplies 1,
  // and "older" is removed without being used.
  const std::vector<Case> cases = {
      {R"({"old":1,"b":2,"c":3})", true, R"({"c":3,"b":2,"new":1})"},
      {R"({"new":0,"old":1,"b":2})", true, R"({"new":0,"b":2})"},
      {R"({"older":5,"old":1})", true, R"({"new":1})"},
      {R"({"b":2})", false, R"({"b":2})"},
  };
  for (const Case& c : cases) {
    // Parsed afresh for each case because the function edits the object in place.
    json::Json object = json::Json::parse(c.before);
    EXPECT_EQ(move_legacy_keys(object, "new", legacy), c.changed) << c.before;
    EXPECT_EQ(object.dump(), c.after) << c.before;
  }
}

}  // namespace
}  // namespace qb::profiles
