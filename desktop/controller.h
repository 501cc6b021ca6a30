#pragma once

// The desktop program's hold on the daemon: one optional running server behind an asynchronous
// mutex, so that start, stop and restart never overlap and a restart's start begins only after
// every step of its stop.

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "core/rt/mutex.h"
#include "server/daemon/daemon.h"

namespace qb::desktop {

// The web UI directory: the resource directory joined with "_up_", "web" and "dist".
std::filesystem::path web_dist_dir(const std::filesystem::path& resource_dir);

class DaemonController {
 public:
  DaemonController(std::filesystem::path web_dist,
                   std::shared_ptr<const server::daemon::DaemonContext> context,
                   server::daemon::StartOptions options = {});

  // Starts the daemon; a start while it runs does nothing and succeeds. The error is the failed
  // start's top-level message.
  boost::asio::awaitable<std::expected<void, std::string>> start();
  // Stops the daemon when it runs; never fails.
  boost::asio::awaitable<void> stop();
  // Stop, then start.
  boost::asio::awaitable<std::expected<void, std::string>> restart();
  boost::asio::awaitable<bool> is_running();

  const std::filesystem::path& web_dist() const { return web_dist_; }
  const std::shared_ptr<const server::daemon::DaemonContext>& context() const { return context_; }

 private:
  std::filesystem::path web_dist_;
  std::shared_ptr<const server::daemon::DaemonContext> context_;
  server::daemon::StartOptions options_;
  rt::Mutex<std::optional<server::daemon::RunningServer>> running_;
};

}  // namespace qb::desktop
