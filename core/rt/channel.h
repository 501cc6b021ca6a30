#pragma once
// Multi-producer, single-consumer channels.
//
//   auto [tx, rx] = rt::unbounded_channel<Event>();   // send never waits
//   auto [tx, rx] = rt::bounded_channel<Event>(16);   // send waits while 16 values are queued
//
// Senders are copyable and usable from any thread. The channel closes for the receiver when every
// sender has been dropped: recv() then drains what is queued and afterwards yields std::nullopt.
// Once the receiver is dropped (or closed) sends fail and return the value.

#include "core/rt/detail/counted_sender.h"
#include "core/rt/detail/wait_queue.h"
#include "core/rt/errors.h"

#include <cstddef>
#include <deque>
#include <expected>
#include <stdexcept>

namespace qb::rt {

namespace detail {

template <class T>
struct ChanState {
  explicit ChanState(std::size_t cap) : capacity(cap) {}

  util::Mutex mu;
  std::deque<T> queue GUARDED_BY(mu);
  std::size_t capacity;  // 0: unbounded
  std::size_t senders GUARDED_BY(mu) = 1;
  bool rx_closed GUARDED_BY(mu) = false;
  WaitQueue<> recv_waiters GUARDED_BY(mu);
  // Bounded senders with their value.
  WaitQueue<std::expected<void, SendError<T>>, T> send_waiters GUARDED_BY(mu);

  bool full() const REQUIRES(mu) { return capacity != 0 && queue.size() >= capacity; }
};

template <class T>
class SenderBase : public CountedSender<ChanState<T>, &ChanState<T>::recv_waiters> {
  using Base = CountedSender<ChanState<T>, &ChanState<T>::recv_waiters>;

 public:
  // True once the receiver is gone or closed.
  bool is_closed() const {
    util::MutexLock lk(st_->mu);
    return st_->rx_closed;
  }

  // Queues `value` if there is room; never waits.
  std::expected<void, std::pair<TryError, T>> try_send(T value) const {
    util::UniqueLock lk(st_->mu);
    if (st_->rx_closed) return std::unexpected(std::pair{TryError::Closed, std::move(value)});
    if (st_->full() || !st_->send_waiters.empty())
      return std::unexpected(std::pair{TryError::Full, std::move(value)});
    st_->queue.push_back(std::move(value));
    auto waiter = st_->recv_waiters.pop();
    lk.unlock();
    if (waiter) waiter->complete({});
    return {};
  }

 protected:
  explicit SenderBase(std::shared_ptr<ChanState<T>> st) : Base(std::move(st)) {}

  using Base::st_;
};

}  // namespace detail

template <class T>
class Receiver;

template <class T>
class UnboundedSender : public detail::SenderBase<T> {
 public:
  // Queues `value`; fails (returning it) once the receiver is gone.
  std::expected<void, SendError<T>> send(T value) const {
    auto r = this->try_send(std::move(value));
    if (!r) return std::unexpected(SendError<T>{std::move(r.error().second)});
    return {};
  }

 private:
  using detail::SenderBase<T>::SenderBase;
  template <class U>
  friend std::pair<UnboundedSender<U>, Receiver<U>> unbounded_channel();
};

template <class T>
class Sender : public detail::SenderBase<T> {
 public:
  // Queues `value`, waiting while the channel is full (senders are served first come, first
  // served). Fails, returning the value, once the receiver is gone. If the waiting coroutine is
  // cancelled, the value is dropped and operation_aborted is thrown.
  boost::asio::awaitable<std::expected<void, SendError<T>>> send(T value) const {
    auto r = this->try_send(std::move(value));
    if (r) co_return Result{};
    if (r.error().first == TryError::Closed)
      co_return std::unexpected(SendError<T>{std::move(r.error().second)});
    co_return co_await park_send(std::move(r.error().second));
  }

 private:
  using State = detail::ChanState<T>;
  using Result = std::expected<void, SendError<T>>;
  using detail::SenderBase<T>::SenderBase;
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> bounded_channel(std::size_t);

