#pragma once

// A file whose readers wait until the test lets them go: a FIFO stands in its place, so a
// blocking read of it lasts exactly as long as the test wants. While a reader waits, the test
// can check that a thread which must never block (the runtime thread) is still free.

#include <boost/asio/any_io_executor.hpp>

#include <chrono>
#include <filesystem>
#include <string_view>

namespace qb::testing {

class HeldFile {
 public:
  // Puts a FIFO at `path` (which must not exist) and holds its writing end open, so a reader's
  // open returns at once and its read waits for release().
  explicit HeldFile(std::filesystem::path path);
  HeldFile(const HeldFile&) = delete;
  HeldFile& operator=(const HeldFile&) = delete;
  // Removes the FIFO, then releases a waiting reader with no content.
  ~HeldFile();

  // Whether some other open of the file exists within `limit`: a reader is in its read.
  bool wait_for_reader(std::chrono::milliseconds limit = std::chrono::seconds(20)) const;

  // Gives the readers `content` (at most a pipe's capacity, 64 KiB) and then the end of the
  // file. Only the first call has an effect.
  void release(std::string_view content);

  // Puts a regular file with `content` in the FIFO's place, so that later readers find it at
  // once, then release(content). The file stays when this ends. For code that reads the file
  // more than once.
  void restore(std::string_view content);

 private:
  std::filesystem::path path_;
  bool restored_ = false;
  int fd_ = -1;  // opened for reading and writing: never blocks, keeps a writer
};

// Whether a task posted to `ex` runs within `limit`, i.e. the thread that runs `ex` is free.
bool runs_within(const boost::asio::any_io_executor& ex,
                 std::chrono::milliseconds limit = std::chrono::seconds(20));

}  // namespace qb::testing
