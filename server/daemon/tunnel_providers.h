#pragma once

// The four tunnel providers: cloudflared run with the user's named tunnel, the localtunnel client,
// Tailscale Funnel, and ngrok (its agent library is not part of this build, so its start fails
// with a text that says so). The child providers register their process with the ChildRegistry
// under the kind tunnel; their tokens reach them only through the environment; their standard
// output is read to its end, never closed under them.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/config/settings.h"
#include "core/process/child.h"
#include "core/process/env/env.h"
#include "core/process/registry.h"
#include "core/resources/tunnels.h"
#include "core/tunnels/backend.h"

namespace qb::server::daemon {

// Starts the tunnel of `kind` to the local web server on `port`. The error is the text the user
// sees as the tunnel's failure.
boost::asio::awaitable<std::expected<tunnels::TunnelStart, std::string>> start_tunnel(
    config::TunnelProvider kind, std::shared_ptr<const config::Settings> settings,
    tunnels::ApprovalCallback on_approval, std::uint16_t port,
    std::shared_ptr<process::ChildRegistry> registry);

// The pieces of the providers, for their tests.

// The file of a managed program: "bin/<program>" in the dependency's plugin folder, with ".exe"
// added on Windows unless the name already ends in it.
std::filesystem::path managed_binary_path(const std::filesystem::path& plugin_dir,
                                          std::string_view program, bool windows);

// The cloudflared command (its environment ends with TUNNEL_TOKEN) or the start's error.
std::expected<process::Command, std::string> cloudflare_command(
    const config::Settings& settings, const resources::TunnelDef& def,
    const process::env::EnvMap& env, const std::filesystem::path& plugins_dir);

}  // namespace qb::server::daemon
