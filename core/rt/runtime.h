#pragma once
// The asynchronous runtime: one io_context run by one thread (the runtime thread), plus a thread
// pool for blocking work (see blocking.h). Code on the runtime thread never blocks.
//
//   rt::Runtime runtime;                        // starts the runtime thread
//   auto h = runtime.spawn(serve());
//   int n = runtime.block_on(compute());        // from a thread other than the runtime thread
//   runtime.stop();                             // aborts the tasks still running, joins

#include "core/rt/task.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <future>
#include <memory>

namespace qb::rt {

class Runtime {
 public:
  // `blocking_threads`: size of the pool that takes blocking work.
  explicit Runtime(std::size_t blocking_threads = 4);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // Starts the runtime thread again after stop(); no-op while running.
  void start();

  // Aborts every task spawned with rt::spawn that is still running, waits up to `grace` for them
  // to unwind, then stops the io_context and joins the runtime thread. Must not be called on the
  // runtime thread. Idempotent.
  void stop(std::chrono::milliseconds grace = std::chrono::seconds(5));

  bool running() const;
  bool in_runtime_thread() const;
  boost::asio::any_io_executor executor() const;

  template <class T>
  JoinHandle<T> spawn(boost::asio::awaitable<T> task) const {
    return rt::spawn(executor(), std::move(task));
  }

  // Runs `task` on the runtime and blocks the calling thread for its result (rethrowing what it
  // throws). For tests and program entry points; never call it on the runtime thread.
  template <class T>
  T block_on(boost::asio::awaitable<T> task) {
    check_not_runtime_thread("block_on");
    std::promise<T> promise;
    auto result = promise.get_future();
    spawn(forward_to(std::move(promise), std::move(task)));
    return result.get();
  }

 private:
  template <class T>
  static boost::asio::awaitable<void> forward_to(std::promise<T> promise,
                                                 boost::asio::awaitable<T> task) {
    try {
      if constexpr (std::is_void_v<T>) {
        co_await std::move(task);
        promise.set_value();
      } else {
        promise.set_value(co_await std::move(task));
      }
    } catch (...) {
      promise.set_exception(std::current_exception());
    }
  }

  void check_not_runtime_thread(const char* what) const;

  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace qb::rt
