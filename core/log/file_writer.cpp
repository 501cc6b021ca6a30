/*
 * Passes log lines from calling threads to one background thread, which appends them to a dated
 * file. Callers only push into a bounded queue; run takes the whole queue as one batch, writes and
 * flushes it, then calls mark_written. Closing refuses new lines but leaves the queued ones for a
 * last batch, and the empty result after it ends the thread.
 */
#include "core/log/file_writer.h"

#include <fmt/format.h>

#include <ctime>

namespace qb::log {

DailyFile::DailyFile(std::filesystem::path dir, std::string prefix, Clock clock)
    : dir_(std::move(dir)), prefix_(std::move(prefix)), clock_(std::move(clock)) {
  if (!clock_) clock_ = [] { return std::chrono::system_clock::now(); };
}

DailyFile::~DailyFile() {
  if (file_) std::fclose(file_);
}

std::string DailyFile::file_name(std::string_view prefix,
                                 std::chrono::system_clock::time_point when) {
  const std::time_t t = std::chrono::system_clock::to_time_t(when);
  std::tm utc{};
  gmtime_r(&t, &utc);
  return fmt::format("{}.{:04}-{:02}-{:02}", prefix, utc.tm_year + 1900, utc.tm_mon + 1,
                     utc.tm_mday);
}

void DailyFile::write_line(std::string_view line) {
  const std::string name = file_name(prefix_, clock_());
  if (!file_ || name != open_name_) {
    if (file_) {
      std::fclose(file_);
      file_ = nullptr;
    }
    // Append mode keeps the lines an earlier run wrote on the same date; "e" closes the descriptor
    // on exec, so child programs do not inherit it.
    file_ = std::fopen((dir_ / name).c_str(), "ae");
    if (!file_) return;
    open_name_ = name;
  }
  std::fwrite(line.data(), 1, line.size(), file_);
  std::fputc('\n', file_);
}

void DailyFile::flush() {
  if (file_) std::fflush(file_);
}

bool BoundedLineQueue::try_push(std::string line) {
  {
    util::MutexLock lock(mutex_);
    if (closed_ || lines_.size() >= capacity_) {
      ++dropped_;
      return false;
    }
    lines_.push_back(std::move(line));
  }
  ready_.notify_one();
  return true;
}

std::deque<std::string> BoundedLineQueue::pop_all() {
  util::UniqueLock lock(mutex_);
  ready_.wait(lock, [this]() REQUIRES(mutex_) { return closed_ || !lines_.empty(); });
  std::deque<std::string> out;
  out.swap(lines_);
  // Popped lines are not yet written: after a batch of 3, lines_ is empty but in_flight_ is 3,
  // which keeps wait_drained waiting.
  in_flight_ = out.size();
  return out;
}

void BoundedLineQueue::mark_written() {
  {
    util::MutexLock lock(mutex_);
    in_flight_ = 0;
  }
  drained_.notify_all();
}

void BoundedLineQueue::wait_drained() {
  util::UniqueLock lock(mutex_);
  drained_.wait(
      lock, [this]() REQUIRES(mutex_) { return (lines_.empty() && in_flight_ == 0) || closed_; });
}

void BoundedLineQueue::close() {
  {
    util::MutexLock lock(mutex_);
    closed_ = true;
  }
  ready_.notify_all();
  drained_.notify_all();
}

std::size_t BoundedLineQueue::dropped() const {
  util::MutexLock lock(mutex_);
  return dropped_;
}

// The thread uses file_ and queue_ at once, so thread_ must stay declared after them; file must
// not be null.
NonBlockingWriter::NonBlockingWriter(std::unique_ptr<DailyFile> file, std::size_t capacity)
    : file_(std::move(file)), queue_(capacity), thread_([this] { run(); }) {}

NonBlockingWriter::~NonBlockingWriter() {
  shutdown();
}

void NonBlockingWriter::shutdown() {
  // Closing comes first: it wakes a waiting pop_all, without which the join would not return.
  queue_.close();
  util::MutexLock lock(thread_mutex_);
  if (thread_.joinable()) thread_.join();
}

void NonBlockingWriter::run() {
  while (true) {
    auto lines = queue_.pop_all();
    if (lines.empty()) break;  // closed and drained
    for (const auto& line : lines) file_->write_line(line);
    // Flushed before mark_written, so a caller released by it finds the batch already out of the
    // stdio buffer.
    file_->flush();
    queue_.mark_written();
  }
  file_->flush();
}

}  // namespace qb::log
