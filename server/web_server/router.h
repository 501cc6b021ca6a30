#pragma once

// The route table of one daemon start: the server state, every route under "/qb/" behind its
// group's guard, the outer layers, attached to the program's listener until the shutdown flag is
// raised.

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <filesystem>
#include <memory>
#include <string>

#include "core/pty/manager.h"
#include "core/rt/cancel.h"
#include "server/web_server/http.h"
#include "server/web_server/listener.h"
#include "server/web_server/state.h"

namespace qb::server::web_server {

// What the server task hands the route table.
struct RouterInputs {
  std::shared_ptr<Listener> listener;
  // The web UI directory as the program gives it (the built-in page serves when it is absent).
  std::filesystem::path web_dist;
  std::shared_ptr<pty::SessionMap> pty_sessions;
  std::shared_ptr<::qb::tunnels::TunnelManager> tunnels;
  std::shared_ptr<ChannelsRuntime> channels;
  std::shared_ptr<::qb::channels::transport_websocket::WebChannelManager> web_channels;
  AuthState tokens;
  std::shared_ptr<const std::string> bridge_token;
  std::shared_ptr<const std::string> agent_token;
};

// Builds the state and the routes, attaches them to the listener, and serves until `shutdown` is
// raised; then detaches them and waits for the requests in progress. Fails, serving nothing, when
// start-up fails.
boost::asio::awaitable<std::expected<void, std::string>> build_router(RouterInputs inputs,
                                                                      rt::CancelReceiver shutdown);

}  // namespace qb::server::web_server
