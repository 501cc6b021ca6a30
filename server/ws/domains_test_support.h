#pragma once

// Test support of the websocket endpoints: a server-side socket whose sends wait for the test.

#include <memory>
#include <optional>

#include "core/rt/channel.h"
#include "server/web_server/http.h"

namespace qb::server::ws::testing {

using web_server::WebSocket;
using web_server::WsMessage;

// A server side that reports each send it begins and makes it wait for a permit from the test.
class GatedSocket final : public WebSocket {
 public:
  GatedSocket(std::shared_ptr<WebSocket> inner, rt::UnboundedSender<int> entered,
              rt::Receiver<int> permits)
      : inner_(std::move(inner)), entered_(std::move(entered)), permits_(std::move(permits)) {}
  boost::asio::awaitable<std::optional<WsMessage>> receive() override {
    auto message = co_await inner_->receive();
    co_return message;
  }
  boost::asio::awaitable<bool> send(WsMessage message) override {
    (void)entered_.send(0);
    auto permit = co_await permits_.recv();
    if (!permit) co_return false;
    const bool sent = co_await inner_->send(std::move(message));
    co_return sent;
  }
  boost::asio::awaitable<void> close() override { co_await inner_->close(); }

 private:
  std::shared_ptr<WebSocket> inner_;
  rt::UnboundedSender<int> entered_;
  rt::Receiver<int> permits_;
};

}  // namespace qb::server::ws::testing
