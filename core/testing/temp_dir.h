#pragma once

// A fresh folder for one test, removed with everything in it when the object goes away.

#include <filesystem>
#include <string_view>

namespace qb::testing {

class TempDir {
 public:
  // A new folder below the system's temporary folder, named "qb-<label>-" plus a random part.
  explicit TempDir(std::string_view label = "test");
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir();

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::filesystem::path& rest) const { return path_ / rest; }

 private:
  std::filesystem::path path_;
};

}  // namespace qb::testing
