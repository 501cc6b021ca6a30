/*
 * Runs one io_context on one thread and keeps, as services of that io_context, a pool for blocking
 * jobs and a registry of live tasks. A task enters the registry when it starts and leaves it when
 * it finishes. Stopping aborts what the registry still holds, waits for it to empty, then ends the
 * loop and joins the thread. The services are found through an executor's context, so task and
 * blocking code needs only an executor, not the Runtime.
 */
#include "core/rt/runtime.h"

#include "core/rt/blocking.h"
#include "core/util/mutex.h"

#include <boost/asio/execution_context.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include <condition_variable>
#include <stdexcept>
#include <thread>
#include <unordered_map>

namespace qb::rt {

namespace detail {
namespace {

namespace asio = boost::asio;

asio::execution_context& context_of(const asio::any_io_executor& ex) {
  return asio::query(ex, asio::execution::context);
}

// The pool that takes blocking work for one io_context.
class BlockingPool : public asio::execution_context::service {
 public:
  // Asio looks a service up by this static id, so an io_context holds at most one pool.
  inline static asio::execution_context::id id;

  explicit BlockingPool(asio::execution_context& ctx, std::size_t threads = 4)
      : service(ctx), pool_(threads) {}

  void post(std::move_only_function<void()> job) {
    asio::post(pool_, [job = std::move(job)]() mutable { job(); });
  }

 private:
  // Runs when the io_context is destroyed: stop() abandons jobs still queued, join() waits for
  // those already running.
  void shutdown() override {
    pool_.stop();
    pool_.join();
  }

  asio::thread_pool pool_;
};

// The tasks alive on one io_context.
class TaskRegistry : public asio::execution_context::service {
 public:
  inline static asio::execution_context::id id;

  explicit TaskRegistry(asio::execution_context& ctx) : service(ctx) {}

  void add(const std::shared_ptr<TaskControl>& task) EXCLUDES(mu_) {
    util::UniqueLock lk(mu_);
    tasks_.emplace(task.get(), task);
    // A task spawned while stop() is under way is aborted at once, outside the lock.
    if (closing_) {
      lk.unlock();
      task->abort();
    }
  }

  void remove(TaskControl* task) EXCLUDES(mu_) {
    util::MutexLock lk(mu_);
    tasks_.erase(task);
    if (tasks_.empty()) idle_.notify_all();
  }

  // Aborts every task, also those registered from now on until reopen().
  void abort_all() EXCLUDES(mu_) {
    std::vector<std::shared_ptr<TaskControl>> tasks;
    {
      // The flag and the snapshot share one lock, so a concurrent add() either lands in the
      // snapshot or sees closing_. The strong pointers keep the tasks alive for the aborts after
      // unlocking.
      util::MutexLock lk(mu_);
      closing_ = true;
      for (auto& [_, weak] : tasks_)
        if (auto t = weak.lock()) tasks.push_back(std::move(t));
    }
    for (auto& t : tasks) t->abort();
  }

  bool wait_idle(std::chrono::milliseconds timeout) EXCLUDES(mu_) {
    util::UniqueLock lk(mu_);
    return idle_.wait_for(lk, timeout, [&]() REQUIRES(mu_) { return tasks_.empty(); });
  }

  void reopen() EXCLUDES(mu_) {
    util::MutexLock lk(mu_);
    closing_ = false;
  }

 private:
  void shutdown() override {}

  util::Mutex mu_;
  std::condition_variable_any idle_;
  // Weak, so that being registered does not prolong a task's life.
  std::unordered_map<TaskControl*, std::weak_ptr<TaskControl>> tasks_ GUARDED_BY(mu_);
  bool closing_ GUARDED_BY(mu_) = false;
};

}  // namespace

void TaskControl::abort() {
  // Set before the post: run() reads it to skip a task that has not begun, finish() to report
  // Aborted instead of Failed.
  abort_requested_.store(true);
  asio::post(ex_, [self = shared_from_this()] {
    if (!self->finished()) self->signal_.emit(asio::cancellation_type::terminal);
  });
}

void TaskControl::mark_finished() {
  // Set before unregistering, so once wait_idle() sees an empty registry, each removed task
  // already reads as finished.
  finished_.store(true);
  unregister_task(this);
  // The coroutine frame may still be unwinding inside this call; keep the cancellation signal it
  // was bound to alive until it is gone.
  asio::post(ex_, [keep = shared_from_this()] {});
}

void register_task(const std::shared_ptr<TaskControl>& task) {
  asio::use_service<TaskRegistry>(context_of(task->executor())).add(task);
}

void unregister_task(TaskControl* task) {
  asio::use_service<TaskRegistry>(context_of(task->executor())).remove(task);
}

void post_blocking(const asio::any_io_executor& ex, std::move_only_function<void()> job) {
  asio::use_service<BlockingPool>(context_of(ex)).post(std::move(job));
}

}  // namespace detail

std::string JoinError::message() const {
  if (kind_ == Kind::Aborted) return "task was aborted";
  // Rethrowing is the way to reach what(); a null pointer or a type not derived from
  // std::exception falls through to the plain text.
  try {
    if (exception_) std::rethrow_exception(exception_);
  } catch (const std::exception& e) {
    return std::string("task failed: ") + e.what();
  } catch (...) {
  }
  return "task failed";
}

struct Runtime::Impl {
  boost::asio::io_context ioc{1};
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work;
  std::thread thread;
  std::atomic<std::thread::id> thread_id{};
};

Runtime::Runtime(std::size_t blocking_threads) : impl_(std::make_unique<Impl>()) {
  // Made up front, since use_service would otherwise create the pool with its default of 4
  // threads.
  boost::asio::make_service<detail::BlockingPool>(impl_->ioc, blocking_threads);
  start();
}

Runtime::~Runtime() {
  stop();
}

void Runtime::start() {
  if (impl_->thread.joinable()) return;
  boost::asio::use_service<detail::TaskRegistry>(impl_->ioc).reopen();
  // After a stop, run() would return immediately without this.
  impl_->ioc.restart();
  // Must exist before the thread calls run(), which returns as soon as it has no work.
  impl_->work.emplace(impl_->ioc.get_executor());
  impl_->thread = std::thread([impl = impl_.get()] {
    impl->thread_id.store(std::this_thread::get_id());
    impl->ioc.run();
    impl->thread_id.store(std::thread::id{});
  });
}

void Runtime::stop(std::chrono::milliseconds grace) {
  if (!impl_->thread.joinable()) return;
  check_not_runtime_thread("stop");
  auto& tasks = boost::asio::use_service<detail::TaskRegistry>(impl_->ioc);
  tasks.abort_all();
  // The result is ignored: when `grace` runs out, the loop is stopped even with tasks left.
  tasks.wait_idle(grace);
  impl_->work.reset();
  impl_->ioc.stop();
  impl_->thread.join();
}

bool Runtime::running() const {
  return impl_->thread.joinable();
}

bool Runtime::in_runtime_thread() const {
  return impl_->thread_id.load() == std::this_thread::get_id();
}

boost::asio::any_io_executor Runtime::executor() const {
  return impl_->ioc.get_executor();
}

// On the runtime thread, stop() would join itself and block_on() would wait for a result only that
// thread can produce.
void Runtime::check_not_runtime_thread(const char* what) const {
  if (in_runtime_thread())
    throw std::logic_error(std::string("Runtime::") + what + " called on the runtime thread");
}

}  // namespace qb::rt
