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

TEST(FoundationSettingsTest, ConcurrentUpdatesFromTwoProcessesLoseNone) {
  const TempDir dir("settings");
  const ScopedEnv data_dir("QUILLBAY_DATA_DIR", dir.path().string());

  constexpr int kUpdates = 200;
  {
    Child a({helper_path("settings_update_helper"), "a", std::to_string(kUpdates)});
    Child b({helper_path("settings_update_helper"), "b", std::to_string(kUpdates)});
    for (Child* c : {&a, &b}) {
      ASSERT_EQ(c->read_line(), "started");
      ASSERT_EQ(c->read_line(std::chrono::minutes(3)), "done");
      const int status = c->wait();
      ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
  }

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
