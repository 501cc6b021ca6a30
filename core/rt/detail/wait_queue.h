#pragma once
// Parked asynchronous operations shared by the runtime kit's primitives.
//
// Every primitive keeps its state behind a util::Mutex named `mu` and parks the coroutines that
// must wait in a WaitQueue. A parked operation is completed at most once, always by posting to
// the executor associated with its handler, so a value sent from any thread resumes the waiting
// coroutine on that coroutine's own thread. Per-operation cancellation (the losing side of a race,
// an aborted task, a time-out) removes the operation from its queue and completes it with
// operation_aborted, so an abandoned wait never consumes a value or a wake-up.

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include "core/util/mutex.h"

namespace qb::rt::detail {

using boost::system::error_code;

// Completes `handler(ec, r)` by posting to the handler's executor (never inline).
template <class Handler, class R>
void complete_later(Handler handler, error_code ec, R r) {
  auto ex = boost::asio::get_associated_executor(handler);
  boost::asio::post(ex, [h = std::move(handler), ec, r = std::move(r)]() mutable {
    std::move(h)(ec, std::move(r));
  });
}

// One parked operation with completion signature void(error_code, R) and an optional payload
// (a bounded channel's sender parks together with its value).
template <class R, class P = std::monostate>
class WaitNode {
 public:
  template <class Handler>
  WaitNode(Handler handler, P payload)
      : payload(std::move(payload)),
        complete_([h = std::move(handler)](error_code ec, R r) mutable {
          complete_later(std::move(h), ec, std::move(r));
        }) {}

  // Completes the operation; call at most once and without holding the owner's lock.
  void complete(error_code ec, R r = R{}) {
    auto f = std::move(complete_);
    f(ec, std::move(r));
  }

  P payload;

 private:
  std::move_only_function<void(error_code, R)> complete_;
};

template <class R = std::monostate, class P = std::monostate>
class WaitQueue {
 public:
  using Node = WaitNode<R, P>;
  using NodePtr = std::shared_ptr<Node>;

  bool empty() const { return nodes_.empty(); }

  NodePtr pop() {
    if (nodes_.empty()) return nullptr;
    NodePtr n = std::move(nodes_.front());
    nodes_.pop_front();
    return n;
  }

  std::list<NodePtr> take_all() { return std::exchange(nodes_, {}); }

  bool remove(const NodePtr& n) {
    for (auto it = nodes_.begin(); it != nodes_.end(); ++it) {
      if (*it == n) {
        nodes_.erase(it);
        return true;
      }
    }
    return false;
  }

  // Parks `handler` at the back of the queue. Call with `owner->mu` held; `queue` names this queue
  // inside `owner`.
  template <class Owner, class Handler>
  void park(const std::shared_ptr<Owner>& owner, WaitQueue Owner::*queue, Handler handler,
            P payload = P{}) {
    auto slot = boost::asio::get_associated_cancellation_slot(handler);
    auto node = std::make_shared<Node>(std::move(handler), std::move(payload));
    nodes_.push_back(node);
    if (slot.is_connected()) {
      slot.assign([weak_owner = std::weak_ptr<Owner>(owner), queue,
                   weak_node = std::weak_ptr<Node>(node)](boost::asio::cancellation_type_t) {
        auto o = weak_owner.lock();
        if (!o) return;
        NodePtr n;
        {
          util::MutexLock lk(o->mu);
          n = weak_node.lock();
          if (!n || !((*o).*queue).remove(n)) return;  // already completed
        }
        n->complete(boost::asio::error::operation_aborted);
      });
    }
  }

 private:
  std::list<NodePtr> nodes_;
};

// Completes every node of `nodes` with success.
template <class NodeList>
void wake_all(NodeList nodes) {
  for (auto& n : nodes) n->complete({});
}

// Takes every node of `queue`, releases `lk` (the owner's lock, which guards the queue) and
// completes them with success. Unchecked: the analysis does not follow a caller's lock released
// here.
template <class R, class P>
void unlock_and_wake_all(util::UniqueLock& lk, WaitQueue<R, P>& queue) NO_THREAD_SAFETY_ANALYSIS {
  auto nodes = queue.take_all();
  lk.unlock();
  wake_all(std::move(nodes));
}

// Waits on `owner->*queue` unless `ready(owner)`, evaluated under the lock, already yields a
// result (`ready` says so to the analysis with `owner->mu.assert_held()`). Returns the result given
// at completion; throws operation_aborted when cancelled.
//
// `Ready` must not own anything with a destructor (capture plain values only): g++ 12 destroys a
// closure nested in a coroutine argument twice, so owned state goes through `owner`.
template <class R, class P, class Owner, class Ready>
boost::asio::awaitable<R> wait_on(std::shared_ptr<Owner> owner, WaitQueue<R, P> Owner::*queue,
                                  Ready ready) {
  static_assert(std::is_trivially_destructible_v<Ready>);
  return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void(error_code, R)>(
      [queue, ready](auto handler, std::shared_ptr<Owner> owner) {
        util::UniqueLock lk(owner->mu);
        if (std::optional<R> r = ready(owner)) {
          lk.unlock();
          complete_later(std::move(handler), error_code{}, std::move(*r));
          return;
        }
        ((*owner).*queue).park(owner, queue, std::move(handler));
      },
      boost::asio::use_awaitable, std::move(owner));
}

}  // namespace qb::rt::detail
