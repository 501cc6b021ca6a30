#pragma once

// Test helpers: a temporary data directory plus a work folder outside it, fake agent CLIs written
// as shell scripts, and a runtime to drive the asynchronous calls.

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "core/config/settings_test_support.h"
#include "core/rt/runtime.h"

namespace qb::agents::detection::testing {

namespace fs = std::filesystem;

// Writes an executable shell script `path` running `body`, creating its folder.
inline void write_script(const fs::path& path, const std::string& body) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << "#!/bin/sh\n" << body << "\n";
  fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
}

// A CLI that prints `version` on standard output.
inline void write_fake_cli(const fs::path& path, const std::string& version) {
  write_script(path, "echo '" + version + "'");
}

inline std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Whether the process `pid` is gone, waiting up to `limit` for it to go.
inline bool process_gone(pid_t pid, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// Waits up to `limit` for `path` to hold a line, and answers that line's number.
inline long wait_for_pid_file(const fs::path& path,
                              std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    std::string text = read_text(path);
    if (text.find('\n') != std::string::npos) return std::stol(text);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return -1;
}

// A temporary data directory (QUILLBAY_DATA_DIR) and a separate work folder for fake CLIs.
class DetectionTest : public config::testing::TempDataDirTest {
 protected:
  void SetUp() override {
    TempDataDirTest::SetUp();
    std::string pattern = (fs::temp_directory_path() / "qb-detect-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    work_ = pattern;
  }
  void TearDown() override {
    runtime_.stop();
    std::error_code ec;
    fs::remove_all(work_, ec);
    TempDataDirTest::TearDown();
  }

  const fs::path& work() const { return work_; }

  rt::Runtime runtime_;

 private:
  fs::path work_;
};

}  // namespace qb::agents::detection::testing
