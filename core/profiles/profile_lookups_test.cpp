/*
 * Checks the profile lookups against files in a temporary data directory, and the model id and
 * image target checks, which need no files, against tables. The fixture's store builds a profile
 * and writes it to the path that profile_path gives for its id, which is where the lookups then
 * find it.
 */
#include "core/profiles/profile_lookups.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "core/config/settings_test_support.h"
#include "core/profiles/profile_files.h"

namespace qb::profiles {
namespace {

class ProfileLookups : public config::testing::TempDataDirTest {
 protected:
  // Writes without running validate_profile. A failed ASSERT in here ends store, not the calling
  // test.
  static void store(const std::string& id, const std::string& label, const std::string& provider,
                    std::map<std::string, ProfileConnectionPreference> connections = {}) {
    ProfileDef p;
    p.id = id;
    p.label = label;
    p.provider = provider;
    p.api_configs["anthropic"].enabled = true;
    p.connections = std::move(connections);
    ASSERT_TRUE(write_profile_file(profile_path(id), p.to_pretty_json()));
  }
};

TEST_F(ProfileLookups, LabelAndProviderOfStoredProfiles) {
  store("ds", "Deep", "deepseek");
  store("mine", "Mine", "acme-unknown");
  // Relies on the store calls above having created the folder, because an ofstream does not create
  // directories. The lone brace makes a file that exists but does not parse.
  std::ofstream(profile_path("broken")) << "{";

  EXPECT_EQ(profile_label("ds"), "Deep");
  EXPECT_EQ(profile_provider("ds"), (ProfileProvider{"deepseek", "DeepSeek"}));
  // A provider the catalog does not know names itself.
  EXPECT_EQ(profile_provider("mine"), (ProfileProvider{"acme-unknown", "acme-unknown"}));

  // No id, two ids that break the id pattern, an id without a file and a file that does not parse
  // must look the same to the caller.
  for (std::optional<std::string_view> id :
       {std::optional<std::string_view>{}, std::optional<std::string_view>{"Bad Id"},
        std::optional<std::string_view>{"../ds"}, std::optional<std::string_view>{"absent"},
        std::optional<std::string_view>{"broken"}}) {
    EXPECT_EQ(profile_label(id), std::nullopt) << id.value_or("(none)");
    EXPECT_EQ(profile_provider(id), std::nullopt) << id.value_or("(none)");
  }
}

TEST_F(ProfileLookups, ConnectionsByProfileLeaveOutProfilesWithoutAny) {
  ProfileConnectionPreference chat;
  chat.selected_api_type = "openai-chat";
  // Labels and ids sort in opposite orders: the folder listing yields zeta first, the result alpha
  // first, which shows that it is ordered by id.
  store("zeta", "A first by label", "custom", {{"codex", chat}});
  store("alpha", "Z last by label", "custom", {{"pi", chat}});
  store("plain", "Plain", "custom");

  const SavedConnections got = connections_by_profile();
  std::vector<std::string> ids;
  for (const auto& [id, _] : got) ids.push_back(id);
  EXPECT_EQ(ids, (std::vector<std::string>{"alpha", "zeta"}));
  EXPECT_EQ(got.at("zeta").at("codex"), chat);
}

TEST(ProfileClaudeModelIds, Table) {
  struct Case {
    const char* id;
    bool claude;
  };
  // A family word counts wherever it stands, as in "us.anthropic.claude-v2". The short names must
  // open the id and be followed by '-' or nothing, which turns down "opus4", "sonnets" and
  // "sonnet_4".
  const Case cases[] = {
      {" Claude-Sonnet-4-5[1m] ", true},
      {"claude-opus-4-1", true},
      {"us.anthropic.claude-v2", true},
      {"sonnet", true},
      {"opus-4", true},
      {"haiku-3-5", true},
      {"fable", true},
      {"mythos-2", true},
      {"SONNET", true},
      {"[1m]", false},  // nothing before the suffix: kept whole
      {"opus4", false},
      {"sonnets", false},
      {"sonnet_4", false},
      {"claude-gpt", false},  // another family's word wins
      {"anthropic/kimi-k2", false},
      {"gemini-2.5-pro", false},
      {"GPT-4o", false},
      {"", false},
      {"   ", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_claude_model_id(c.id), c.claude) << c.id;
}

TEST(ProfileImageInputTarget, CompleteOnlyWithEveryPartSet) {
  // The kind carries spaces and still passes, because it is trimmed before the comparison. No
  // profile "work" is stored, as completeness does not depend on one.
  const config::ImageInputSettings complete{true, "work", " anthropic ", "vision"};
  EXPECT_TRUE(is_complete_api_target(complete));
  struct Case {
    const char* what;
    void (*change)(config::ImageInputSettings&);
  };
  const Case incomplete[] = {
      {"disabled", [](config::ImageInputSettings& t) { t.enabled = false; }},
      {"no profile", [](config::ImageInputSettings& t) { t.profile_id.reset(); }},
      {"blank profile", [](config::ImageInputSettings& t) { t.profile_id = " \t"; }},
      {"no kind", [](config::ImageInputSettings& t) { t.api_type.reset(); }},
      {"upper-case kind", [](config::ImageInputSettings& t) { t.api_type = "Anthropic"; }},
      {"unknown kind", [](config::ImageInputSettings& t) { t.api_type = "bedrock"; }},
      {"no model", [](config::ImageInputSettings& t) { t.model.reset(); }},
      {"blank model", [](config::ImageInputSettings& t) { t.model = " "; }},
  };
  for (const auto& c : incomplete) {
    // A fresh copy per case, so that one part differs from the complete target and a failure
    // points to that part.
    config::ImageInputSettings target = complete;
    c.change(target);
    EXPECT_FALSE(is_complete_api_target(target)) << c.what;
  }
}

}  // namespace
}  // namespace qb::profiles
