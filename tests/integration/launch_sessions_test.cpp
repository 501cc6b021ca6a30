// The session stores against writers in other processes: writers killed with SIGKILL in the
// middle of a write, and writers of two processes at once.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <random>
#include <set>
#include <string>
#include <thread>

#include "core/launch_sessions/archive_store.h"
#include "core/launch_sessions/observed_store.h"
#include "core/launch_sessions/store_file.h"
#include "core/testing/env.h"
#include "core/testing/temp_dir.h"
#include "tests/integration/process_util.h"

namespace qb::testing {
namespace {

namespace ls = launch_sessions;

class LaunchSessionsProcesses : public ::testing::Test {
 protected:
  // The store's session ids as the file holds them now; fails the test when the file does not
  // read as a whole store.
  template <class Store>
  std::set<std::string> ids_in(const std::filesystem::path& path) {
    auto store = ls::detail::read_store<Store>(path);
    EXPECT_TRUE(store.has_value()) << (store ? "" : store.error().message());
    std::set<std::string> ids;
    if (store && *store) {
      for (const auto& s : (*store)->sessions) ids.insert(s.session_id);
    }
    return ids;
  }

  // Runs the helper and kills it at a random moment while it writes. Every fourth round lets its
  // first write finish before the random wait, so that some rounds change the store however
  // slowly the machine runs.
  void run_and_kill(const std::string& mode, std::uint64_t first, std::mt19937& rng, int round) {
    Child writer({helper_path("launch_sessions_helper"), mode, std::to_string(first), "0"});
    ASSERT_EQ(writer.read_line(), "started");
    if (round % 4 == 0) {
      ASSERT_EQ(writer.read_line(), "wrote");
    }
    std::uniform_int_distribution<int> delay_us(0, 60'000);
    std::this_thread::sleep_for(std::chrono::microseconds(delay_us(rng)));  // the kill point
    writer.kill_hard();
    writer.wait();
  }

  bool no_backups() const {
    return std::ranges::none_of(std::filesystem::directory_iterator(dir_), [](const auto& e) {
      return e.path().filename().string().find(".corrupt-") != std::string::npos;
    });
  }

  TempDir tmp_{"launchsess"};
  const std::filesystem::path dir_ = tmp_.path();
  const ScopedEnv data_dir_{"QUILLBAY_DATA_DIR", dir_.string()};  // inherited by the helpers
};

// Records only grow; after each kill the file is the whole store before or after some write.
TEST_F(LaunchSessionsProcesses, RecordKilledMidWriteLeavesWholeStore) {
  // A store of some size, so that the kills land inside writes.
  ls::ObservedLaunchSessionStore seed;
  for (int i = 0; i < 400; ++i) {
    const auto n = std::to_string(i);
    seed.sessions.push_back({"seed" + n, "claude", "p", "seed" + n, "/seed", "mcp", 1, 1});
  }
  ASSERT_TRUE(ls::detail::write_record({ls::observed_store_path(), "launch session store"}, seed));
  std::mt19937 rng(std::random_device{}());
  auto before = ids_in<ls::ObservedLaunchSessionStore>(ls::observed_store_path());
  int grew = 0;
  for (int round = 1; round <= 40; ++round) {
    run_and_kill("record", static_cast<std::uint64_t>(round) * 1'000'000, rng, round);
    const auto after = ids_in<ls::ObservedLaunchSessionStore>(ls::observed_store_path());
    ASSERT_TRUE(std::ranges::includes(after, before)) << "round " << round;
    if (after.size() > before.size()) ++grew;
    before = after;
  }
  EXPECT_GT(grew, 0);
  EXPECT_TRUE(no_backups());
  // The lock of a killed writer is gone with it: a write of this process goes through.
  ASSERT_TRUE(ls::record_observed_session("last", "claude", std::nullopt, std::nullopt, "last", "")
                  .has_value());
}

// Archive and unarchive rounds alternate; each kill leaves a whole archive whose marks only grew
// (archive) or only shrank (unarchive).
TEST_F(LaunchSessionsProcesses, ArchiveAndUnarchiveKilledMidWriteLeaveWholeArchive) {
  std::vector<ls::ArchivedSession> seed;
  for (int i = 0; i < 1000; ++i) seed.push_back({"claude", "/src/web", "s" + std::to_string(i), 1});
  ASSERT_TRUE(ls::save_archive(seed).has_value());
  std::mt19937 rng(std::random_device{}());
  auto before = ids_in<ls::ArchiveStore>(ls::archive_store_path());
  int changed = 0;
  for (int round = 1; round <= 40; ++round) {
    const bool archive = round % 2 == 1;
    run_and_kill(archive ? "archive" : "unarchive",
                 archive ? static_cast<std::uint64_t>(round) * 1'000'000 : 0, rng, round);
    const auto after = ids_in<ls::ArchiveStore>(ls::archive_store_path());
    if (archive) {
      ASSERT_TRUE(std::ranges::includes(after, before)) << "round " << round;
    } else {
      ASSERT_TRUE(std::ranges::includes(before, after)) << "round " << round;
    }
    if (after != before) ++changed;
    before = after;
  }
  EXPECT_GT(changed, 0);
  EXPECT_TRUE(no_backups());
}

// Writers in two processes at once lose no record: the lock file serialises their updates.
TEST_F(LaunchSessionsProcesses, ConcurrentWritersKeepEveryRecord) {
  constexpr int kEach = 150;
  Child a({helper_path("launch_sessions_helper"), "record", "0", std::to_string(kEach)});
  Child b({helper_path("launch_sessions_helper"), "record", "100000", std::to_string(kEach)});
  for (Child* writer : {&a, &b}) {
    ASSERT_EQ(writer->read_line(), "started");
    ASSERT_EQ(writer->read_line(), "wrote");
    ASSERT_EQ(writer->read_line(), "done");
  }
  EXPECT_EQ(a.wait(), 0);
  EXPECT_EQ(b.wait(), 0);
  EXPECT_EQ(ls::load_observed_sessions().size(), 2u * kEach);
}

}  // namespace
}  // namespace qb::testing
