#pragma once

// The log file side of logging: a file that begins anew with each UTC date, and a non-blocking
// writer that hands lines to one background thread through a bounded queue.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "core/util/mutex.h"

namespace qb::log {

// Appends lines to "<dir>/<prefix>.YYYY-MM-DD", the date being the UTC date at the time each
// line is written; the first line written on a new date opens the new file. Old files are kept.
// Not thread-safe: one writer thread uses it.
class DailyFile {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  DailyFile(std::filesystem::path dir, std::string prefix, Clock clock = {});
  ~DailyFile();
  DailyFile(const DailyFile&) = delete;
  DailyFile& operator=(const DailyFile&) = delete;

  // Writes one line (a line feed is added). A file that cannot be opened drops the line; the
  // next line tries again.
  void write_line(std::string_view line);
  void flush();

  // The file name for a UTC date of `when`.
  static std::string file_name(std::string_view prefix, std::chrono::system_clock::time_point when);

 private:
  std::filesystem::path dir_;
  std::string prefix_;
  Clock clock_;
  std::string open_name_;
  std::FILE* file_ = nullptr;
};

// A queue of at most `capacity` lines; a line offered while it is full is refused.
class BoundedLineQueue {
 public:
  explicit BoundedLineQueue(std::size_t capacity) : capacity_(capacity) {}

  // Queues the line; false (the line is dropped) when the queue is full or closed.
  bool try_push(std::string line) EXCLUDES(mutex_);
  // Waits for lines or for close; returns every queued line, empty once closed and drained.
  std::deque<std::string> pop_all() EXCLUDES(mutex_);
  // Marks the lines last returned by pop_all as written (wakes wait_drained).
  void mark_written() EXCLUDES(mutex_);
  // Waits until every line queued before the call has been written.
  void wait_drained() EXCLUDES(mutex_);
  void close() EXCLUDES(mutex_);
  std::size_t dropped() const EXCLUDES(mutex_);

 private:
  const std::size_t capacity_;
  mutable util::Mutex mutex_;
  std::condition_variable_any ready_;
  std::condition_variable_any drained_;
  std::deque<std::string> lines_ GUARDED_BY(mutex_);
  std::size_t in_flight_ GUARDED_BY(mutex_) = 0;
  std::size_t dropped_ GUARDED_BY(mutex_) = 0;
  bool closed_ GUARDED_BY(mutex_) = false;
};

// Hands lines to a background thread that writes them to a DailyFile. Writing never waits for
// the disk: when the queue is full the line is dropped. Destruction writes what is queued and
// stops the thread.
class NonBlockingWriter {
 public:
  static constexpr std::size_t kDefaultCapacity = 128000;

  NonBlockingWriter(std::unique_ptr<DailyFile> file, std::size_t capacity = kDefaultCapacity);
  ~NonBlockingWriter();
  NonBlockingWriter(const NonBlockingWriter&) = delete;
  NonBlockingWriter& operator=(const NonBlockingWriter&) = delete;

  bool write(std::string line) { return queue_.try_push(std::move(line)); }
  // Waits until everything queued so far is written and flushed.
  void flush() { queue_.wait_drained(); }
  std::size_t dropped() const { return queue_.dropped(); }
  // Writes what is queued and stops the thread; later lines are dropped. Idempotent.
  void shutdown() EXCLUDES(thread_mutex_);

 private:
  void run();

  std::unique_ptr<DailyFile> file_;
  BoundedLineQueue queue_;
  util::Mutex thread_mutex_;
  std::thread thread_ GUARDED_BY(thread_mutex_);
};

}  // namespace qb::log
