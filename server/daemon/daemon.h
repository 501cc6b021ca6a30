#pragma once

// One start of the daemon's services and their stop. The start cleans up what an earlier run left
// behind, writes the auth file, creates the WorkspaceManager and the channel services, starts the
// configured channel plugins, spawns the long-lived tasks (web channel transport, plugin-log loop,
// the web server task that attaches the route table to the program's listener) and last the
// configured tunnel. The stop undoes it in a fixed order; see RunningServer::shutdown.
//
// The listener, the TunnelManager, the PTY session map and the tokens belong to the DaemonContext
// of the program run: they outlive every start, so a restart serves the same port with the same
// tokens.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "core/channels/monitor/start_ingress.h"
#include "core/config/settings.h"
#include "core/process/registry.h"
#include "core/pty/manager.h"
#include "core/rt/cancel.h"
#include "core/rt/task.h"
#include "core/tunnels/backend.h"
#include "core/tunnels/manager.h"
#include "core/util/mutex.h"
#include "core/workspace/manager/manager.h"
#include "server/daemon/preview_listeners.h"
#include "server/web_server/listener.h"
#include "server/web_server/state.h"

namespace qb::server::daemon {

// The context of one program run, made before the daemon first starts and shared by every start.
struct DaemonContext {
  // Bound once at program start and kept until exit; the starts attach their routes to it.
  std::shared_ptr<web_server::Listener> listener;
  // The preview pages' and the dev-server proxy's listeners, bound beside it (none in tests that
  // serve no previews).
  PreviewListeners previews;
  std::shared_ptr<tunnels::TunnelManager> tunnels;
  std::shared_ptr<pty::SessionMap> pty_sessions;
  // Each 64 lower-case hexadecimal digits; secrets, never logged.
  std::shared_ptr<const std::string> token;
  std::shared_ptr<const std::string> mcp_token;
  std::shared_ptr<const std::string> bridge_token;
  // The listener's port, written to the auth file.
  std::uint16_t port = 0;

  // The local agent API token: the one token that changes during a run (rotation). A copy taken
  // under the read lock; a start hands its copy to the routes it attaches.
  std::string agent_token() const EXCLUDES(agent_mu_);
  // Makes a new agent token and writes auth.json with it; only after the write succeeds does the
  // context hold the new token, so a failed rotation leaves file and memory as they were.
  std::expected<std::string, std::string> rotate_agent_token() const EXCLUDES(agent_mu_);

  // A context over `listener` and `tunnels` with a new API, MCP and bridge token and the agent
  // token of the stored auth file when it is valid (else a new one). Fails only when the secure
  // random source does.
  static std::expected<std::shared_ptr<const DaemonContext>, std::string> create(
      std::shared_ptr<web_server::Listener> listener,
      std::shared_ptr<tunnels::TunnelManager> tunnels, PreviewListeners previews = {});

  // Writes auth.json (mode 0600) with the port and the four tokens. Blocking.
  std::expected<void, std::string> write_auth_file() const EXCLUDES(agent_mu_);

 private:
  mutable util::SharedMutex agent_mu_;
  mutable std::string agent_token_ GUARDED_BY(agent_mu_);
};

// What a start needs beyond the context; tests replace these.
struct StartOptions {
  std::shared_ptr<process::ChildRegistry> registry = process::ChildRegistry::global();
  // Whether the start sweeps the leftover children of an earlier run of this data directory.
  bool orphan_sweep = true;
  // How long the stop waits for the web server task before it aborts it.
  std::chrono::milliseconds web_server_stop_limit = std::chrono::seconds(3);
  // How long the stop waits for each owner's reply (prompt ingress, channels monitor, plugin host)
  // and for each thread runtime's stop before it skips it with a warning.
  std::chrono::milliseconds owner_reply_limit = std::chrono::seconds(5);
  channels::monitor::MonitorOptions monitor;
  // The workspace manager's options (its thread runtimes' agent hosts among them).
  workspace::manager::ManagerOptions workspaces;
  // The web UI's files as the program carries them; null: the web UI directory serves.
  std::shared_ptr<const web_server::WebUiFiles> web_ui;
};

// The handle of one start; its shutdown stops everything the start made.
class RunningServer {
 public:
  RunningServer(RunningServer&&) noexcept = default;
  RunningServer& operator=(RunningServer&&) noexcept = default;

