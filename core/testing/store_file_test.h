#pragma once

// A fixture for the tests of a store kept in one file.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "core/rt/runtime.h"
#include "core/testing/files.h"
#include "core/testing/temp_dir.h"

namespace qb::testing {

// The store's file `path_` (`name` below a fresh folder `dir_`; neither the file nor its own
// folder is created), whole-file writes and reads of it, and a runtime to drive the store.
class StoreFileTest : public ::testing::Test {
 protected:
  explicit StoreFileTest(const std::filesystem::path& name) : path_(dir_ / name) {}
  void TearDown() override { runtime_.stop(); }

  // Replaces the file's content, creating its folder.
  void put(std::string_view text) const { write_file(path_, text); }
  std::string contents() const { return read_file(path_); }

  rt::Runtime runtime_;
  TempDir tmp_{"store"};
  const std::filesystem::path dir_ = tmp_.path();
  const std::filesystem::path path_;
};

}  // namespace qb::testing
