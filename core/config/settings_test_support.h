#pragma once

// Test helpers: scoped environment variables and a temporary data directory.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/config/settings.h"

namespace qb::config::testing {

// Sets or unsets environment variables and restores their earlier values when it goes away.
class ScopedEnv {
 public:
  ScopedEnv() = default;
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  ~ScopedEnv() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second) {
        ::setenv(it->first.c_str(), it->second->c_str(), 1);
      } else {
        ::unsetenv(it->first.c_str());
      }
    }
  }

  void set(const std::string& name, const std::optional<std::string>& value) {
    const char* old = std::getenv(name.c_str());
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// A fresh folder that serves as the data directory (QUILLBAY_DATA_DIR) for one test, with an
// empty settings cache before and after.
class TempDataDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "qb-settings-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    env_.set("QUILLBAY_DATA_DIR", root_.string());
    clear_settings_cache();
  }
  void TearDown() override {
    clear_settings_cache();
    std::error_code ec;
    std::filesystem::permissions(root_, std::filesystem::perms::owner_all, ec);
    std::filesystem::remove_all(root_, ec);
  }

  void write_settings(const std::string& text) const {
    std::ofstream(root_ / "settings.json", std::ios::binary | std::ios::trunc) << text;
  }

  const std::filesystem::path& root() const { return root_; }

  ScopedEnv env_;

 private:
  std::filesystem::path root_;
};

}  // namespace qb::config::testing
