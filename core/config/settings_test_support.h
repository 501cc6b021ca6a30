#pragma once

// A temporary data directory for the tests of the settings and of everything that keeps files
// in the data directory.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "core/config/settings.h"
#include "core/testing/env.h"
#include "core/testing/files.h"
#include "core/testing/temp_dir.h"

namespace qb::config::testing {

// A fresh folder that serves as the data directory (QUILLBAY_DATA_DIR) for one test, with an
// empty settings cache before and after.
class TempDataDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.set("QUILLBAY_DATA_DIR", root().string());
    clear_settings_cache();
  }
  void TearDown() override { clear_settings_cache(); }

  void write_settings(const std::string& text) const {
    qb::testing::write_file(root() / "settings.json", text);
  }

  const std::filesystem::path& root() const { return root_.path(); }

 private:
  qb::testing::TempDir root_{"settings"};

 protected:
  qb::testing::ScopedEnv env_;
};

}  // namespace qb::config::testing
