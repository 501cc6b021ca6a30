#pragma once
// The owner/handle pattern: long-lived state is owned by one task that serves requests from an
// unbounded channel one at a time; each request carries a one-shot reply. Handles are cheap to
// copy and usable from any coroutine. A handle whose owner is gone fails with the owner's two
// fixed texts, as values:
//   - the request channel is closed:          "<owner> must outlive its handle"
//   - the owner dropped the reply unanswered: "<owner> must reply"
//
//   auto [handle, job] = rt::spawn_owner<Req, Reply>(ex, rt::OwnerTexts::named("runtime registry
//   owner"),
//       [state = State{}](rt::OwnerRequest<Req, Reply> r) mutable {
//         (void)std::move(r.reply).send(state.apply(r.request));
//       });
//   std::expected<Reply, std::string> reply = co_await handle.call(req);

#include "core/rt/channel.h"
#include "core/rt/oneshot.h"
#include "core/rt/task.h"

#include <expected>
#include <string>
#include <string_view>
#include <type_traits>

namespace qb::rt {

struct OwnerTexts {
  std::string outlive;  // the request channel is closed
  std::string reply;    // the reply was dropped

  // "<owner> must outlive its handle" and "<owner> must reply".
  static OwnerTexts named(std::string_view owner) {
    return {std::string(owner) + " must outlive its handle", std::string(owner) + " must reply"};
  }
};

template <class Req, class Reply>
struct OwnerRequest {
  Req request;
  OneshotSender<Reply> reply;
};

template <class Req, class Reply>
class OwnerHandle {
 public:
  using Request = OwnerRequest<Req, Reply>;

  OwnerHandle(UnboundedSender<Request> tx, OwnerTexts texts)
      : tx_(std::move(tx)), texts_(std::make_shared<const OwnerTexts>(std::move(texts))) {}

  // Sends `request` to the owner and waits for its reply.
  boost::asio::awaitable<std::expected<Reply, std::string>> call(Req request) const {
    auto [reply_tx, reply_rx] = oneshot<Reply>();
    if (!tx_.send(Request{std::move(request), std::move(reply_tx)}))
      co_return std::unexpected(texts_->outlive);
    auto reply = co_await reply_rx.recv();
    if (!reply) co_return std::unexpected(texts_->reply);
    co_return std::move(*reply);
  }

  // True once the owner no longer takes requests.
  bool is_closed() const { return tx_.is_closed(); }

  const OwnerTexts& texts() const { return *texts_; }

 private:
  UnboundedSender<Request> tx_;
  std::shared_ptr<const OwnerTexts> texts_;
};

template <class Req, class Reply>
struct OwnerChannel {
  OwnerHandle<Req, Reply> handle;
  Receiver<OwnerRequest<Req, Reply>> requests;
};

template <class Req, class Reply>
OwnerChannel<Req, Reply> owner_channel(OwnerTexts texts) {
  auto [tx, rx] = unbounded_channel<OwnerRequest<Req, Reply>>();
  return {OwnerHandle<Req, Reply>(std::move(tx), std::move(texts)), std::move(rx)};
}

// The owner's loop: serves each request with `serve(OwnerRequest)`, which may return void or an
// awaitable<void> (awaited before the next request), until every handle is gone.
template <class Req, class Reply, class Serve>
boost::asio::awaitable<void> run_owner(Receiver<OwnerRequest<Req, Reply>> requests, Serve serve) {
  for (;;) {
    // (g++ 12 miscompiles some co_await expressions inside conditions; keep them out.)
    auto request = co_await requests.recv();
    if (!request) break;
    if constexpr (std::is_void_v<std::invoke_result_t<Serve&, OwnerRequest<Req, Reply>>>) {
      serve(std::move(*request));
    } else {
      co_await serve(std::move(*request));
    }
  }
}

template <class Req, class Reply>
struct SpawnedOwner {
  OwnerHandle<Req, Reply> handle;
  JoinHandle<void> task;
};

// Starts an owner task on `ex` and returns its handle and its task.
template <class Req, class Reply, class Serve>
SpawnedOwner<Req, Reply> spawn_owner(const boost::asio::any_io_executor& ex, OwnerTexts texts,
                                     Serve serve) {
  auto [handle, requests] = owner_channel<Req, Reply>(std::move(texts));
  auto task = spawn(ex, run_owner<Req, Reply>(std::move(requests), std::move(serve)));
  return {std::move(handle), std::move(task)};
}

}  // namespace qb::rt
