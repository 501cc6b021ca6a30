// Settings updates from several processes at once are serialised by the settings lock file.

#include <gtest/gtest.h>

#include <filesystem>

#include "core/json/json.h"
#include "core/testing/env.h"
#include "core/testing/files.h"
#include "core/testing/temp_dir.h"
#include "tests/integration/process_util.h"

namespace qb::testing {
namespace {

// Two helper processes update the same settings.json under a temporary data directory, and the
// test then reads the file for lost updates. The shared counter must reach 2 * 200 = 400, and each
// process's keys, a_0 to a_199 and b_0 to b_199, must hold their index.
TEST(FoundationSettingsTest, ConcurrentUpdatesFromTwoProcessesLoseNone) {
  const TempDir dir("settings");
  const ScopedEnv data_dir("QUILLBAY_DATA_DIR", dir.path().string());

  constexpr int kUpdates = 200;
  // A fatal failure inside run_pair only leaves that function; the macro ends the test too.
  ASSERT_NO_FATAL_FAILURE(run_pair("settings_update_helper", kUpdates));

  const auto doc = json::Json::parse(read_file(dir / "settings.json"));
  EXPECT_EQ(doc.at("counter").get<int>(), 2 * kUpdates);
  for (int i = 0; i < kUpdates; ++i) {
    for (const char* tag : {"a", "b"}) {
      const std::string key = std::string(tag) + "_" + std::to_string(i);
      ASSERT_TRUE(doc.contains(key)) << key;
      EXPECT_EQ(doc.at(key).get<int>(), i);
    }
  }
}

}  // namespace
}  // namespace qb::testing
