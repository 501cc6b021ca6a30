// The configuration migration rewrites settings.json while another process keeps updating it:
// no update of the other process is lost.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "core/json/json.h"
#include "core/log/log.h"
#include "core/migration/migrate.h"
#include "core/testing/files.h"
#include "core/testing/temp_dir.h"
#include "tests/integration/process_util.h"

namespace qb::testing {
namespace {

// A helper process makes 200 updates to the settings while this process migrates the same
// directory again and again. Afterwards the file must hold every key the helper wrote, with the
// legacy keys replaced. The captured log supplies the number of rewrites, which shows that the
// migration really had work during the race.
TEST(MigrationSettingsTest, AMigrationRacingSettingsUpdatesLosesNone) {
  TempDir root("migration-race");
  const std::filesystem::path dir = root / "data";
  write_file(dir / "settings.json", R"({"bridge": {"port": 1}, "workspaces": []})");
  ::setenv("QUILLBAY_DATA_DIR", dir.c_str(), 1);

  constexpr int kUpdates = 200;
  log::CaptureSink sink;
  int rewrites = 0;
  {
    // Each update brings the legacy "searchTool" back, so the migration rewrites again and again.
    Child updates(
        {helper_path("settings_update_helper"), "a", std::to_string(kUpdates), "searchTool"});
    // Migrating starts only after the helper reports that it is running.
    ASSERT_EQ(updates.read_line(), "started");
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(3);
    bool done = false;
    while (!done) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the updates did not finish";
      ASSERT_TRUE(migration::migrate_data_dir(dir));
      // The short wait for a line also paces the loop, so migrations keep overlapping the updates.
      done = updates.read_line(std::chrono::milliseconds(20)) == "done";
    }
    const int status = updates.wait();
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  // The helper's last updates may have restored "searchTool" after the final pass of the loop, so
  // one more migration runs once it has exited.
  ASSERT_TRUE(migration::migrate_data_dir(dir));
  for (const log::Record& r : sink.records()) {
    EXPECT_NE(r.level, log::Level::Warn) << r.message;
    if (r.message == "completed configuration migration") ++rewrites;
  }
  EXPECT_GE(rewrites, 2) << "the migration should have had settings to rewrite while they changed";

  const auto doc = json::Json::parse(read_file(dir / "settings.json"));
  EXPECT_EQ(doc.at("counter").get<int>(), kUpdates);
  for (int i = 0; i < kUpdates; ++i) {
    const std::string key = "a_" + std::to_string(i);
    // Keys a_0 to a_199 each hold their own index, so a lost update is named in the failure.
    ASSERT_TRUE(doc.contains(key)) << key;
    EXPECT_EQ(doc.at(key).get<int>(), i);
  }
  EXPECT_FALSE(doc.contains("searchTool"));
  EXPECT_FALSE(doc.contains("bridge"));
  EXPECT_EQ(doc.at("api_bridge"), json::Json::parse(R"({"port": 1})"));
  EXPECT_TRUE(doc.at("search_tool").is_number_integer());
}

}  // namespace
}  // namespace qb::testing
