/*
 * Builds the list that ties each method and path of the daemon's HTTP server to a handler and a
 * route group. table() only returns data: it checks no token and opens no connection, and the
 * group on a row says which kind of admission the request needs. WebSocket upgrades are ordinary
 * GET rows in the same list. The model-API rows take their handler from one local factory, which
 * gives the answer of a path that no route takes.
 */
#include "server/routes.h"

#include <filesystem>
#include <string>
#include <utility>

#include "server/api/agents.h"
#include "server/api/channels.h"
#include "server/api/files.h"
#include "server/api/launcher.h"
#include "server/api/previews.h"
#include "server/api/profiles.h"
#include "server/api/service.h"
#include "server/api/sessions.h"
#include "server/api/settings.h"
#include "server/api/tunnels.h"
#include "server/api/workspaces.h"
#include "server/mcp/endpoint.h"
#include "server/preview/tickets.h"
#include "server/web_server/bridge_recording.h"
#include "server/web_server/pair.h"
#include "server/web_server/static_files.h"
#include "server/ws/chat.h"
#include "server/ws/domains.h"
#include "server/ws/pty.h"

namespace qb::server::routes {

namespace asio = boost::asio;
using web_server::HttpHandler;
using web_server::Request;
using web_server::Response;
using web_server::WebServerState;
using web_server::WsAnswer;
using web_server::WsHandler;

namespace {

// A model-API route without its handler yet: the answer of a model-API path no route takes.
HttpHandler bridge_not_built() {
  // The lambda is a coroutine and captures nothing, so its frame depends on no closure object. A
  // capture added here would be read through the closure, which would then have to outlive every
  // suspended request. The server state is left unnamed because the answer does not use it.
  return [](const WebServerState&, Request& request) -> asio::awaitable<Response> {
    // Cuts off the query string. For "/bridge/x?y=1" find() gives 9 and the path becomes
    // "/bridge/x"; without a question mark it gives npos and substr() keeps the whole target. The
    // result is a copy, so the request's target stays as it was.
    std::string path = request.target.substr(0, request.target.find('?'));
    co_return co_await web_server::serve_index_fallback(std::filesystem::path(), std::move(path),
                                                        false);
  };
}

}  // namespace

// Each call builds a new vector that the caller owns. A row holds method, path pattern, group and
// handler, and one path may have several rows, as /api/settings has for GET, PUT and PATCH. A name
// in braces stands for one variable part of the path, such as session_id in
// /api/sessions/{session_id}. Handlers find that part in the request's params under the same name,
// so a rename has to be made in the pattern and in the handler together.
std::vector<web_server::RouteDef> table() {
  using M = web_server::Method;
  // The group is set row by row and does not follow from the path. /ws, its sub-paths and /mcp are
  // in this group and so stand behind the same token guard as the /api rows around them, while
  // three paths that begin with /api are public. A new row needs its group chosen deliberately, as
  // its prefix gives no protection.
  const auto A = web_server::RouteGroup::Api;
  // Used by three path families: /local-agent, /bridge and /local-api. Each has POST rows for
  // responses, chat/completions and messages and a GET row for models; /bridge and /local-api also
  // have a POST row with {version} and {model_action}. To give one of them a real handler, replace
  // the bridge_not_built() call in its row; path and group can stay.
  const auto B = web_server::RouteGroup::ModelApi;
  // Marks the rows outside the token guard: the health check and the start and status of pairing,
  // which a client that holds no token yet can therefore call. The complete step of pairing is not
  // among them; it is in the API group and needs the token.
  const auto P = web_server::RouteGroup::Public;
  namespace a = api;
  // Two PUT rows overlap: /api/model-profiles/order also fits /api/model-profiles/{id}. Keep the
  // literal row first, since a search that takes the first match would otherwise pass "order" on
  // as a profile id. The braces form an initializer list, from which the vector copies its
  // elements, so a handler has to be copyable; a lambda that captures a move-only object such as a
  // unique_ptr would not compile here.
  return {
      // The API group, behind the token guard.
      {M::Get, "/api/service/info", A, a::service::service_info},
      {M::Get, "/api/settings", A, a::settings::get_settings},
      {M::Put, "/api/settings", A, a::settings::put_settings},
      {M::Patch, "/api/settings", A, a::settings::patch_settings},
      {M::Get, "/api/sessions", A, a::sessions::list_sessions},
      {M::Post, "/api/sessions", A, a::sessions::create_session},
      {M::Delete, "/api/sessions/{session_id}", A, a::sessions::delete_session},
      {M::Post, "/api/launch-sessions", A, a::sessions::launch_sessions_batch},
      {M::Get, "/api/agents/{agent_id}/launch-sessions", A,
       a::sessions::list_agent_launch_sessions},
      {M::Post, "/api/agents/{agent_id}/launch-sessions/{session_id}/archive", A,
       a::sessions::archive_launch_session},
      {M::Post, "/api/agents/{agent_id}/launch-sessions/{session_id}/unarchive", A,
       a::sessions::unarchive_launch_session},
      {M::Post, "/api/chat/uploads", A, a::files::upload_chat_file},
      {M::Get, "/api/chat/files/download", A, a::files::download_chat_file},
      {M::Get, "/api/tmux/sessions", A, a::sessions::list_tmux_sessions},
      {M::Get, "/api/agents", A, a::agents::list_agents},
      {M::Get, "/api/profiles", A, a::profiles::list_profiles},
      {M::Get, "/api/model-profiles", A, a::profiles::list_model_profiles},
      {M::Post, "/api/model-profiles", A, a::profiles::create_model_profile},
      {M::Put, "/api/model-profiles/order", A, a::profiles::order_model_profiles},
      {M::Get, "/api/model-profiles/{id}", A, a::profiles::get_model_profile},
      {M::Put, "/api/model-profiles/{id}", A, a::profiles::update_model_profile},
      {M::Delete, "/api/model-profiles/{id}", A, a::profiles::delete_model_profile},
      {M::Get, "/api/launcher/preferences", A, a::launcher::get_preferences},
      {M::Put, "/api/launcher/default-agent", A, a::launcher::set_default_agent},
      {M::Put, "/api/launcher/agent-profile", A, a::launcher::set_agent_profile},
      {M::Put, "/api/launcher/agent-workspace", A, a::launcher::set_agent_workspace},
      {M::Put, "/api/launcher/agent-launch-args", A, a::launcher::set_agent_launch_args},
      {M::Put, "/api/launcher/selected-agent", A, a::launcher::set_selected_agent},
      {M::Put, "/api/launcher/local-agent-api", A, a::launcher::set_local_agent_api},
      {M::Put, "/api/launcher/local-agent-api/agent", A, a::launcher::set_local_agent_api_agent},
      {M::Put, "/api/launcher/profile-connection", A, a::launcher::set_profile_connection},
      {M::Post, "/api/launcher/plan", A, a::launcher::launch_plan},
      {M::Post, "/api/workspace-threads/init", A, a::sessions::init_workspace_thread},
      {M::Get, "/ws", A, ws::pty::ws_upgrade},
      {M::Get, "/ws/chat", A, ws::chat::ws_upgrade},
      {M::Get, "/ws/channels", A, ws::domains::ws_channels},
      {M::Get, "/ws/tunnels", A, ws::domains::ws_tunnels},
      {M::Get, "/ws/sessions", A, ws::domains::ws_sessions},
      {M::Get, "/ws/agents/runtime", A, ws::domains::ws_agents_runtime},
      {M::Get, "/ws/bridge-recording", A, web_server::bridge_recording::ws_upgrade},
      {M::Get, "/api/channels", A, a::channels::list_channels},
      {M::Post, "/api/channels/sync", A, a::channels::sync_channels},
      {M::Post, "/api/settings/reload", A, a::settings::reload_settings},
      {M::Get, "/api/tunnels", A, a::tunnels::api_list},
      {M::Get, "/api/agents/runtime", A, a::agents::agent_runtimes},
      {M::Post, "/api/channels/{kind}/stop", A, a::channels::stop_channel},
      {M::Post, "/api/channels/{kind}/restart", A, a::channels::restart_channel},
      {M::Post, "/api/channels/{kind}/start", A, a::channels::start_channel},
      {M::Delete, "/api/tunnels/{provider}", A, a::tunnels::stop_tunnel},
      {M::Post, "/api/workspace-threads/{thread_id}/shutdown-host", A,
       a::agents::shutdown_thread_host},
      {M::Delete, "/api/pty/{session_id}", A, a::sessions::kill_pty_session},
      {M::Get, "/api/previews", A, a::previews::list_previews},
      {M::Delete, "/api/previews/{slug}", A, a::previews::delete_preview},
      {M::Post, "/api/preview/tickets", A, preview::handle_issue_ticket},
      {M::Post, "/api/pair/complete", A, web_server::pair::handle_complete},
      {M::Get, "/api/workspaces", A, a::workspaces::list_workspaces},
      {M::Post, "/api/workspaces", A, a::workspaces::add_workspace},
      {M::Post, "/api/workspaces/create", A, a::workspaces::create_workspace},
      {M::Post, "/api/workspaces/remove", A, a::workspaces::remove_workspace},
      {M::Put, "/api/workspaces/order", A, a::workspaces::order_workspaces},
      {M::Put, "/api/workspaces/default", A, a::workspaces::set_default_workspace},
      {M::Get, "/mcp", A, mcp::handle_get},
      {M::Post, "/mcp", A, mcp::handle_post},
      // The model-API group: local requests with their client key.
      {M::Post, "/local-agent/{agent_id}/{profile_id}/v1/responses", B, bridge_not_built()},
      {M::Post, "/local-agent/{agent_id}/{profile_id}/v1/chat/completions", B, bridge_not_built()},
      {M::Post, "/local-agent/{agent_id}/{profile_id}/v1/messages", B, bridge_not_built()},
      {M::Get, "/local-agent/{agent_id}/{profile_id}/v1/models", B, bridge_not_built()},
      {M::Post, "/bridge/{profile_id}/{target_api_type}/v1/responses", B, bridge_not_built()},
      {M::Post, "/bridge/{profile_id}/{target_api_type}/v1/chat/completions", B,
       bridge_not_built()},
      {M::Post, "/bridge/{profile_id}/{target_api_type}/v1/messages", B, bridge_not_built()},
      {M::Get, "/bridge/{profile_id}/{target_api_type}/v1/models", B, bridge_not_built()},
      {M::Post, "/bridge/{profile_id}/{target_api_type}/{version}/models/{model_action}", B,
       bridge_not_built()},
      {M::Post, "/local-api/{profile_id}/{scope}/{target_api_type}/v1/responses", B,
       bridge_not_built()},
      {M::Post, "/local-api/{profile_id}/{scope}/{target_api_type}/v1/chat/completions", B,
       bridge_not_built()},
      {M::Post, "/local-api/{profile_id}/{scope}/{target_api_type}/v1/messages", B,
       bridge_not_built()},
      {M::Get, "/local-api/{profile_id}/{scope}/{target_api_type}/v1/models", B,
       bridge_not_built()},
      {M::Post, "/local-api/{profile_id}/{scope}/{target_api_type}/{version}/models/{model_action}",
       B, bridge_not_built()},
      // The public group.
      {M::Get, "/api/service/health", P, a::service::health},
      {M::Post, "/api/pair/start", P, web_server::pair::handle_start},
      {M::Get, "/api/pair/status", P, web_server::pair::handle_status},
  };
}

}  // namespace qb::server::routes
