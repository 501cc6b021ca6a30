// Settings updates from several processes at once are serialised by the settings lock file.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/json/json.h"
#include "tests/integration/process_util.h"

namespace qb::testing {
namespace {

TEST(FoundationSettingsTest, ConcurrentUpdatesFromTwoProcessesLoseNone) {
  const auto dir =
      std::filesystem::temp_directory_path() / ("qb-settings-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  ::setenv("QUILLBAY_DATA_DIR", dir.c_str(), 1);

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

  std::ifstream in(dir / "settings.json");
  std::stringstream text;
  text << in.rdbuf();
  const auto doc = json::Json::parse(text.str());
  EXPECT_EQ(doc.at("counter").get<int>(), 2 * kUpdates);
  for (int i = 0; i < kUpdates; ++i) {
    for (const char* tag : {"a", "b"}) {
      const std::string key = std::string(tag) + "_" + std::to_string(i);
      ASSERT_TRUE(doc.contains(key)) << key;
      EXPECT_EQ(doc.at(key).get<int>(), i);
    }
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace qb::testing
