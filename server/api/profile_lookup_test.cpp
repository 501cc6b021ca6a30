#include "server/api/profile_lookup.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>

#include "core/config/settings_test_support.h"

namespace qb::server::api {
namespace {

namespace fs = std::filesystem;

TEST(ProfilesLookup, MissingOrInvalidIdIsNotFound) {
  char pattern[] = "/tmp/qb-lookup-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const fs::path root = pattern;
  config::testing::ScopedEnv env;
  env.set("QUILLBAY_DATA_DIR", root.string());
  fs::create_directories(root / "profiles");
  for (const char* id : {"kimi", "Kimi"}) {
    std::ofstream(root / "profiles" / (std::string(id) + ".json"))
        << R"({"id":"kimi","label":"Kimi","provider":"moonshot","auth_mode":"api_key"})";
  }

  auto found = profile_or_not_found("kimi");
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->label, "Kimi");
  // An upper-case id is invalid even though its file exists; the id is echoed unchanged.
  EXPECT_EQ(profile_or_not_found("Kimi").error(), (ApiError{404, "profile 'Kimi' not found"}));
  EXPECT_EQ(profile_or_not_found("gone").error(), (ApiError{404, "profile 'gone' not found"}));
  fs::remove_all(root);
}

}  // namespace
}  // namespace qb::server::api
