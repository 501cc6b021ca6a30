#pragma once

// The route table of one daemon start: the server state, every route under "/qb/" behind its
// group's guard, the outer layers, attached to the program's listener until the shutdown flag is
// raised.

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/pty/manager.h"
#include "core/rt/cancel.h"
#include "server/web_server/http.h"
#include "server/web_server/listener.h"
#include "server/web_server/state.h"
#include "server/web_server/static_files.h"

namespace qb::server::web_server {

// The groups of the route table, each behind its own guard.
enum class RouteGroup {
  // The API token (the MCP token on /mcp).
  Api,
  // /bridge, /local-api, /local-agent: local requests with their client key.
  ModelApi,
  // No guard.
  Public,
};

// One method of one path of the route table: the path without the "/qb" prefix ("{name}"
// segments capture), its group and its handler (a websocket route has a WsHandler).
struct RouteDef {
  Method method = Method::Get;
  std::string_view pattern;
  RouteGroup group = RouteGroup::Public;
  std::variant<HttpHandler, WsHandler> handler;
};

// What the server task hands the route table.
struct RouterInputs {
  std::shared_ptr<Listener> listener;
  // The web UI directory as the program gives it (the built-in page serves when it is absent).
  std::filesystem::path web_dist;
  // The web UI's files as the program carries them: when set they are served and `web_dist` is
  // not looked at.
  std::shared_ptr<const WebUiFiles> web_ui;
  std::shared_ptr<pty::SessionMap> pty_sessions;
  std::shared_ptr<::qb::tunnels::TunnelManager> tunnels;
  std::shared_ptr<ChannelsRuntime> channels;
  std::shared_ptr<::qb::channels::transport_websocket::WebChannelManager> web_channels;
  AuthState tokens;
  std::shared_ptr<const std::string> bridge_token;
  std::shared_ptr<const std::string> agent_token;
  // When set, the agent token in force right now: a rotation takes effect without a restart.
  std::function<std::string()> current_agent_token;
  // The settings snapshot of this start that the state carries.
  ::qb::config::ImageInputSettings image_input;
  bool search_sources_enabled = false;
  bool replace_provider_web_search = false;
  // The port of the preview pages' listener (0: none).
  std::uint16_t preview_pages_port = 0;
  bool ui_dev_origin = false;
  // The routes to serve (server/routes.h gives the program's table).
  std::vector<RouteDef> routes;
  // Called once with the server state of this start, before the routes are served (the
  // daemon places the in-process MCP entry with it).
  std::function<void(const WebServerState&)> on_state;
};

// What the route table's guards and fallbacks need besides the server state.
struct RouterSetup {
  AuthState tokens;
  std::string bridge_token;
  std::string agent_token;
  std::function<std::string()> current_agent_token;
  // No web UI is installed: the built-in page answers in place of index.html.
  bool builtin_index = false;
  // Every route answers 204 with the header "x-qb-admitted" in place of its handler (the guards
  // still run): for tests of admission alone.
  bool stub_handlers = false;
};

// The segments of a path ("/a/b" -> {"a", "b"}; "/" -> {""}).
std::vector<std::string_view> split_path(std::string_view path);

// The routes of one start over `state`: the /qb mount, the guards, the static files and the
// cross-origin layer. Paths outside "/qb/" are answered 404 (the preview pages and the dev-server
// proxy have origins of their own).
std::shared_ptr<RequestRouter> make_router(WebServerState state, RouterSetup setup,
                                           std::vector<RouteDef> routes);

// Builds the state and the routes, attaches them to the listener, and serves until `shutdown` is
// raised; then detaches them and waits for the requests in progress. Fails, serving nothing, when
// start-up fails.
boost::asio::awaitable<std::expected<void, std::string>> build_router(RouterInputs inputs,
                                                                      rt::CancelReceiver shutdown);

}  // namespace qb::server::web_server
