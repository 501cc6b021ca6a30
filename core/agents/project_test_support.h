#pragma once

// A fixture for the tests of the files the program writes into a project and into the user's
// home: a temporary data directory with a project folder and a home folder (HOME) in it.

#include <filesystem>

#include "core/config/settings_test_support.h"

namespace qb::agents::testing {

class ProjectFilesTest : public config::testing::TempDataDirTest {
 protected:
  void SetUp() override {
    TempDataDirTest::SetUp();
    std::filesystem::create_directories(ws_);
    std::filesystem::create_directories(home_);
    env_.set("HOME", home_.string());
  }

  const std::filesystem::path ws_ = root() / "ws";
  const std::filesystem::path home_ = root() / "home";
};

}  // namespace qb::agents::testing
