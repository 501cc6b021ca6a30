#pragma once

// Test set-up of the desktop app detection: a data directory (QUILLBAY_DATA_DIR), a local
// application data folder (LOCALAPPDATA) for the Windows install places, and a runtime.

#include <filesystem>

#include "core/config/settings_test_support.h"
#include "core/rt/runtime.h"
#include "core/testing/temp_dir.h"

namespace qb::desktop::apps::testing {

class DesktopAppsTest : public config::testing::TempDataDirTest {
 protected:
  void SetUp() override {
    TempDataDirTest::SetUp();
    env_.set("LOCALAPPDATA", local_.path().string());
  }
  void TearDown() override {
    runtime_.stop();
    TempDataDirTest::TearDown();
  }
  const std::filesystem::path& local() const { return local_.path(); }
  std::filesystem::path desktop_file() const { return root() / "desktop-apps.detected.json"; }

  qb::testing::TempDir local_{"local"};
  rt::Runtime runtime_;
};

}  // namespace qb::desktop::apps::testing