  boost::asio::awaitable<Result> park_send(T value) const {
    return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&,
                                       void(detail::error_code, Result)>(
        [st = this->st_](auto handler, T v) {
          util::UniqueLock lk(st->mu);
          if (st->rx_closed) {
            lk.unlock();
            detail::complete_later(std::move(handler), detail::error_code{},
                                   Result(std::unexpected(SendError<T>{std::move(v)})));
            return;
          }
          if (!st->full() && st->send_waiters.empty()) {
            st->queue.push_back(std::move(v));
            auto waiter = st->recv_waiters.pop();
            lk.unlock();
            if (waiter) waiter->complete({});
            detail::complete_later(std::move(handler), detail::error_code{}, Result{});
            return;
          }
          st->send_waiters.park(st, &State::send_waiters, std::move(handler), std::move(v));
        },
        boost::asio::use_awaitable, std::move(value));
  }
};

// The single consumer. Move-only.
template <class T>
class Receiver {
 public:
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& o) noexcept {
    if (this != &o) {
      shutdown();
      st_ = std::move(o.st_);
    }
    return *this;
  }
  ~Receiver() { shutdown(); }

  // The next value in send order; std::nullopt once the channel is closed and drained.
  boost::asio::awaitable<std::optional<T>> recv() {
    for (;;) {
      auto r = try_recv();
      if (r) co_return std::move(*r);
      if (r.error() == TryError::Closed) co_return std::nullopt;
      co_await detail::wait_on(
          st_, &State::recv_waiters,
          [](const std::shared_ptr<State>& s) -> std::optional<std::monostate> {
            s->mu.assert_held();
            if (!s->queue.empty() || s->senders == 0) return std::monostate{};
            return std::nullopt;
          });
    }
  }

  // The next value if one is queued (Empty) or the channel is closed and drained (Closed).
  std::expected<T, TryError> try_recv() {
    util::UniqueLock lk(st_->mu);
    if (st_->queue.empty()) {
      if (st_->senders == 0 || st_->rx_closed) return std::unexpected(TryError::Closed);
      return std::unexpected(TryError::Empty);
    }
    T v = std::move(st_->queue.front());
    st_->queue.pop_front();
    typename decltype(st_->send_waiters)::NodePtr admitted;
    if (!st_->full()) {
      if ((admitted = st_->send_waiters.pop())) st_->queue.push_back(std::move(admitted->payload));
    }
    lk.unlock();
    if (admitted) admitted->complete({}, {});
    return v;
  }

  // Refuses further sends; values already queued can still be received.
  void close() {
    util::UniqueLock lk(st_->mu);
    st_->rx_closed = true;
    auto senders = st_->send_waiters.take_all();
    lk.unlock();
    fail_senders(std::move(senders));
  }

  // Number of queued values.
  std::size_t len() const {
    util::MutexLock lk(st_->mu);
    return st_->queue.size();
  }

 private:
  using State = detail::ChanState<T>;
  explicit Receiver(std::shared_ptr<State> st) : st_(std::move(st)) {}
  template <class U>
  friend std::pair<UnboundedSender<U>, Receiver<U>> unbounded_channel();
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> bounded_channel(std::size_t);

  static void fail_senders(auto nodes) {
    for (auto& n : nodes) n->complete({}, std::unexpected(SendError<T>{std::move(n->payload)}));
  }

  void shutdown() {
    if (!st_) return;
    std::deque<T> dropped;
    util::UniqueLock lk(st_->mu);
    st_->rx_closed = true;
    dropped.swap(st_->queue);
    auto senders = st_->send_waiters.take_all();
    lk.unlock();
    fail_senders(std::move(senders));
  }

  std::shared_ptr<State> st_;
};

template <class T>
std::pair<UnboundedSender<T>, Receiver<T>> unbounded_channel() {
  auto st = std::make_shared<detail::ChanState<T>>(0);
  return {UnboundedSender<T>(st), Receiver<T>(st)};
}

template <class T>
std::pair<Sender<T>, Receiver<T>> bounded_channel(std::size_t capacity) {
  if (capacity == 0) throw std::invalid_argument("bounded channel capacity must be positive");
  auto st = std::make_shared<detail::ChanState<T>>(capacity);
  return {Sender<T>(st), Receiver<T>(st)};
}

}  // namespace qb::rt
