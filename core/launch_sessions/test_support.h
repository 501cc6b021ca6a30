#pragma once

// Test helpers of the session stores: a temporary data directory and the names of the copies
// a store moves aside.

#include <filesystem>
#include <string>
#include <vector>

#include "core/config/settings_test_support.h"

namespace qb::launch_sessions::testing {

// Names in `dir` that start with `prefix`.
inline std::vector<std::string> names_starting(const std::filesystem::path& dir,
                                               const std::string& prefix) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    const auto name = e.path().filename().string();
    if (name.starts_with(prefix)) names.push_back(name);
  }
  return names;
}

using StoreTest = config::testing::TempDataDirTest;

}  // namespace qb::launch_sessions::testing
