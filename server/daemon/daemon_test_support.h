#pragma once

// A listener for tests of the daemon's start and stop: it binds nothing, counts how the starts
// use it and keeps the router last attached, through which a test sends requests without a
// socket (the socket side is the web server's and has tests of its own).

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "server/web_server/listener.h"

namespace qb::server::daemon::testing {

class RecordingListener final : public web_server::Listener {
 public:
  explicit RecordingListener(std::uint16_t port = 41234) : port_(port) {}
  std::uint16_t port() const override { return port_; }
  void admit_public_hosts(std::function<std::vector<std::string>()> public_urls) override {
    std::lock_guard lock(mu_);
    public_urls_ = std::move(public_urls);
  }
  void attach(std::shared_ptr<web_server::RequestRouter> router) override {
    {
      std::lock_guard lock(mu_);
      router_ = std::move(router);
    }
    ++attached;
  }
  using Listener::serve_always;
  void serve_always_if(std::function<bool(std::string_view)>,
                       std::shared_ptr<web_server::RequestRouter>) override {}
  boost::asio::awaitable<void> detach(std::chrono::milliseconds) override {
    {
      std::lock_guard lock(mu_);
      router_.reset();
    }
    ++detached;
    co_return;
  }
  void close() override { ++closed; }

  // The attached router; null while none is.
  std::shared_ptr<web_server::RequestRouter> router() const {
    std::lock_guard lock(mu_);
    return router_;
  }
  // The public addresses whose Host the listener would admit now.
  std::vector<std::string> public_urls() const {
    std::lock_guard lock(mu_);
    return public_urls_ ? public_urls_() : std::vector<std::string>{};
  }

  std::atomic<int> attached = 0;
  std::atomic<int> detached = 0;
  std::atomic<int> closed = 0;

 private:
  std::uint16_t port_;
  mutable std::mutex mu_;
  std::shared_ptr<web_server::RequestRouter> router_;
  std::function<std::vector<std::string>()> public_urls_;
};

}  // namespace qb::server::daemon::testing
