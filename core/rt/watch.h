#pragma once
// Latest-value channel: one shared value with a version that every send advances. Each receiver
// remembers the last version it has seen; changed() waits for a newer one. The channel is closed
// for receivers once every sender has been dropped.
//
//   auto [tx, rx] = rt::watch_channel(false);
//   tx.send(true);                              // from any thread; wakes every waiting receiver
//   bool newer = co_await rx.changed();         // false: closed with nothing newer
//   bool v = rx.borrow_and_update();

#include "core/rt/detail/counted_sender.h"
#include "core/rt/detail/wait_queue.h"

#include <cstdint>

namespace qb::rt {

namespace detail {

template <class T>
struct WatchState {
  explicit WatchState(T v) : value(std::move(v)) {}

  util::Mutex mu;
  T value GUARDED_BY(mu);
  std::uint64_t version GUARDED_BY(mu) = 0;
  std::size_t senders GUARDED_BY(mu) = 1;
  std::size_t receivers GUARDED_BY(mu) = 1;
  WaitQueue<> waiters GUARDED_BY(mu);
};

}  // namespace detail

template <class T>
class WatchReceiver;

template <class T>
class WatchSender
    : public detail::CountedSender<detail::WatchState<T>, &detail::WatchState<T>::waiters> {
 public:
  // Stores `value`, advances the version and wakes every waiting receiver, also when the value
  // is unchanged. Returns whether any receiver is left to see it.
  bool send(T value) const {
    util::UniqueLock lk(st_->mu);
    std::swap(st_->value, value);
    ++st_->version;
    bool seen = st_->receivers != 0;
    detail::unlock_and_wake_all(lk, st_->waiters);
    return seen;
  }

  // A copy of the current value.
  T borrow() const {
    util::MutexLock lk(st_->mu);
    return st_->value;
  }

  // A new receiver that has seen the current version.
  WatchReceiver<T> subscribe() const { return WatchReceiver<T>::attach(st_); }

  std::size_t receiver_count() const {
    util::MutexLock lk(st_->mu);
    return st_->receivers;
  }

 private:
  using Base = detail::CountedSender<detail::WatchState<T>, &detail::WatchState<T>::waiters>;
  using Base::st_;
  explicit WatchSender(std::shared_ptr<detail::WatchState<T>> st) : Base(std::move(st)) {}
  template <class U>
  friend std::pair<WatchSender<U>, WatchReceiver<U>> watch_channel(U);
};

// Copyable: a copy remembers the same last-seen version. One receiver object must not be used by
// two coroutines at once.
template <class T>
class WatchReceiver {
 public:
  WatchReceiver(const WatchReceiver& o) : WatchReceiver(attach(o.st_)) { seen_ = o.seen_; }
  WatchReceiver(WatchReceiver&& o) noexcept : st_(std::move(o.st_)), seen_(o.seen_) {}
  WatchReceiver& operator=(WatchReceiver o) noexcept {
    std::swap(st_, o.st_);
    std::swap(seen_, o.seen_);
    return *this;
  }
  ~WatchReceiver() {
    if (!st_) return;
    util::MutexLock lk(st_->mu);
    --st_->receivers;
  }

  // A copy of the current value; the lock is held only for the copy.
  T borrow() const {
    util::MutexLock lk(st_->mu);
    return st_->value;
  }

  // A copy of the current value, whose version is then marked as seen.
  T borrow_and_update() {
    util::MutexLock lk(st_->mu);
    seen_ = st_->version;
    return st_->value;
  }

  // Whether a version newer than the last seen one is there.
  bool has_changed() const {
    util::MutexLock lk(st_->mu);
    return st_->version != seen_;
  }

  // Whether every sender is gone.
  bool is_closed() const {
    util::MutexLock lk(st_->mu);
    return st_->senders == 0;
  }

  // Waits for a version newer than the last seen one and marks it seen: true. False when the
  // channel is closed and nothing newer is waiting.
  boost::asio::awaitable<bool> changed() {
    for (;;) {
      if (auto r = poll_changed()) co_return *r;
      co_await detail::wait_on(
          st_, &State::waiters,
          [seen = seen_](const std::shared_ptr<State>& s) -> std::optional<std::monostate> {
            s->mu.assert_held();
            if (s->version != seen || s->senders == 0) return std::monostate{};
            return std::nullopt;
          });
    }
  }

 private:
  using State = detail::WatchState<T>;
  WatchReceiver(std::shared_ptr<State> st, std::uint64_t seen) : st_(std::move(st)), seen_(seen) {}
  friend class WatchSender<T>;
  template <class U>
  friend std::pair<WatchSender<U>, WatchReceiver<U>> watch_channel(U);

  static WatchReceiver attach(const std::shared_ptr<State>& st) {
    util::MutexLock lk(st->mu);
    ++st->receivers;
    return WatchReceiver(st, st->version);
  }

  std::optional<bool> poll_changed() {
    util::MutexLock lk(st_->mu);
    if (st_->version != seen_) {
      seen_ = st_->version;
      return true;
    }
    if (st_->senders == 0) return false;
    return std::nullopt;
  }

  std::shared_ptr<State> st_;
  std::uint64_t seen_ = 0;
};

template <class T>
std::pair<WatchSender<T>, WatchReceiver<T>> watch_channel(T initial) {
  auto st = std::make_shared<detail::WatchState<T>>(std::move(initial));
  return {WatchSender<T>(st), WatchReceiver<T>(st, 0)};
}

}  // namespace qb::rt
