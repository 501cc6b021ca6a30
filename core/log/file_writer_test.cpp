// Test label: concurrent

#include "core/log/file_writer.h"

#include <gtest/gtest.h>

#include <fstream>

#include "core/testing/files.h"
#include "core/testing/temp_dir.h"

namespace qb::log {
namespace {

namespace fs = std::filesystem;
using std::chrono::system_clock;

// Each test gets its own temporary folder, so files from one cannot show up in another. dir_ is
// initialised from tmp_, so tmp_ has to be declared first.
class LogFileTest : public ::testing::Test {
 protected:
  qb::testing::TempDir tmp_{"logfile"};
  const fs::path dir_ = tmp_.path();
};

// 2024-03-09T23:59:59Z
const system_clock::time_point kBeforeMidnight = system_clock::from_time_t(1710028799);

TEST_F(LogFileTest, NewUtcDateStartsANewFileAndOldFilesAreAppended) {
  std::ofstream(dir_ / "quillbay.log.2024-03-09") << "earlier\n";
  system_clock::time_point now = kBeforeMidnight;
  {
    // The clock lambda captures now by reference, so advancing now below changes the time this
    // open file sees on its next write.
    DailyFile file(dir_, "quillbay.log", [&] { return now; });
    file.write_line("one");
    // Two seconds past 23:59:59 is 00:00:01 on 2024-03-10, so the next line belongs to a new date.
    now += std::chrono::seconds(2);
    file.write_line("two");
    file.write_line("three");
  }
  EXPECT_EQ(qb::testing::read_file(dir_ / "quillbay.log.2024-03-09"), "earlier\none\n");
  EXPECT_EQ(qb::testing::read_file(dir_ / "quillbay.log.2024-03-10"), "two\nthree\n");
}

TEST_F(LogFileTest, FileThatCannotBeOpenedDropsLinesUntilItCan) {
  // The folder does not exist yet, so the first line has nowhere to go; the second write has to
  // try opening the file again.
  DailyFile file(dir_ / "missing", "quillbay.log", [] { return kBeforeMidnight; });
  file.write_line("lost");
  fs::create_directories(dir_ / "missing");
  file.write_line("kept");
  file.flush();
  EXPECT_EQ(qb::testing::read_file(dir_ / "missing" / "quillbay.log.2024-03-09"), "kept\n");
}

TEST(LogQueue, FullQueueDropsNewLines) {
  BoundedLineQueue queue(2);
  EXPECT_TRUE(queue.try_push("a"));
  EXPECT_TRUE(queue.try_push("b"));
  // With a capacity of 2 the third push is refused and counted, while the lines already queued
  // stay as they are.
  EXPECT_FALSE(queue.try_push("c"));
  EXPECT_EQ(queue.dropped(), 1u);
  EXPECT_EQ(queue.pop_all(), (std::deque<std::string>{"a", "b"}));
  queue.mark_written();
  EXPECT_TRUE(queue.try_push("d"));
  queue.close();
  EXPECT_FALSE(queue.try_push("e"));
  EXPECT_EQ(queue.pop_all(), (std::deque<std::string>{"d"}));  // queued lines survive close
  EXPECT_TRUE(queue.pop_all().empty());
}

TEST_F(LogFileTest, WriterWritesInOrderAndDrainsOnShutdown) {
  const auto name = DailyFile::file_name("quillbay.log", kBeforeMidnight);
  EXPECT_EQ(name, "quillbay.log.2024-03-09");
  auto writer = std::make_unique<NonBlockingWriter>(
      std::make_unique<DailyFile>(dir_, "quillbay.log", [] { return kBeforeMidnight; }));
  for (int i = 0; i < 1000; ++i) writer->write("line " + std::to_string(i));
  // The file is read while the writer is still alive, so the comparison holds only if flush waits
  // until all 1000 lines are in the file.
  writer->flush();
  std::string want;
  for (int i = 0; i < 1000; ++i) want += "line " + std::to_string(i) + "\n";
  EXPECT_EQ(qb::testing::read_file(dir_ / name), want);

  writer->write("last");
  writer->shutdown();
  EXPECT_FALSE(writer->write("after shutdown"));
  writer.reset();
  EXPECT_EQ(qb::testing::read_file(dir_ / name), want + "last\n");
}

}  // namespace
}  // namespace qb::log
