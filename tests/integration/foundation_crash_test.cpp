// Crash safety of the file primitives against real processes killed with SIGKILL.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <random>
#include <thread>

#include "core/fs/atomic.h"
#include "core/storage/jsonl.h"
#include "core/testing/files.h"
#include "core/testing/temp_dir.h"
#include "tests/integration/log_record.h"
#include "tests/integration/payload.h"
#include "tests/integration/process_util.h"

namespace qb::testing {
namespace {

class FoundationCrashTest : public ::testing::Test {
 protected:
  TempDir tmp_{"crash"};
  const std::filesystem::path dir_ = tmp_.path();
};

// A writer killed at a random moment inside write_atomic leaves either the previous content or
// a complete new one, never a cut or mixed file.
TEST_F(FoundationCrashTest, KilledAtomicWriterLeavesOldOrNewFile) {
  const auto target = dir_ / "settings.json";
  ASSERT_TRUE(fs::write_atomic(target, make_payload(0)).has_value());
  std::mt19937 rng(std::random_device{}());
  std::uniform_int_distribution<int> delay_us(0, 40'000);
  std::uint64_t last_seen = 0;
  int rounds_with_new_content = 0;
  for (int round = 1; round <= 100; ++round) {
    const std::uint64_t first = static_cast<std::uint64_t>(round) * 1'000'000;
    Child writer({helper_path("atomic_write_helper"), target.string(), std::to_string(first)});
    ASSERT_EQ(writer.read_line(), "started");
    std::this_thread::sleep_for(std::chrono::microseconds(delay_us(rng)));  // the kill point
    writer.kill_hard();
    writer.wait();

    const auto version = payload_version(read_file(target));
    ASSERT_TRUE(version.has_value()) << "partial or mixed file after round " << round;
    EXPECT_TRUE(*version == last_seen || *version >= first) << "round " << round;
    if (*version != last_seen) ++rounds_with_new_content;
    last_seen = *version;
  }
  // The kills did land after some completed replacements, so both outcomes were exercised.
  EXPECT_GT(rounds_with_new_content, 0);
}

// An appender killed in the middle of writing a record leaves a torn last line. The log still
// loads (the torn line is dropped), and the next append starts on a line of its own.
TEST_F(FoundationCrashTest, LogTornByKilledAppenderLoadsAndTakesNextAppend) {
  const auto log = dir_ / "state" / "workspace-threads.jsonl";
  constexpr std::size_t kText = 8 << 20;
  const std::size_t line_size =
      json::write_record_compact(LogRecord{1'000'000, std::string(kText, 'a')}).size() + 1;
  std::uint64_t expected_records = 0;
  std::uintmax_t base = 0;  // the size of the log before the round
  int torn_rounds = 0;
  for (int round = 1; round <= 6; ++round) {
    Child appender({helper_path("jsonl_append_helper"), log.string(), std::to_string(kText),
                    std::to_string(round * 1'000'000)});
    ASSERT_EQ(appender.read_line(), "started");
    // Kill while a line is visibly half-written; give up waiting after a while and kill anyway.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (;;) {
      std::error_code ec;
      const auto size = std::filesystem::file_size(log, ec);
      if (!ec && size > base && (size - base) % line_size != 0) break;
      if (std::chrono::steady_clock::now() > deadline) break;
    }
    appender.kill_hard();
    appender.wait();

    std::string bytes = read_file(log);
    if (!bytes.empty() && bytes.back() != '\n') ++torn_rounds;
    auto records = storage::jsonl::read_events<LogRecord>(log);
    ASSERT_TRUE(records.has_value()) << records.error().message();
    ASSERT_GE(records->size(), expected_records);
    for (const auto& r : *records) {
      if (r.seq >= 1'000'000) {
        ASSERT_EQ(r.text.size(), kText);  // the helper's records are whole
      }
    }

    const LogRecord mine{static_cast<std::uint64_t>(round), "after the crash"};
    ASSERT_TRUE(storage::jsonl::append_event(log, mine).has_value());
    auto after = storage::jsonl::read_events<LogRecord>(log);
    ASSERT_TRUE(after.has_value()) << after.error().message();
    ASSERT_EQ(after->size(), records->size() + 1);
    EXPECT_EQ(after->back(), mine);
    expected_records = after->size();
    base = std::filesystem::file_size(log);
  }
  EXPECT_GT(torn_rounds, 0);
}

}  // namespace
}  // namespace qb::testing
