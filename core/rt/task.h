#pragma once
// Spawned tasks with a join/abort handle.
//
//   auto h = rt::spawn(ex, work());             // starts work() on `ex`
//   auto r = co_await h.join();                 // std::expected<T, JoinError>
//   h.abort();                                  // from any thread
//
// The task gets its first turn after the spawner has gone on. Dropping the handle detaches it.
// Aborting delivers terminal cancellation to the task: the operation it waits on ends with
// operation_aborted, which unwinds it; an aborted task that had not started yet never runs. Every
// task is known to its io_context, so Runtime::stop() can abort the ones still running.

#include "core/errors/error.h"
#include "core/rt/detail/wait_queue.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>

#include <atomic>
#include <exception>
#include <expected>
#include <string>

namespace qb::rt {

class JoinError {
 public:
  enum class Kind { Aborted, Failed };
  JoinError(Kind kind, std::exception_ptr exception)
      : kind_(kind), exception_(std::move(exception)) {}

  Kind kind() const { return kind_; }
  // What the task threw, for Failed.
  const std::exception_ptr& exception() const { return exception_; }

  bool is_aborted() const { return kind_ == Kind::Aborted; }
  // "task was aborted" or "task failed: <what>"
  std::string message() const;
  std::string chained() const { return message(); }

 private:
  Kind kind_;
  std::exception_ptr exception_;
};
static_assert(errors::Error<JoinError>);

namespace detail {

class TaskControl : public std::enable_shared_from_this<TaskControl> {
 public:
  explicit TaskControl(boost::asio::any_io_executor ex) : ex_(std::move(ex)) {}
  virtual ~TaskControl() = default;

  // Thread-safe. The cancellation signal itself is only touched on the task's executor.
  void abort();
  bool abort_requested() const { return abort_requested_.load(); }
  bool finished() const { return finished_.load(); }
  const boost::asio::any_io_executor& executor() const { return ex_; }

 protected:
  // Called on the task's executor when the coroutine has ended.
  void mark_finished();

  boost::asio::cancellation_signal signal_;

 private:
  boost::asio::any_io_executor ex_;
  std::atomic<bool> abort_requested_{false};
  std::atomic<bool> finished_{false};
};

// Bookkeeping in the executor's execution context (see runtime.cpp).
void register_task(const std::shared_ptr<TaskControl>& task);
void unregister_task(TaskControl* task);

template <class T>
using Stored = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

template <class T>
class TaskState : public TaskControl {
 public:
  using TaskControl::TaskControl;
  using Result = std::expected<T, JoinError>;

  util::Mutex mu;
  std::optional<Result> result GUARDED_BY(mu);
  WaitQueue<> joiners GUARDED_BY(mu);

  void start(boost::asio::awaitable<T> task) {
    auto self = std::static_pointer_cast<TaskState>(shared_from_this());
    register_task(self);
    boost::asio::co_spawn(
        executor(), run(self, std::move(task)),
        boost::asio::bind_cancellation_slot(
            signal_.slot(), [self](std::exception_ptr e, std::optional<Stored<T>> v) {
              self->finish(std::move(e), std::move(v));
            }));
  }

 private:
  static boost::asio::awaitable<std::optional<Stored<T>>> run(std::shared_ptr<TaskState> self,
                                                              boost::asio::awaitable<T> task) {
    // co_spawn starts inline when called on the executor's thread; a task gets its first turn
    // only after the spawner has gone on, as a posted handler.
    co_await boost::asio::post(self->executor(), boost::asio::use_awaitable);
    if (self->abort_requested())
      throw boost::system::system_error(boost::asio::error::operation_aborted);
    if constexpr (std::is_void_v<T>) {
      co_await std::move(task);
      co_return std::monostate{};
    } else {
      co_return co_await std::move(task);
    }
  }

  void finish(std::exception_ptr e, std::optional<Stored<T>> v) {
    util::UniqueLock lk(mu);
    if (e) {
      result.emplace(std::unexpected(abort_requested()
                                         ? JoinError{JoinError::Kind::Aborted, nullptr}
                                         : JoinError{JoinError::Kind::Failed, e}));
    } else if constexpr (std::is_void_v<T>) {
      result.emplace();
    } else {
      result.emplace(std::move(*v));
    }
    unlock_and_wake_all(lk, joiners);
    mark_finished();
  }
};

}  // namespace detail

template <class T>
class JoinHandle {
 public:
  JoinHandle(JoinHandle&&) noexcept = default;
  JoinHandle& operator=(JoinHandle&&) noexcept = default;

  // Waits for the task's end: its result, Aborted, or Failed with what it threw. Join once.
  // Cancelling the joining coroutine does not affect the task.
  boost::asio::awaitable<std::expected<T, JoinError>> join() {
    co_await detail::wait_on(st_, &State::joiners,
                             [](const std::shared_ptr<State>& s) -> std::optional<std::monostate> {
                               s->mu.assert_held();
                               if (s->result) return std::monostate{};
                               return std::nullopt;
                             });
    util::UniqueLock lk(st_->mu);
    std::expected<T, JoinError> r = std::move(*st_->result);
    lk.unlock();
    co_return r;
  }

  // Asks the task to stop; harmless once it has finished.
  void abort() const { st_->abort(); }

  bool is_finished() const { return st_->finished(); }

 private:
  using State = detail::TaskState<T>;
  explicit JoinHandle(std::shared_ptr<State> st) : st_(std::move(st)) {}
  template <class U>
  friend JoinHandle<U> spawn(const boost::asio::any_io_executor&, boost::asio::awaitable<U>);

  std::shared_ptr<State> st_;
};

template <class T>
JoinHandle<T> spawn(const boost::asio::any_io_executor& ex, boost::asio::awaitable<T> task) {
  auto st = std::make_shared<detail::TaskState<T>>(ex);
  st->start(std::move(task));
  return JoinHandle<T>(std::move(st));
}

}  // namespace qb::rt
