#pragma once

// A listener for tests of the daemon's start and stop: it binds nothing and counts how the starts
// use it (the socket side is the web server's and has tests of its own).

#include <atomic>
#include <cstdint>

#include "server/web_server/listener.h"

namespace qb::server::daemon::testing {

class RecordingListener final : public web_server::Listener {
 public:
  explicit RecordingListener(std::uint16_t port = 41234) : port_(port) {}
  std::uint16_t port() const override { return port_; }
  void attach(std::shared_ptr<web_server::RequestRouter>) override { ++attached; }
  using Listener::serve_always;
  void serve_always_if(std::function<bool(std::string_view)>,
                       std::shared_ptr<web_server::RequestRouter>) override {}
  boost::asio::awaitable<void> detach(std::chrono::milliseconds) override {
    ++detached;
    co_return;
  }
  void close() override { ++closed; }

  std::atomic<int> attached = 0;
  std::atomic<int> detached = 0;
  std::atomic<int> closed = 0;

 private:
  std::uint16_t port_;
};

}  // namespace qb::server::daemon::testing
