#include "core/profiles/profile.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>

#include "core/config/settings_test_support.h"

namespace qb::profiles {
namespace {

namespace fs = std::filesystem;

TEST(ProfilesRead, ProfileTextIsReadStrictly) {
  const std::string minimal =
      R"({"id":"a","label":"A","provider":"moonshot","auth_mode":"api_key")";
  struct Case {
    std::string text;
    bool ok;
  };
  const std::vector<Case> cases = {
      {minimal + "}", true},
      {minimal + R"(,"notes":[1,{"x":null}],"credentials":{"api_key":"k","api_key":"k2"}} )"
                 "\n",
       true},
      {minimal + R"(,"api_configs":{"anthropic":{"enabled":true}},"use_settings_proxy":true})",
       true},
      {R"({"id":"a","label":"A","provider":"p","auth_mode":{"google_oauth":null}})", true},
      {R"({"id":"a","provider":"p","auth_mode":"api_key"})", false},               // no label
      {R"({"id":"a","label":null,"provider":"p","auth_mode":"api_key"})", false},  // null label
      {minimal + R"(,"label":"B"})", false},                                       // label twice
      {R"({"id":"a","label":"A","provider":"p","auth_mode":"API_KEY"})", false},
      {R"({"id":"a","label":"A","provider":"p","auth_mode":0})", false},
      {minimal + R"(,"credentials":{"api_key":5}})", false},
      {minimal + R"(,"credentials":null})", false},
      {minimal + R"(,"use_settings_proxy":null})", false},
      {minimal + R"(,"connections":[]})", false},
      {minimal + "} x", false},
      {"[]", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(profile_from_json(c.text).has_value(), c.ok) << c.text;
  }
  auto read = profile_from_json(minimal + R"(,"credentials":{"api_key":"k","api_key":"k2"}})");
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->provider, "moonshot");
  EXPECT_EQ(read->auth_mode, AuthMode::ApiKey);
  EXPECT_EQ(read->credentials.at("api_key"), "k2");  // a map keeps the later value
  EXPECT_EQ(auth_mode_from_json_value("oauth_via_cli").value(), AuthMode::OauthViaCli);
}

TEST(ProfilesLoad, FileNamedAfterAValidIdInTheProfilesFolder) {
  char pattern[] = "/tmp/qb-profiles-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const fs::path root = pattern;
  config::testing::ScopedEnv env;
  env.set("QUILLBAY_DATA_DIR", root.string());
  fs::create_directories(root / "profiles" / "folder.json");
  auto put = [&](const std::string& name, const std::string& id) {
    std::ofstream(root / "profiles" / name)
        << R"({"id":")" + id + R"(","label":"L","provider":"p","auth_mode":"api_key"})";
  };
  put("work_1-x.json", "work_1-x");
  put("Work.json", "Work");
  put(std::string(64, 'a') + ".json", "long");
  put(std::string(65, 'a') + ".json", "too long");
  std::ofstream(root / "profiles" / "broken.json") << "{";

  auto found = load_profile("work_1-x");
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->label, "L");
  EXPECT_TRUE(load_profile(std::string(64, 'a')).has_value());
  for (const std::string& id :
       {std::string("Work"), std::string(65, 'a'), std::string(), std::string("../x"),
        std::string("missing"), std::string("broken"), std::string("folder")}) {
    EXPECT_FALSE(load_profile(id).has_value()) << id;
  }
  fs::remove_all(root);
}

}  // namespace
}  // namespace qb::profiles
