/*
 * Checks the lookup against profile files in a temporary data directory, for a stored, an invalid
 * and an absent id.
 */
#include "server/api/profile_lookup.h"

#include <gtest/gtest.h>

#include "core/testing/env.h"
#include "core/testing/temp_dir.h"

namespace qb::server::api {
namespace {

namespace fs = std::filesystem;

TEST(ProfilesLookup, MissingOrInvalidIdIsNotFound) {
  const qb::testing::TempDir root("lookup");
  // Points the store at the temporary directory for the length of the test.
  const qb::testing::ScopedEnv env("QUILLBAY_DATA_DIR", root.path().string());
  // Both files hold the same content, so only the requested id can be why "Kimi" is not found.
  for (const char* id : {"kimi", "Kimi"}) {
    root.file(fs::path("profiles") / (std::string(id) + ".json"),
              R"({"id":"kimi","label":"Kimi","provider":"moonshot","auth_mode":"api_key"})");
  }

  auto found = profile_or_not_found("kimi");
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->label, "Kimi");
  // An upper-case id is invalid even though its file exists; the id is echoed unchanged.
  EXPECT_EQ(profile_or_not_found("Kimi").error(), (ApiError{404, "profile 'Kimi' not found"}));
  EXPECT_EQ(profile_or_not_found("gone").error(), (ApiError{404, "profile 'gone' not found"}));
}

}  // namespace
}  // namespace qb::server::api
