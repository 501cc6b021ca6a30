#pragma once
// The log handle of the workspace and thread stores: the path of one JSONL log and one
// asynchronous lock shared by every copy of the handle. Every append and every full read of the
// log holds the lock; the file work itself runs on the blocking pool, and the lock is held until
// that work has ended, even when the awaiting coroutine is abandoned midway.

#include <filesystem>
#include <memory>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/rt/blocking.h"
#include "core/rt/mutex.h"
#include "core/storage/jsonl.h"

namespace qb::storage::jsonl {

class JsonlLog {
 public:
  explicit JsonlLog(std::filesystem::path path)
      : path_(std::move(path)), lock_(std::make_shared<rt::Mutex<std::monostate>>()) {}

  const std::filesystem::path& path() const { return path_; }

  // The awaitables below hold their own copy of the handle, so they may outlive this object.
  template <class T>
  boost::asio::awaitable<std::expected<void, JsonlError>> append_event(T record) const {
    return locked_append(path_, lock_, std::move(record));
  }

  template <class T>
  boost::asio::awaitable<std::expected<std::vector<T>, JsonlError>> read_events() const {
    return locked_read<T>(path_, lock_);
  }

  // Runs `job` (any file work on this log, and the state it keeps of it) on the blocking pool
  // while holding the log's lock; yields its result.
  template <class F>
  boost::asio::awaitable<std::invoke_result_t<F&>> run_locked(F job) const {
    return locked_job(lock_, std::move(job));
  }

 private:
  using Lock = std::shared_ptr<rt::Mutex<std::monostate>>;

  // The guard moves into the blocking job: the lock is released when the file work has ended.
  template <class T>
  static boost::asio::awaitable<std::expected<void, JsonlError>> locked_append(
      std::filesystem::path path, Lock lock, T record) {
    auto guard = co_await lock->lock();
    // A named job: g++ 12 destroys a lambda temporary inside a co_await expression twice.
    auto job = [path = std::move(path), record = std::move(record), lock,
                guard = std::move(guard)] { return jsonl::append_event(path, record); };
    co_return co_await rt::spawn_blocking(std::move(job));
  }

  template <class T>
  static boost::asio::awaitable<std::expected<std::vector<T>, JsonlError>> locked_read(
      std::filesystem::path path, Lock lock) {
    auto guard = co_await lock->lock();
    auto job = [path = std::move(path), lock, guard = std::move(guard)] {
      return jsonl::read_events<T>(path);
    };
    co_return co_await rt::spawn_blocking(std::move(job));
  }

  template <class F>
  static boost::asio::awaitable<std::invoke_result_t<F&>> locked_job(Lock lock, F job) {
    auto guard = co_await lock->lock();
    auto work = [job = std::move(job), lock, guard = std::move(guard)]() mutable { return job(); };
    co_return co_await rt::spawn_blocking(std::move(work));
  }

  std::filesystem::path path_;
  Lock lock_;
};

}  // namespace qb::storage::jsonl
