// Profile writes from two processes at once: the per-profile lock serialises updates of one
// profile, and the settings lock keeps every new id in the display order.

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>

#include "core/config/settings.h"
#include "core/json/json.h"
#include "core/profiles/store.h"
#include "core/testing/env.h"
#include "core/testing/temp_dir.h"
#include "tests/integration/process_util.h"

namespace qb::testing {
namespace {

TEST(ProfileStoreProcesses, ConcurrentCreatesAndUpdatesLoseNothing) {
  const TempDir dir("profiles");
  const ScopedEnv data_dir("QUILLBAY_DATA_DIR", dir.path().string());
  config::clear_settings_cache();

  profiles::ProfileDef shared;
  shared.id = "shared";
  shared.label = "Shared";
  shared.provider = "deepseek";
  shared.api_configs["anthropic"].enabled = true;
  ASSERT_TRUE(profiles::create_profile(shared));

  constexpr int kRounds = 40;
  ASSERT_NO_FATAL_FAILURE(run_pair("profile_store_helper", kRounds));

  std::set<std::string> expected = {"shared"};
  for (int i = 0; i < kRounds; ++i) {
    expected.insert("a-" + std::to_string(i));
    expected.insert("b-" + std::to_string(i));
  }
  // Every profile is listed once and every id is in the stored order once.
  std::multiset<std::string> listed;
  const auto profiles = profiles::list_profiles();
  for (const auto& p : profiles) listed.insert(p.id);
  EXPECT_EQ(listed, std::multiset<std::string>(expected.begin(), expected.end()));
  auto settings = config::read_settings_value();
  ASSERT_TRUE(settings) << settings.error();
  std::multiset<std::string> ordered;
  for (const auto& id : settings->at("profile_order")) ordered.insert(id.get<std::string>());
  EXPECT_EQ(ordered, std::multiset<std::string>(expected.begin(), expected.end()));

  // No update of the shared profile was lost.
  ASSERT_EQ(profiles.front().id, "shared");
  EXPECT_EQ(profiles.front().credentials.size(), 2u * kRounds);
}

}  // namespace
}  // namespace qb::testing
