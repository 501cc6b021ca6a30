#pragma once

// A fresh folder for one test, removed with everything in it when the object goes away.

#include <filesystem>
#include <string_view>

namespace qb::testing {

class TempDir {
 public:
  // A new folder below the system's temporary folder, named "qb-<label>-" plus a random part.
  // Its path is canonical, so it compares equal to what the code under test resolves.
  explicit TempDir(std::string_view label = "test");
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir();

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::filesystem::path& rest) const { return path_ / rest; }

  // Creates the folder `rest` below this one (with its parents) and returns its path.
  std::filesystem::path dir(const std::filesystem::path& rest) const;

  // Writes `content` to the file `rest` below this one (creating its folders) and returns its
  // path.
  std::filesystem::path file(const std::filesystem::path& rest, std::string_view content) const;

  // An executable "#!/bin/sh" script `rest` below this one that runs `body`; returns its path.
  std::filesystem::path script(const std::filesystem::path& rest, std::string_view body) const;

 private:
  std::filesystem::path path_;
};

}  // namespace qb::testing
