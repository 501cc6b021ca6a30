#pragma once

// Test helpers for the child environment tests: a temporary folder with file and script makers.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace qb::process::env::testing {

class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "qb-env-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
    root_ = std::filesystem::canonical(pattern);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }

  const std::filesystem::path& path() const { return root_; }
  std::filesystem::path operator/(const std::filesystem::path& rest) const { return root_ / rest; }

  // Creates the folder (with parents) and returns it.
  std::filesystem::path dir(const std::filesystem::path& rest) const {
    std::filesystem::create_directories(root_ / rest);
    return root_ / rest;
  }

  // Writes `text` to the file (creating parents) and returns its path.
  std::filesystem::path file(const std::filesystem::path& rest, const std::string& text) const {
    const auto p = root_ / rest;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
    return p;
  }

  // A "#!/bin/sh" script with `body`, made executable.
  std::filesystem::path script(const std::filesystem::path& rest, const std::string& body) const {
    const auto p = file(rest, "#!/bin/sh\n" + body);
    std::filesystem::permissions(p, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add);
    return p;
  }

 private:
  std::filesystem::path root_;
};

}  // namespace qb::process::env::testing
