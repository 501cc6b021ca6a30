#pragma once
// The owner/handle pattern: long-lived state is owned by one task that serves requests from an
// unbounded channel one at a time; each request carries a one-shot reply. Handles are cheap to
// copy and usable from any coroutine on any thread. A call queues its request at once, when it is
// made; the awaitable it returns waits for the reply. A handle whose owner is gone fails with the
// owner's two fixed texts, as values:
//   - the request channel is closed:          "<owner> must outlive its handle"
//   - the owner dropped the reply unanswered: "<owner> must reply"
//
// An owner with several request kinds queues a std::variant of request structs. Each struct that
// is answered carries its own reply as its last member, named `reply`; a call builds the struct
// from the given fields and a fresh reply. A struct without a reply is posted.
//
//   struct Get { Key key; rt::OneshotSender<std::optional<Value>> reply; };
//   struct Forget { Key key; };
//   using Request = std::variant<Get, Forget>;
//
//   auto [handle, job] = rt::spawn_owner<Request>(ex, rt::OwnerTexts::named("cache owner"),
//       [state = State{}](Request r) mutable { std::visit(state, r); });
//   std::expected<std::optional<Value>, std::string> got = co_await handle.call<Get>(key);
//   handle.post(Forget{key});
//
// An owner with a single request kind may take OwnerRequest<Req, Reply> instead:
//
//   auto [handle, job] = rt::spawn_owner<Req, Reply>(ex, rt::OwnerTexts::named("counter owner"),
//       [state = State{}](rt::OwnerRequest<Req, Reply> r) mutable {
//         (void)std::move(r.reply).send(state.apply(r.request));
//       });
//   std::expected<Reply, std::string> reply = co_await handle.call(req);
//
// A caller that acts on why there was no reply uses call_typed, whose OwnerError names it.

