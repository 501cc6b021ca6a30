#pragma once

// The two preview listeners of a program run, bound once at start beside the daemon's listener
// and kept until exit: the preview pages' origin (by default the daemon's port + 1) and the
// dev-server proxy's origin (port + 2), each on 127.0.0.1. Each start of the daemon attaches the
// preview routers of that start to them, and its stop detaches them.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "core/config/settings.h"
#include "server/web_server/listener.h"
#include "server/web_server/state.h"

namespace qb::server::daemon {

struct PreviewListeners {
  std::shared_ptr<web_server::Listener> pages;
  std::shared_ptr<web_server::Listener> proxy;
};

// The port a preview listener tries first: the setting when there is one, else 0 when the
// daemon's port was picked freely (`--port 0`), else the daemon's port + `offset` (0 past 65535).
std::uint16_t preferred_preview_port(std::uint16_t daemon_port, bool free_daemon_port,
                                     std::uint16_t offset, std::optional<std::uint16_t> setting);

// Binds the pages and proxy listeners: each on its preferred port, on a free port when that one
// is taken. Prints and logs their addresses. Fails when even a free port cannot be bound.
boost::asio::awaitable<std::expected<PreviewListeners, std::string>> bind_preview_listeners(
    boost::asio::any_io_executor ex, std::uint16_t daemon_port, bool free_daemon_port,
    config::PreviewListenerSettings settings);

// Attaches the preview routers of one start (over its server state and tokens).
void attach_preview_routes(const PreviewListeners& listeners, std::uint16_t daemon_port,
                           const web_server::WebServerState& state,
                           const web_server::AuthState& tokens);

// Detaches them (at the start's stop), waiting for their requests at most `limit`.
boost::asio::awaitable<void> detach_preview_routes(const PreviewListeners& listeners,
                                                   std::chrono::milliseconds limit);

// Closes both (at program exit).
void close_preview_listeners(const PreviewListeners& listeners);

}  // namespace qb::server::daemon
