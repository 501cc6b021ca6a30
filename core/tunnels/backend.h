#pragma once

// What the tunnel providers have in common: the provider names, what a started tunnel is (a child
// process registered with the ChildRegistry, or a task inside the program) and the wait for its
// end. The providers themselves start from the server (server/daemon/tunnel_providers.h).

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include "core/config/settings.h"
#include "core/process/registry.h"
#include "core/rt/task.h"
#include "core/tunnels/manager.h"

namespace qb::tunnels {

// "none", "localtunnel", "ngrok", "cloudflare" or "tailscale".
std::string_view provider_name(config::TunnelProvider kind);

// Why an ngrok tunnel cannot start in this build.
inline constexpr std::string_view kNgrokUnavailable =
    "the ngrok agent library is not part of this build";

// Called by a provider that waits for the user's approval, with the URL to approve at.
using ApprovalCallback = std::function<void(std::string)>;

// A started tunnel: the ChildRegistry id of its process, or the task that keeps it open.
struct TunnelStart {
  std::variant<std::uint64_t, rt::JoinHandle<void>> handle;
  std::string url;
};

// Waits until the tunnel ends and tells how: a process taken back from the registry that exits
// with status 0 is Stopped, any other exit Failed, both with the exit status; a task that ends is
// Stopped. A process the registry no longer holds (stopped or killed meanwhile) gives none.
boost::asio::awaitable<std::optional<TunnelStatus>> wait_tunnel(
    std::variant<std::uint64_t, rt::JoinHandle<void>> handle,
    std::shared_ptr<process::ChildRegistry> registry = process::ChildRegistry::global());

}  // namespace qb::tunnels
