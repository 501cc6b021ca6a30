// Crash safety of the file primitives against real processes killed with SIGKILL.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include "core/fs/atomic.h"
#include "tests/integration/payload.h"
#include "tests/integration/process_util.h"

namespace qb::testing {
namespace {

std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::string out(std::filesystem::file_size(p), '\0');
  in.read(out.data(), static_cast<std::streamsize>(out.size()));
  return out;
}

class FoundationCrashTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("qb-crash-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::filesystem::path dir_;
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

    const auto version = payload_version(slurp(target));
    ASSERT_TRUE(version.has_value()) << "partial or mixed file after round " << round;
    EXPECT_TRUE(*version == last_seen || *version >= first) << "round " << round;
    if (*version != last_seen) ++rounds_with_new_content;
    last_seen = *version;
  }
  // The kills did land after some completed replacements, so both outcomes were exercised.
  EXPECT_GT(rounds_with_new_content, 0);
}

}  // namespace
}  // namespace qb::testing
