/*
 * Checks how the session stores treat a file they cannot use, above all that a failed update
 * leaves the file untouched. The first two tests run the same steps against both stores through
 * their public update functions, so the locking, loading and moving aside are exercised together.
 * The last one calls read_store directly and checks which kind of error each fault gives, since
 * that kind decides whether a writer gives up or moves the file aside.
 */
#include "core/launch_sessions/store_file.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <optional>

#include "core/launch_sessions/archive_store.h"
#include "core/launch_sessions/observed_store.h"
#include "core/launch_sessions/test_support.h"
#include "core/log/log.h"
#include "core/platform/files.h"
#include "core/testing/files.h"
#include "core/testing/temp_dir.h"

namespace qb::launch_sessions {
namespace {

using qb::testing::read_file;
using qb::testing::write_file;
using testing::names_starting;

class LaunchSessionsStoreFile : public testing::StoreTest {};

// What the shared tests need from a store: its noun in error texts, its file, and an update that
// has to load the file first.
struct StoreCase {
  const char* noun;
  // A function and not a path, because kStores is initialised before any test runs, while the
  // location is wanted when the test body asks for it.
  std::function<std::filesystem::path()> path;
  std::function<std::expected<void, std::string>()> update;
};

const StoreCase kStores[] = {
    {"launch session store", observed_store_path,
     [] { return record_observed_session("L1", "claude", std::nullopt, "/w", "s1", "mcp"); }},
    {"archive store", archive_store_path,
     [] { return add_archived_session("claude", "/w", "s1"); }},
};

// A store file that cannot be read (here a folder stands in its place, as an I/O error would
// leave it) fails the update with its error and stays where it is: nothing is moved aside.
TEST_F(LaunchSessionsStoreFile, ReadErrorFailsTheUpdateAndKeepsTheFile) {
  for (const StoreCase& store : kStores) {
    const auto path = store.path();
    // Creates a folder at the store's own path, so reading it fails with EISDIR, which is an Io
    // error and not unusable content.
    std::filesystem::create_directories(path);
    // A marker inside the folder: if the folder were renamed or replaced, the read of this file
    // below would fail.
    write_file(path / "history", "kept");
    // Opened before the update so that it catches a warning logged during it.
    log::CaptureSink logs;
    auto updated = store.update();
    // Fatal, because error() may not be called on a result that holds a value.
    ASSERT_FALSE(updated.has_value()) << store.noun;
    EXPECT_EQ(updated.error(),
              std::string("failed to read ") + store.noun + ": Is a directory (os error 21)");
    EXPECT_EQ(read_file(path / "history"), "kept") << store.noun;
    EXPECT_TRUE(names_starting(root(), path.filename().string() + ".corrupt-").empty())
        << store.noun;
    EXPECT_FALSE(logs.contains("moved unusable")) << store.noun;
  }
}

// An unusable store file cannot be moved aside without random bytes for its backup name: the
// update fails and the file stays where it is.
TEST_F(LaunchSessionsStoreFile, NoRandomBytesKeepsTheUnusableFileInPlace) {
  for (const StoreCase& store : kStores) {
    const auto path = store.path();
    // Valid UTF-8 but not valid JSON, so the read itself succeeds and the update goes on to
    // move_aside, the step under test.
    write_file(path, "[]x");
    // Lives until the end of this pass of the loop, so it covers the update below. EIO is the "os
    // error 5" in the expected text.
    platform::testing::FailingRandomBytes failing(std::error_code(EIO, std::system_category()));
    auto updated = store.update();
    ASSERT_FALSE(updated.has_value()) << store.noun;
    EXPECT_EQ(updated.error(), std::string("failed to write ") + store.noun +
                                   ": cannot move unusable file " + path.string() +
                                   " aside: failed to generate random bytes: Input/output error "
                                   "(os error 5)");
    // The content must be unchanged: without a backup, writing a new store here would destroy what
    // the user had.
    EXPECT_EQ(read_file(path), "[]x") << store.noun;
    EXPECT_TRUE(names_starting(root(), path.filename().string() + ".corrupt-").empty())
        << store.noun;
  }
}

// Unusable covers two stages: bytes that are not UTF-8, and JSON that parses but does not fit the
// record, such as a number for "sessions".
TEST(LaunchSessionsStoreRead, ErrorsTellAReadFailureFromUnusableContent) {
  qb::testing::TempDir tmp("store-read");
  struct Case {
    const char* name;
    std::function<void(const std::filesystem::path&)> arrange;
    std::optional<detail::StoreReadError::Kind> kind;  // none: success
  };
  const Case cases[] = {
      {"missing", [](const std::filesystem::path&) {}, std::nullopt},
      {"folder", [](const std::filesystem::path& p) { std::filesystem::create_directories(p); },
       detail::StoreReadError::Kind::Io},
      {"not UTF-8", [](const std::filesystem::path& p) { write_file(p, "\xfe"); },
       detail::StoreReadError::Kind::Unusable},
      {"not a store", [](const std::filesystem::path& p) { write_file(p, "{\"sessions\": 7}"); },
       detail::StoreReadError::Kind::Unusable},
  };
  int i = 0;
  for (const Case& c : cases) {
    // The counter gives each case its own path, so what one case leaves behind cannot affect the
    // next.
    const auto path = tmp / ("store-" + std::to_string(i++) + ".json");
    c.arrange(path);
    auto read = detail::read_store<ArchiveStore>(path);
    if (!c.kind) {
      // Success without a record: the outer result holds a value and the optional inside it is
      // empty.
      EXPECT_TRUE(read.has_value() && !*read) << c.name;
      // There is no error to look at after a success, so the checks below must be skipped.
      continue;
    }
    ASSERT_FALSE(read.has_value()) << c.name;
    EXPECT_EQ(read.error().kind(), *c.kind) << c.name << ": " << read.error().message();
  }
}

}  // namespace
}  // namespace qb::launch_sessions
