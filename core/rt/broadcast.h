#pragma once
// Broadcast with a fixed capacity: every receiver sees every value sent after it subscribed, as a
// copy. The channel retains the last `capacity` values; a receiver that fell further behind gets
// one Lagged report ("lagged by n") and then continues with the oldest retained value.
//
//   auto [tx, rx] = rt::broadcast_channel<Status>(32);
//   tx.send(status);                            // from any thread; never waits
//   auto r = co_await rx.recv();                // Status, or a lagged / closed report

#include "core/errors/error.h"
#include "core/rt/detail/counted_sender.h"
#include "core/rt/detail/wait_queue.h"
#include "core/rt/errors.h"

#include <cstdint>
#include <deque>
#include <expected>
#include <stdexcept>
#include <string>

namespace qb::rt {

class BroadcastError {
 public:
  enum class Kind {
    Closed,  // every sender is gone and every retained value was read
    Lagged,  // lagged() values were overwritten before this receiver read them
    Empty,   // try_recv only: nothing new yet
  };
  BroadcastError(Kind kind, std::uint64_t lagged) : kind_(kind), lagged_(lagged) {}

  Kind kind() const { return kind_; }
  // For Lagged: how many values this receiver missed.
  std::uint64_t lagged() const { return lagged_; }

  bool is_closed() const { return kind_ == Kind::Closed; }
  bool is_lagged() const { return kind_ == Kind::Lagged; }
  bool is_empty() const { return kind_ == Kind::Empty; }
  // "channel closed", "lagged by <n>" or "channel empty"
  std::string message() const {
    switch (kind_) {
      case Kind::Closed:
        return "channel closed";
      case Kind::Lagged:
        return "lagged by " + std::to_string(lagged_);
      case Kind::Empty:
        break;
    }
    return "channel empty";
  }
  std::string chained() const { return message(); }

 private:
  Kind kind_;
  std::uint64_t lagged_ = 0;
};
static_assert(errors::Error<BroadcastError>);

namespace detail {

template <class T>
struct BroadcastState {
  explicit BroadcastState(std::size_t cap) : capacity(cap) {}

  util::Mutex mu;
  std::size_t capacity;
  std::deque<T> ring GUARDED_BY(mu);          // the retained values, oldest first
  std::uint64_t next_seq GUARDED_BY(mu) = 0;  // sequence number of the next value sent
  std::size_t senders GUARDED_BY(mu) = 1;
  std::size_t receivers GUARDED_BY(mu) = 1;
  WaitQueue<> waiters GUARDED_BY(mu);

  std::uint64_t oldest_seq() const REQUIRES(mu) { return next_seq - ring.size(); }
};

}  // namespace detail

template <class T>
class BroadcastReceiver;

template <class T>
class BroadcastSender
    : public detail::CountedSender<detail::BroadcastState<T>, &detail::BroadcastState<T>::waiters> {
 public:
  // Publishes `value` to the current receivers and returns how many there are; fails, returning
  // the value, when there is none (the value is then not retained).
  std::expected<std::size_t, SendError<T>> send(T value) const {
    util::UniqueLock lk(st_->mu);
    if (st_->receivers == 0) return std::unexpected(SendError<T>{std::move(value)});
    std::optional<T> evicted;
    if (st_->ring.size() == st_->capacity) {
      evicted.emplace(std::move(st_->ring.front()));
      st_->ring.pop_front();
    }
    st_->ring.push_back(std::move(value));
    ++st_->next_seq;
    std::size_t n = st_->receivers;
    detail::unlock_and_wake_all(lk, st_->waiters);
    return n;
  }

  // A new receiver that sees the values sent from now on.
  BroadcastReceiver<T> subscribe() const { return BroadcastReceiver<T>::attach(st_); }

  std::size_t receiver_count() const {
    util::MutexLock lk(st_->mu);
    return st_->receivers;
  }

 private:
  using Base =
      detail::CountedSender<detail::BroadcastState<T>, &detail::BroadcastState<T>::waiters>;
  using Base::st_;
  explicit BroadcastSender(std::shared_ptr<detail::BroadcastState<T>> st) : Base(std::move(st)) {}
  template <class U>
  friend std::pair<BroadcastSender<U>, BroadcastReceiver<U>> broadcast_channel(std::size_t);
};

template <class T>
class BroadcastReceiver {
 public:
  BroadcastReceiver(BroadcastReceiver&& o) noexcept : st_(std::move(o.st_)), next_(o.next_) {}
  BroadcastReceiver& operator=(BroadcastReceiver&& o) noexcept {
    if (this != &o) {
      detach();
      st_ = std::move(o.st_);
      next_ = o.next_;
    }
    return *this;
  }
  ~BroadcastReceiver() { detach(); }

  // The next value; Lagged when values were overwritten before this receiver read them (the next
  // call continues with the oldest retained value); Closed when every sender is gone and every
  // retained value was read.
  boost::asio::awaitable<std::expected<T, BroadcastError>> recv() {
    for (;;) {
      auto r = try_recv();
      if (r || !r.error().is_empty()) co_return r;
      co_await detail::wait_on(
          st_, &State::waiters,
          [next = next_](const std::shared_ptr<State>& s) -> std::optional<std::monostate> {
            s->mu.assert_held();
            if (s->next_seq != next || s->senders == 0) return std::monostate{};
            return std::nullopt;
          });
    }
  }

  // Like recv() without waiting: Empty when nothing new has been sent.
  std::expected<T, BroadcastError> try_recv() {
    using Kind = BroadcastError::Kind;
    util::MutexLock lk(st_->mu);
    if (next_ < st_->oldest_seq()) {
      std::uint64_t skipped = st_->oldest_seq() - next_;
      next_ = st_->oldest_seq();
      return std::unexpected(BroadcastError{Kind::Lagged, skipped});
    }
    if (next_ < st_->next_seq) return st_->ring[next_++ - st_->oldest_seq()];
    return std::unexpected(BroadcastError{st_->senders == 0 ? Kind::Closed : Kind::Empty, 0});
  }

  // A new receiver on the same channel that sees the values sent from now on.
  BroadcastReceiver resubscribe() const { return attach(st_); }

 private:
  using State = detail::BroadcastState<T>;
  BroadcastReceiver(std::shared_ptr<State> st, std::uint64_t next)
      : st_(std::move(st)), next_(next) {}
  friend class BroadcastSender<T>;
  template <class U>
  friend std::pair<BroadcastSender<U>, BroadcastReceiver<U>> broadcast_channel(std::size_t);

  static BroadcastReceiver attach(const std::shared_ptr<State>& st) {
    util::MutexLock lk(st->mu);
    ++st->receivers;
    return BroadcastReceiver(st, st->next_seq);
  }

  void detach() {
    if (!st_) return;
    util::MutexLock lk(st_->mu);
    --st_->receivers;
  }

  std::shared_ptr<State> st_;
  std::uint64_t next_ = 0;
};

template <class T>
std::pair<BroadcastSender<T>, BroadcastReceiver<T>> broadcast_channel(std::size_t capacity) {
  if (capacity == 0) throw std::invalid_argument("broadcast capacity must be positive");
  auto st = std::make_shared<detail::BroadcastState<T>>(capacity);
  return {BroadcastSender<T>(st), BroadcastReceiver<T>(st, 0)};
}

}  // namespace qb::rt
