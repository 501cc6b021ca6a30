#pragma once
// The copyable sender handle of the channels whose receivers wait for "something new, or every
// sender gone" (mpsc, broadcast, watch). Each copy counts itself in the state's `senders`; the
// last one to go wakes every receiver parked in the queue `Waiters` names, so that they see the
// channel closed.

#include "core/rt/detail/wait_queue.h"

#include <memory>
#include <utility>

namespace qb::rt::detail {

template <class State, auto Waiters>
class CountedSender {
 public:
  CountedSender(const CountedSender& o) : st_(o.st_) {
    if (st_) {
      util::MutexLock lk(st_->mu);
      ++st_->senders;
    }
  }
  CountedSender(CountedSender&& o) noexcept : st_(std::move(o.st_)) {}
  CountedSender& operator=(CountedSender o) noexcept {
    std::swap(st_, o.st_);
    return *this;
  }
  ~CountedSender() {
    if (!st_) return;
    util::UniqueLock lk(st_->mu);
    if (--st_->senders != 0) return;
    unlock_and_wake_all(lk, (*st_).*Waiters);
  }

 protected:
  // Takes over the count of one sender already in `st` (a new state starts with one).
  explicit CountedSender(std::shared_ptr<State> st) : st_(std::move(st)) {}

  std::shared_ptr<State> st_;
};

}  // namespace qb::rt::detail
