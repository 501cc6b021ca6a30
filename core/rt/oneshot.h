#pragma once
// A one-shot reply: one value, sent at most once, received at most once.
//
//   auto [tx, rx] = rt::oneshot<Reply>();
//   std::move(tx).send(reply);                 // from any thread
//   auto r = co_await rx.recv();               // Reply, or SenderDropped when tx died unsent

#include "core/rt/detail/wait_queue.h"
#include "core/rt/errors.h"

#include <expected>

namespace qb::rt {

namespace detail {

template <class T>
struct OneshotState {
  util::Mutex mu;
  std::optional<T> value GUARDED_BY(mu);
  bool sender_gone GUARDED_BY(mu) = false;
  bool receiver_gone GUARDED_BY(mu) = false;
  WaitQueue<> waiters GUARDED_BY(mu);
};

}  // namespace detail

template <class T>
class OneshotReceiver;

template <class T>
class OneshotSender {
 public:
  OneshotSender(OneshotSender&&) noexcept = default;
  OneshotSender& operator=(OneshotSender&& o) noexcept {
    if (this != &o) {
      drop();
      st_ = std::move(o.st_);
    }
    return *this;
  }
  ~OneshotSender() { drop(); }

  // Delivers `value`; fails, returning it, when the receiver is already gone.
  std::expected<void, SendError<T>> send(T value) && {
    auto st = std::move(st_);
    util::UniqueLock lk(st->mu);
    st->sender_gone = true;
    if (st->receiver_gone) return std::unexpected(SendError<T>{std::move(value)});
    st->value.emplace(std::move(value));
    detail::unlock_and_wake_all(lk, st->waiters);
    return {};
  }

  // True once the receiver is gone: a reply would not be read.
  bool is_closed() const {
    util::MutexLock lk(st_->mu);
    return st_->receiver_gone;
  }

 private:
  explicit OneshotSender(std::shared_ptr<detail::OneshotState<T>> st) : st_(std::move(st)) {}
  template <class U>
  friend std::pair<OneshotSender<U>, OneshotReceiver<U>> oneshot();

  void drop() {
    if (!st_) return;
    auto st = std::move(st_);
    util::UniqueLock lk(st->mu);
    st->sender_gone = true;
    detail::unlock_and_wake_all(lk, st->waiters);
  }

  std::shared_ptr<detail::OneshotState<T>> st_;
};

template <class T>
class OneshotReceiver {
 public:
  OneshotReceiver(OneshotReceiver&&) noexcept = default;
  OneshotReceiver& operator=(OneshotReceiver&& o) noexcept {
    if (this != &o) {
      drop();
      st_ = std::move(o.st_);
    }
    return *this;
  }
  ~OneshotReceiver() { drop(); }

  // The sent value, or SenderDropped when the sender was dropped without sending. Receive once.
  boost::asio::awaitable<std::expected<T, SenderDropped>> recv() {
    for (;;) {
      auto r = try_recv();
      if (r) co_return std::move(*r);
      if (r.error() == TryError::Closed) co_return std::unexpected(SenderDropped{});
      co_await detail::wait_on(
          st_, &State::waiters,
          [](const std::shared_ptr<State>& s) -> std::optional<std::monostate> {
            s->mu.assert_held();
            if (s->value || s->sender_gone) return std::monostate{};
            return std::nullopt;
          });
    }
  }

  // The value if it has arrived (Empty while the sender may still send, Closed when it never will).
  std::expected<T, TryError> try_recv() {
    util::MutexLock lk(st_->mu);
    if (st_->value) {
      T v = std::move(*st_->value);
      st_->value.reset();
      st_->sender_gone = true;
      return v;
    }
    return std::unexpected(st_->sender_gone ? TryError::Closed : TryError::Empty);
  }

 private:
  using State = detail::OneshotState<T>;
  explicit OneshotReceiver(std::shared_ptr<State> st) : st_(std::move(st)) {}
  template <class U>
  friend std::pair<OneshotSender<U>, OneshotReceiver<U>> oneshot();

  void drop() {
    if (!st_) return;
    std::optional<T> dropped;
    util::MutexLock lk(st_->mu);
    st_->receiver_gone = true;
    dropped.swap(st_->value);
  }

  std::shared_ptr<State> st_;
};

template <class T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> oneshot() {
  auto st = std::make_shared<detail::OneshotState<T>>();
  return {OneshotSender<T>(st), OneshotReceiver<T>(st)};
}

}  // namespace qb::rt
