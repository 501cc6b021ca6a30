/*
 * Names the tunnel providers and waits for a started tunnel, be it a process or a task, turning
 * the way it ended into a final status.
 */
#include "core/tunnels/backend.h"

namespace qb::tunnels {

std::string_view provider_name(config::TunnelProvider kind) {
  // Without a default case the compiler can warn about a provider that has no name here.
  switch (kind) {
    case config::TunnelProvider::localtunnel:
      return "localtunnel";
    case config::TunnelProvider::ngrok:
      return "ngrok";
    case config::TunnelProvider::cloudflare:
      return "cloudflare";
    case config::TunnelProvider::tailscale:
      return "tailscale";
    case config::TunnelProvider::none:
      break;
  }
  return "none";
}

boost::asio::awaitable<std::optional<TunnelStatus>> wait_tunnel(
    std::variant<std::uint64_t, rt::JoinHandle<void>> handle,
    std::shared_ptr<process::ChildRegistry> registry) {
  if (auto* task = std::get_if<rt::JoinHandle<void>>(&handle)) {
    (void)co_await task->join();
    co_return TunnelStatus{Stopped{"the tunnel ended"}};
  }
  // Taking the child out of the registry claims it: if end_process in manager.cpp was first,
  // nothing is left to wait for here.
  auto child = registry->unregister(std::get<std::uint64_t>(handle));
  if (!child) co_return std::nullopt;
  auto exit = co_await child->wait();
  if (!exit)
    co_return TunnelStatus{Failed{"failed to wait for the tunnel: " + exit.error().message()}};
  const std::string how = "the tunnel process ended (" + exit->text() + ")";
  if (exit->success()) co_return TunnelStatus{Stopped{how}};
  co_return TunnelStatus{Failed{how}};
}

}  // namespace qb::tunnels