#include "core/errors/error.h"
#include "core/errors/kind_error.h"
#include "core/rt/channel.h"
#include "core/rt/oneshot.h"
#include "core/rt/task.h"

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace qb::rt {

struct OwnerTexts {
  std::string outlive;  // the request channel is closed
  std::string reply;    // the reply was dropped

  // "<owner> must outlive its handle" and "<owner> must reply".
  static OwnerTexts named(std::string_view owner) {
    return {std::string(owner) + " must outlive its handle", std::string(owner) + " must reply"};
  }
};

// Why a call got no reply, with the owner's text for it.
enum class OwnerFailure {
  Gone,     // the owner no longer takes requests: OwnerTexts::outlive
  NoReply,  // the owner dropped the reply unanswered: OwnerTexts::reply
};
using OwnerError = errors::KindError<OwnerFailure>;
static_assert(errors::Error<OwnerError>);

template <class Req, class Reply>
struct OwnerRequest {
  Req request;
  OneshotSender<Reply> reply;
};

namespace detail {

template <class Sender>
struct OneshotValue;
template <class T>
struct OneshotValue<OneshotSender<T>> {
  using type = T;
};

template <class Req, class Reply>
struct OwnerQueued {
  using type = OwnerRequest<Req, Reply>;
};
template <class Req>
struct OwnerQueued<Req, void> {
  using type = Req;
};

template <class Reply>
boost::asio::awaitable<std::expected<Reply, OwnerError>> owner_reply_typed(
    std::optional<OneshotReceiver<Reply>> reply, std::shared_ptr<const OwnerTexts> texts) {
  if (!reply) co_return std::unexpected(OwnerError{OwnerError::Kind::Gone, texts->outlive});
  auto got = co_await reply->recv();
  if (!got) co_return std::unexpected(OwnerError{OwnerError::Kind::NoReply, texts->reply});
  co_return std::move(*got);
}

template <class Reply>
boost::asio::awaitable<std::expected<Reply, std::string>> owner_reply(
    std::optional<OneshotReceiver<Reply>> reply, std::shared_ptr<const OwnerTexts> texts) {
  if (!reply) co_return std::unexpected(texts->outlive);
  auto got = co_await reply->recv();
  if (!got) co_return std::unexpected(texts->reply);
  co_return std::move(*got);
}

template <class Request, class Serve>
boost::asio::awaitable<void> serve_requests(Receiver<Request> requests, Serve serve) {
  for (;;) {
    // (g++ 12 miscompiles some co_await expressions inside conditions; keep them out.)
    auto request = co_await requests.recv();
    if (!request) break;
    if constexpr (std::is_void_v<std::invoke_result_t<Serve&, Request>>) {
      serve(std::move(*request));
    } else {
      auto serving = serve(std::move(*request));
      co_await std::move(serving);
    }
  }
}

}  // namespace detail

// The value type of a request struct's `reply` member.
template <class Kind>
using ReplyOf = typename detail::OneshotValue<decltype(Kind::reply)>::type;

// What an owner's channel carries: `Req` itself when the owner has several request kinds
// (Reply = void), OwnerRequest<Req, Reply> when it has one.
template <class Req, class Reply = void>
using OwnerQueued = typename detail::OwnerQueued<Req, Reply>::type;

// OwnerHandle<Request>: the handle of an owner that serves several request kinds;
// OwnerHandle<Req, Reply>: of an owner with a single kind.
template <class Req, class Reply = void>
class OwnerHandle;

template <class Request>
class OwnerHandle<Request, void> {
 public:
  template <class T>
  using Result = std::expected<T, std::string>;

  OwnerHandle(UnboundedSender<Request> tx, OwnerTexts texts)
      : tx_(std::move(tx)), texts_(std::make_shared<const OwnerTexts>(std::move(texts))) {}

  // Queues `Kind{fields..., reply}` with a fresh reply and returns the wait for that reply.
  template <class Kind, class... Fields>
  boost::asio::awaitable<Result<ReplyOf<Kind>>> call(Fields&&... fields) const {
    return call_with<ReplyOf<Kind>>([&](OneshotSender<ReplyOf<Kind>> reply) {
      return Kind{std::forward<Fields>(fields)..., std::move(reply)};
    });
  }

  // call, failing with an OwnerError that says why there was no reply.
  template <class Kind, class... Fields>
  boost::asio::awaitable<std::expected<ReplyOf<Kind>, OwnerError>> call_typed(
      Fields&&... fields) const {
    return detail::owner_reply_typed<ReplyOf<Kind>>(
        queue<ReplyOf<Kind>>([&](OneshotSender<ReplyOf<Kind>> reply) {
          return Kind{std::forward<Fields>(fields)..., std::move(reply)};
        }),
        texts_);
  }

  // Queues the request `make(reply)` builds around a fresh reply and returns the wait for that
  // reply; for requests that box or wrap the part that carries the reply.
  template <class Reply, class Make>
  boost::asio::awaitable<Result<Reply>> call_with(Make&& make) const {
    return detail::owner_reply<Reply>(queue<Reply>(std::forward<Make>(make)), texts_);
  }

  // Queues a request that takes no reply; false once the owner is gone.
  bool post(Request request) const { return tx_.send(std::move(request)).has_value(); }

  // True once the owner no longer takes requests.
  bool is_closed() const { return tx_.is_closed(); }

  const OwnerTexts& texts() const { return *texts_; }

 private:
  // Queues the request and gives the wait for its reply; none when the owner is gone.
  template <class Reply, class Make>
  std::optional<OneshotReceiver<Reply>> queue(Make&& make) const {
    auto [reply, waiting] = oneshot<Reply>();
    std::optional<OneshotReceiver<Reply>> queued;
    if (tx_.send(Request{std::forward<Make>(make)(std::move(reply))}))
      queued.emplace(std::move(waiting));
    return queued;
  }

  UnboundedSender<Request> tx_;
  std::shared_ptr<const OwnerTexts> texts_;
};

template <class Req, class Reply>
class OwnerHandle {
 public:
  using Request = OwnerRequest<Req, Reply>;

  OwnerHandle(UnboundedSender<Request> tx, OwnerTexts texts)
      : queue_(std::move(tx), std::move(texts)) {}

  // Queues `request` for the owner and returns the wait for its reply.
  boost::asio::awaitable<std::expected<Reply, std::string>> call(Req request) const {
    return queue_.template call<Request>(std::move(request));
  }

  // True once the owner no longer takes requests.
  bool is_closed() const { return queue_.is_closed(); }

  const OwnerTexts& texts() const { return queue_.texts(); }

 private:
  OwnerHandle<Request> queue_;
};

template <class Req, class Reply = void>
struct OwnerChannel {
  OwnerHandle<Req, Reply> handle;
  Receiver<OwnerQueued<Req, Reply>> requests;
};

// A handle and the receiving end of its queue, for an owner that runs a loop of its own.
template <class Req, class Reply = void>
OwnerChannel<Req, Reply> owner_channel(OwnerTexts texts) {
  auto [tx, rx] = unbounded_channel<OwnerQueued<Req, Reply>>();
  return {OwnerHandle<Req, Reply>(std::move(tx), std::move(texts)), std::move(rx)};
}

// The owner's loop: serves each request with `serve(request)`, which may return void or an
// awaitable<void> (awaited before the next request), until every handle is gone.
template <class Request, class Serve>
boost::asio::awaitable<void> run_owner(Receiver<Request> requests, Serve serve) {
  return detail::serve_requests(std::move(requests), std::move(serve));
}
template <class Req, class Reply, class Serve>
boost::asio::awaitable<void> run_owner(Receiver<OwnerRequest<Req, Reply>> requests, Serve serve) {
  return detail::serve_requests(std::move(requests), std::move(serve));
}

template <class Req, class Reply = void>
struct SpawnedOwner {
  OwnerHandle<Req, Reply> handle;
  JoinHandle<void> task;
};

// Starts an owner task on `ex` and returns its handle and its task; dropping the task detaches
// it. spawn_owner<Request>(...) for several request kinds, spawn_owner<Req, Reply>(...) for one.
template <class Req, class Reply = void, class Serve>
SpawnedOwner<Req, Reply> spawn_owner(const boost::asio::any_io_executor& ex, OwnerTexts texts,
                                     Serve serve) {
  auto [handle, requests] = owner_channel<Req, Reply>(std::move(texts));
  auto task = spawn(ex, detail::serve_requests(std::move(requests), std::move(serve)));
  return {std::move(handle), std::move(task)};
}

}  // namespace qb::rt
