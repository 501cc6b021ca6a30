#pragma once
// Asynchronous mutex around a value. Waiting coroutines are served first come, first served; the
// lock passes straight to the next waiter on unlock. A guard unlocks when it is destroyed, also
// when a waiting coroutine is abandoned after the lock was passed to it; a waiter that is
// cancelled before that simply leaves the queue.
//
//   rt::Mutex<State> state;
//   auto g = co_await state.lock();
//   g->field = 1;

#include "core/rt/detail/wait_queue.h"

namespace qb::rt {

namespace detail {

struct MutexCore;

// Ownership of a locked MutexCore; empty when default-constructed or moved from.
class LockToken {
 public:
  LockToken() = default;
  explicit LockToken(std::shared_ptr<MutexCore> core) : core_(std::move(core)) {}
  LockToken(LockToken&& o) noexcept = default;
  LockToken& operator=(LockToken&& o) noexcept {
    if (this != &o) {
      release();
      core_ = std::move(o.core_);
    }
    return *this;
  }
  ~LockToken() { release(); }

  explicit operator bool() const { return core_ != nullptr; }
  inline void release();

 private:
  std::shared_ptr<MutexCore> core_;
};

struct MutexCore {
  util::Mutex mu;
  bool locked GUARDED_BY(mu) = false;
  WaitQueue<LockToken> waiters GUARDED_BY(mu);
};

inline void LockToken::release() {
  if (!core_) return;
  auto core = std::move(core_);
  util::UniqueLock lk(core->mu);
  if (auto next = core->waiters.pop()) {
    lk.unlock();
    next->complete({}, LockToken(core));  // stays locked: ownership moves to the next waiter
    return;
  }
  core->locked = false;
}

}  // namespace detail

template <class T>
class Mutex;

template <class T>
class MutexGuard {
 public:
  MutexGuard(MutexGuard&&) noexcept = default;
  MutexGuard& operator=(MutexGuard&&) noexcept = default;

  T& operator*() const { return *value_; }
  T* operator->() const { return value_; }

  // Unlocks before the guard goes out of scope.
  void unlock() { token_.release(); }

 private:
  MutexGuard(detail::LockToken token, T* value) : token_(std::move(token)), value_(value) {}
  friend class Mutex<T>;

  detail::LockToken token_;
  T* value_;
};

// Not movable: guards point into it. It must outlive its guards.
template <class T>
class Mutex {
 public:
  template <class... Args>
  explicit Mutex(Args&&... args) : value_(std::forward<Args>(args)...) {}
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  // Waits for the lock. Throws operation_aborted if the waiting coroutine is cancelled.
  boost::asio::awaitable<MutexGuard<T>> lock() {
    if (auto g = try_lock()) co_return std::move(*g);
    auto token = co_await detail::wait_on(
        core_, &Core::waiters,
        [](const std::shared_ptr<Core>& c) -> std::optional<detail::LockToken> {
          c->mu.assert_held();
          if (c->locked) return std::nullopt;
          c->locked = true;
          return detail::LockToken(c);
        });
    co_return MutexGuard<T>(std::move(token), &value_);
  }

  // The lock if it is free right now.
  std::optional<MutexGuard<T>> try_lock() {
    util::MutexLock lk(core_->mu);
    if (core_->locked) return std::nullopt;
    core_->locked = true;
    return MutexGuard<T>(detail::LockToken(core_), &value_);
  }

 private:
  using Core = detail::MutexCore;
  std::shared_ptr<Core> core_ = std::make_shared<Core>();
  T value_;
};

}  // namespace qb::rt
