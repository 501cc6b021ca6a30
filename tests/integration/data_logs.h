#pragma once
// The log files a program writes into its data folder, read by the tests that run it.

#include <filesystem>
#include <string>
#include <system_error>

#include "core/testing/files.h"

namespace qb::testing {

// Whether any log file of the data folder holds `text`.
inline bool logged(const std::filesystem::path& data, const std::string& text) {
  std::error_code ec;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(data / "logs", ec)) {
    if (entry.is_regular_file() && read_file(entry.path()).find(text) != std::string::npos)
      return true;
  }
  return false;
}

}  // namespace qb::testing
