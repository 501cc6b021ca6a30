/*
 * Joins two sockets in memory by a pair of unbounded channels laid crosswise, so that each side's
 * sender feeds the other side's receiver. Sending and closing share one optional sender under a
 * mutex; receiving reads its own channel without that lock.
 */
#include "server/web_server/memory_socket.h"

#include <optional>

#include "core/rt/channel.h"
#include "core/util/mutex.h"

namespace qb::server::web_server {
namespace {

class MemorySocket final : public WebSocket {
 public:
  MemorySocket(rt::UnboundedSender<WsMessage> out, rt::Receiver<WsMessage> in)
      : out_(std::move(out)), in_(std::move(in)) {}

  boost::asio::awaitable<std::optional<WsMessage>> receive() override {
    co_return co_await in_.recv();
  }

  boost::asio::awaitable<bool> send(WsMessage message) override EXCLUDES(mutex_) {
    // No co_await follows while the lock is held, so the coroutine cannot suspend with it.
    util::MutexLock lock(mutex_);
    if (!out_) co_return false;
    co_return out_->send(std::move(message)).has_value();
  }

  boost::asio::awaitable<void> close() override EXCLUDES(mutex_) {
    util::MutexLock lock(mutex_);
    // Destroying the sender is what ends the peer's receive(); later sends here return false, and
    // a second close changes nothing.
    out_.reset();
    co_return;
  }

 private:
  util::Mutex mutex_;
  std::optional<rt::UnboundedSender<WsMessage>> out_ GUARDED_BY(mutex_);
  rt::Receiver<WsMessage> in_;
};

}  // namespace

std::pair<std::shared_ptr<WebSocket>, std::shared_ptr<WebSocket>> memory_socket_pair() {
  auto [to_client, client_in] = rt::unbounded_channel<WsMessage>();
  auto [to_server, server_in] = rt::unbounded_channel<WsMessage>();
  auto server_side = std::make_shared<MemorySocket>(std::move(to_client), std::move(server_in));
  auto client_side = std::make_shared<MemorySocket>(std::move(to_server), std::move(client_in));
  return {std::move(server_side), std::move(client_side)};
}

}  // namespace qb::server::web_server
