#pragma once

// Test fixture of the session readers: a temporary home folder (HOME) and data directory
// (QUILLBAY_DATA_DIR), file writers with set modification times, and a short summary form of
// listed entries.

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <utime.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/config/settings_test_support.h"
#include "core/launch_sessions/entry.h"
#include "core/testing/files.h"
#include "core/testing/temp_dir.h"

namespace qb::launch_sessions::testing {

class ReaderTest : public config::testing::TempDataDirTest {
 protected:
  void SetUp() override {
    config::testing::TempDataDirTest::SetUp();
    env_.set("HOME", home_.path().string());
  }

  const std::filesystem::path& home() const { return home_.path(); }

  // Writes `content` to home/`rel` (parents created) and sets its modification time.
  std::filesystem::path put(const std::filesystem::path& rel, std::string_view content,
                            std::uint64_t mtime = 1'000) const {
    return put_at(home() / rel, content, mtime);
  }

  static std::filesystem::path put_at(const std::filesystem::path& file, std::string_view content,
                                      std::uint64_t mtime = 1'000) {
    qb::testing::write_file(file, content);
    const ::utimbuf times{static_cast<time_t>(mtime), static_cast<time_t>(mtime)};
    ::utime(file.c_str(), &times);
    return file;
  }

 private:
  qb::testing::TempDir home_{"home"};
};

// Runs `sql` on the SQLite database `file`, creating it (and its folder) when missing.
inline void exec_sql(const std::filesystem::path& file, const std::string& sql) {
  std::filesystem::create_directories(file.parent_path());
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
  char* message = nullptr;
  const int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message);
  const std::string error = message ? message : "";
  sqlite3_free(message);
  sqlite3_close(db);
  ASSERT_EQ(rc, SQLITE_OK) << error;
}

// "session_id|title|updated_at" per entry, with "|archived" for an archived one.
inline std::vector<std::string> brief(const std::vector<LaunchSessionEntry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) {
    out.push_back(e.session_id + "|" + e.title + "|" + std::to_string(e.updated_at) +
                  (e.archived ? "|archived" : ""));
  }
  return out;
}

}  // namespace qb::launch_sessions::testing