  // In order: raises the web server's shutdown and ends the plugin-log loop; shuts down the prompt
  // ingress, the channel monitor and the plugin host; stops every thread runtime; kills every
  // registered child; kills every PTY session; aborts the transport and tunnel tasks; waits for the
  // web server task at most the stop limit (then aborts it); collects the tunnel and transport
  // tasks; empties the TunnelManager and the PTY session map; then lets go of everything the start
  // made. Never fails; the handle must stay alive until it completes and is spent afterwards.
  boost::asio::awaitable<void> shutdown();

  const std::shared_ptr<web_server::ChannelsRuntime>& channels() const { return channels_; }
  const std::shared_ptr<channels::transport_websocket::WebChannelManager>& web_channels() const {
    return web_channels_;
  }

 private:
  friend boost::asio::awaitable<std::expected<RunningServer, std::string>> start_server(
      std::filesystem::path web_dist, std::shared_ptr<const DaemonContext> context,
      StartOptions options);
  RunningServer() = default;

  std::shared_ptr<web_server::ChannelsRuntime> channels_;
  std::optional<channels::monitor::ChannelStartup> channel_startup_;
  std::shared_ptr<channels::transport_websocket::WebChannelManager> web_channels_;
  std::optional<rt::JoinHandle<std::optional<std::string>>> server_task_;
  std::shared_ptr<std::optional<rt::JoinHandle<void>>> tunnel_task_;
  std::optional<rt::JoinHandle<void>> transport_task_;
  // The release loop of the chat routes whose agents wait for their turn to end.
  std::optional<rt::JoinHandle<void>> release_task_;
  std::shared_ptr<const DaemonContext> context_;
  std::optional<rt::CancelSender> log_shutdown_;
  std::optional<rt::CancelSender> server_shutdown_;
  std::optional<rt::JoinHandle<void>> log_task_;
  StartOptions options_;
};

// Starts the daemon's services on the calling coroutine's executor. Fails when the context has no
// listener (the program binds it before the first start); every later step that fails is logged
// and the start goes on.
boost::asio::awaitable<std::expected<RunningServer, std::string>> start_server(
    std::filesystem::path web_dist, std::shared_ptr<const DaemonContext> context,
    StartOptions options = {});

// The long-lived tasks of one start.
// Applies the web channel outputs to the manager in queue order until the queue closes.
boost::asio::awaitable<void> run_web_channel_transport(
    rt::Receiver<channels::ChannelOutput> outputs,
    channels::transport_websocket::WebChannelManager manager);
// Hands the events of the ingress queue (plugin log records among them) to the prompt ingress
// until `log_shutdown` is raised or the queue closes.
boost::asio::awaitable<void> run_plugin_log_loop(
    rt::CancelReceiver log_shutdown, rt::Receiver<channels::IngressEvent> events,
    channels::prompt::ingress::PromptIngressHandle ingress);
// Starts the tunnel of `kind` and keeps its entry up to date until the tunnel ends.
boost::asio::awaitable<void> run_tunnels_task(tunnels::TunnelManager manager,
                                              std::shared_ptr<const config::Settings> settings,
                                              config::TunnelProvider kind,
                                              tunnels::ApprovalCallback on_approval,
                                              std::uint16_t port,
                                              std::shared_ptr<process::ChildRegistry> registry);
// Records an approval URL of `kind`'s tunnel as its AwaitingApproval status.
tunnels::ApprovalCallback tunnel_approval_callback(tunnels::TunnelManager manager,
                                                   config::TunnelProvider kind);

// Whether any source of the web search tool is enabled.
bool search_sources_enabled(const config::SearchToolSettings& search_tool);

// The channel kinds to start: the keys of the settings' "channels" object in document order
// (none when it is not an object).
std::vector<std::string> configured_channel_kinds(const json::Json& channels);

}  // namespace qb::server::daemon
