/*
 * Keeps at most one running server in an optional that is read and changed under an asynchronous
 * mutex. start fills it and stop shuts the server down and empties it, each holding the lock
 * across its awaits, so a second caller waits until the first has finished.
 */
#include "desktop/controller.h"

namespace qb::desktop {

namespace asio = boost::asio;

std::filesystem::path web_dist_dir(const std::filesystem::path& resource_dir) {
  return resource_dir / "_up_" / "web" / "dist";
}

DaemonController::DaemonController(std::filesystem::path web_dist,
                                   std::shared_ptr<const server::daemon::DaemonContext> context,
                                   server::daemon::StartOptions options)
    : web_dist_(std::move(web_dist)), context_(std::move(context)), options_(std::move(options)) {}

asio::awaitable<std::expected<void, std::string>> DaemonController::start() {
  auto running = co_await running_.lock();
  if (running->has_value()) co_return std::expected<void, std::string>{};
  auto started = co_await server::daemon::start_server(web_dist_, context_, options_);
  // The optional stays empty here, so a later start tries again.
  if (!started) co_return std::unexpected(std::move(started.error()));
  running->emplace(std::move(*started));
  co_return std::expected<void, std::string>{};
}

asio::awaitable<void> DaemonController::stop() {
  auto running = co_await running_.lock();
  if (!running->has_value()) co_return;
  co_await (*running)->shutdown();
  running->reset();
}

asio::awaitable<std::expected<void, std::string>> DaemonController::restart() {
  // The lock is free between the two calls: if another start gets in first, this one finds its
  // server and just succeeds.
  co_await stop();
  co_return co_await start();
}

asio::awaitable<bool> DaemonController::is_running() {
  auto running = co_await running_.lock();
  co_return running->has_value();
}

}  // namespace qb::desktop
