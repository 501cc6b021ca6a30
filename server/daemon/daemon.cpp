#include "server/daemon/daemon.h"

#include <algorithm>
#include <filesystem>
#include <utility>

#include "core/agents/project_files.h"
#include "core/auth/auth.h"
#include "core/channels/monitor/monitor.h"
#include "core/channels/transport_websocket/chat_release.h"
#include "core/channels/transport_websocket/web_runtime.h"
#include "core/config/paths.h"
#include "core/fs/atomic.h"
#include "core/log/log.h"
#include "core/plugins/registry.h"
#include "core/previews/kill.h"
#include "core/previews/previews.h"
#include "core/rt/blocking.h"
#include "core/rt/time.h"
#include "core/workspace/manager/manager.h"
#include "server/daemon/tunnel_providers.h"
#include "server/mcp/endpoint.h"
#include "server/routes.h"
#include "server/web_server/router.h"

namespace qb::server::daemon {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kTarget = "server";

}  // namespace

std::expected<std::shared_ptr<const DaemonContext>, std::string> DaemonContext::create(
    std::shared_ptr<web_server::Listener> listener, std::shared_ptr<tunnels::TunnelManager> tunnels,
    PreviewListeners previews) {
  auto token = auth::new_token();
  if (!token) return std::unexpected(token.error());
  auto mcp_token = auth::new_token();
  if (!mcp_token) return std::unexpected(mcp_token.error());
  auto bridge_token = auth::new_token();
  if (!bridge_token) return std::unexpected(bridge_token.error());
  auto agent_token = auth::load_or_create_agent_token();
  if (!agent_token) return std::unexpected(agent_token.error());
  // A tunnel forwards to the daemon's listener with the name its visitors used.
  if (listener && tunnels) {
    listener->admit_public_hosts(
        [weak = std::weak_ptr<tunnels::TunnelManager>(tunnels)]() -> std::vector<std::string> {
          if (auto manager = weak.lock()) return manager->public_urls();
          return {};
        });
  }
  auto context = std::make_shared<DaemonContext>();
  context->port = listener ? listener->port() : 0;
  context->listener = std::move(listener);
  context->previews = std::move(previews);
  context->tunnels = std::move(tunnels);
  context->pty_sessions = std::make_shared<pty::SessionMap>();
  context->token = std::make_shared<const std::string>(std::move(*token));
  context->mcp_token = std::make_shared<const std::string>(std::move(*mcp_token));
  context->bridge_token = std::make_shared<const std::string>(std::move(*bridge_token));
  {
    util::WriterLock lock(context->agent_mu_);
    context->agent_token_ = std::move(*agent_token);
  }
  return context;
}

std::string DaemonContext::agent_token() const {
  util::ReaderLock lock(agent_mu_);
  return agent_token_;
}

std::expected<void, std::string> DaemonContext::write_auth_file() const {
  const std::string agent = agent_token();
  auto written = auth::write_auth_file(port, *token, *mcp_token, *bridge_token, agent);
  if (!written) return std::unexpected(written.error().chained());
  return {};
}

std::expected<std::string, std::string> DaemonContext::rotate_agent_token() const {
  auto fresh = auth::new_token();
  if (!fresh) return std::unexpected(fresh.error());
  // Held across the write, so two rotations cannot leave the file and memory apart.
  util::WriterLock lock(agent_mu_);
  auto written = auth::write_auth_file(port, *token, *mcp_token, *bridge_token, *fresh);
  if (!written) return std::unexpected(written.error().chained());
  agent_token_ = *fresh;
  return std::move(*fresh);
}

bool search_sources_enabled(const config::SearchToolSettings& search_tool) {
  return std::ranges::any_of(search_tool.sources,
                             [](const auto& source) { return source.second.enabled; });
}

std::vector<std::string> configured_channel_kinds(const json::Json& channels) {
  std::vector<std::string> kinds;
  if (!channels.is_object()) return kinds;
  for (const auto& [key, value] : channels.items()) kinds.push_back(key);
  return kinds;
}

asio::awaitable<void> run_web_channel_transport(
    rt::Receiver<channels::ChannelOutput> outputs,
    channels::transport_websocket::WebChannelManager manager) {
  co_await channels::transport_websocket::run_transport(std::move(outputs), std::move(manager));
}

asio::awaitable<void> run_plugin_log_loop(rt::CancelReceiver log_shutdown,
                                          rt::Receiver<channels::IngressEvent> events,
                                          channels::prompt::ingress::PromptIngressHandle ingress) {
  (void)co_await rt::run_cancellable(
      &log_shutdown, channels::monitor::run_ingress_loop(std::move(events), std::move(ingress)));
}

tunnels::ApprovalCallback tunnel_approval_callback(tunnels::TunnelManager manager,
                                                   config::TunnelProvider kind) {
  return [manager = std::move(manager), kind](std::string url) {
    manager.set_awaiting_approval(tunnels::provider_name(kind), url);
  };
}

asio::awaitable<void> run_tunnels_task(tunnels::TunnelManager manager,
                                       std::shared_ptr<const config::Settings> settings,
                                       config::TunnelProvider kind,
                                       tunnels::ApprovalCallback on_approval, std::uint16_t port,
                                       std::shared_ptr<process::ChildRegistry> registry) {
  const std::string name(tunnels::provider_name(kind));
  auto started =
      co_await start_tunnel(kind, std::move(settings), std::move(on_approval), port, registry);
  if (!started) {
    log::write(log::Level::Error, kTarget, "tunnel failed", {{"error", started.error()}});
    manager.set_failed(name, started.error());
    co_return;
  }
  log::write(log::Level::Info, kTarget, "tunnel connected", {{"url", started->url}});
  manager.set_public_url(name, started->url);
  if (const auto* child_id = std::get_if<std::uint64_t>(&started->handle))
    manager.set_child_id(name, *child_id);
  // A tunnel that ends by itself is no longer reachable: its URL stops being an allowed origin.
  auto ended = co_await tunnels::wait_tunnel(std::move(started->handle), std::move(registry));
  if (ended) {
    log::write(log::Level::Warn, kTarget, "tunnel ended", {{"provider", name}});
    manager.set_ended(name, std::move(*ended));
  }
}

namespace {

// Starts a plugin for every configured channel kind, one after the other.
asio::awaitable<void> start_channel_plugins(const channels::monitor::ChannelMonitor& monitor,
                                            const config::Settings& settings) {
  const auto kinds = configured_channel_kinds(settings.channels);
  if (kinds.empty()) co_return;
  auto plugins = co_await rt::spawn_blocking([] { return plugins::list_plugins(); });
  for (const auto& kind : kinds) {
    const auto plugin = plugins.find(kind);
    if (plugin == plugins.end()) {
      log::write(log::Level::Warn, kTarget, "no plugin found, skipping", {{"channel", kind}});
      continue;
    }
    (void)co_await channels::monitor::register_channel_plugin(monitor, kind, plugin->second);
  }
}

asio::awaitable<std::optional<std::string>> run_web_server_task(web_server::RouterInputs inputs,
                                                                rt::CancelReceiver shutdown) {
  auto served = co_await web_server::build_router(std::move(inputs), std::move(shutdown));
  if (!served) co_return served.error();
  co_return std::nullopt;
}

// The temporary files of writes that a crash cut short (they may hold a profile's key): in the
// data folder and the folders directly below it, the profiles among them; never in the user's
// workspaces.
void sweep_interrupted_writes() {
  const auto data = config::data_dir();
  std::size_t removed = fs::remove_stale_temp_files(data);
  std::error_code ec;
  for (std::filesystem::directory_iterator it(data, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code kind;
    if (it->symlink_status(kind).type() != std::filesystem::file_type::directory) continue;
    if (it->path().filename() == "workspaces") continue;
    removed += fs::remove_stale_temp_files(it->path());
  }
  if (removed > 0)
    log::write(log::Level::Info, kTarget, "removed temporary files of interrupted writes",
               {{"count", std::to_string(removed)}});
}

// The daemon's own ports are never a preview server's to stop.
void kill_preview_servers_guard(const DaemonContext& context) {
  if (context.listener) previews::kill::protect_port(context.listener->port());
  for (const auto& listener : {context.previews.pages, context.previews.proxy}) {
    if (listener) previews::kill::protect_port(listener->port());
  }
}

}  // namespace

asio::awaitable<std::expected<RunningServer, std::string>> start_server(
    std::filesystem::path web_dist, std::shared_ptr<const DaemonContext> context,
    StartOptions options) {
  const auto ex = co_await asio::this_coro::executor;
  // 1. What an earlier run left behind (a crash skips the stop).
  if (options.orphan_sweep) co_await rt::spawn_blocking([] { process::registry::orphan_sweep(); });
  co_await rt::spawn_blocking([] { sweep_interrupted_writes(); });
  // What the sessions of an ended run put into project folders.
  co_await rt::spawn_blocking([] { agents::project_files::sweep(false); });
  // 2. The program bound the listener once; a start only attaches to it.
  if (!context || !context->listener)
    co_return std::unexpected(std::string("failed to bind web server port ") +
                              std::to_string(context ? context->port : 0));
  // The previews of an earlier run: their dev servers stopped (only those this program started;
  // never its own listener), the registry emptied, the record deleted.
  kill_preview_servers_guard(*context);
  co_await rt::spawn_blocking([] { previews::cleanup_previews(); });
  // 3. This start's settings snapshot.
  auto settings = co_await rt::spawn_blocking([] { return config::reload_settings(); });
  // 4. The auth file, again with the same tokens and port.
  auto write_auth = [context] { return context->write_auth_file(); };
  auto written = co_await rt::spawn_blocking(std::move(write_auth));
  if (!written)
    log::write(log::Level::Warn, kTarget,
               "failed to write the auth file — authenticated local clients may be unavailable",
               {{"error", written.error()}});
  // 5-6. The workspaces and the channel services.
  auto workspaces = workspace::manager::WorkspaceManager::create(ex, options.workspaces);
  auto startup = channels::monitor::start_ingress(ex, workspaces, options.monitor);
  auto channels = std::make_shared<web_server::ChannelsRuntime>(web_server::ChannelsRuntime{
      startup.plugin_host, workspaces, startup.ingress, startup.monitor});
  // 7-8. The browser and terminal chats share one runtime, registered as "web" then "tui".
  auto web = channels::transport_websocket::start_web_channels(ex, startup.plugin_host);
  auto web_channels =
      std::make_shared<channels::transport_websocket::WebChannelManager>(web.manager);

  RunningServer running;
  running.options_ = options;
  running.context_ = context;
  running.transport_task_.emplace(
      rt::spawn(ex, run_web_channel_transport(std::move(web.outputs), web.manager)));
  running.release_task_.emplace(
      rt::spawn(ex, channels::transport_websocket::run_releases(
                        std::move(web.releases),
                        channels::transport_websocket::ChatServices{
                            startup.plugin_host, workspaces, startup.ingress, web.manager})));
  // 9. The plugin-log loop.
  auto [log_shutdown, log_flag] = rt::cancel_flag();
  running.log_task_.emplace(
      rt::spawn(ex, run_plugin_log_loop(std::move(log_flag), std::move(startup.ingress_events),
                                        startup.ingress)));
  running.log_shutdown_.emplace(std::move(log_shutdown));
  // 10. The configured channel plugins.
  co_await start_channel_plugins(startup.monitor, *settings);
  // 11-13. The web server task: the route table attached to the listener until the shutdown.
  auto [server_shutdown, server_flag] = rt::cancel_flag();
  web_server::RouterInputs inputs{
      .listener = context->listener,
      .web_dist = std::move(web_dist),
      .web_ui = options.web_ui,
      .pty_sessions = context->pty_sessions,
      .tunnels = context->tunnels,
      .channels = channels,
      .web_channels = web_channels,
      .tokens = web_server::AuthState{*context->token, *context->mcp_token},
      .bridge_token = context->bridge_token,
      .agent_token = std::make_shared<const std::string>(context->agent_token()),
      .current_agent_token = [context] { return context->agent_token(); },
      .image_input = settings->service_side.image_input,
      .search_sources_enabled = search_sources_enabled(settings->search_tool),
      .replace_provider_web_search = settings->api_bridge.replace_provider_web_search,
      .preview_pages_port =
          context->previews.pages ? context->previews.pages->port() : std::uint16_t{0},
      .ui_dev_origin = settings->ui_dev_origin,
      .routes = routes::table(),
      .on_state =
          [context](const web_server::WebServerState& state) {
            mcp::place_local_server(std::make_shared<const mcp::McpLocalServer>(state));
            attach_preview_routes(context->previews, context->port, state,
                                  web_server::AuthState{*context->token, *context->mcp_token});
          },
  };
  running.server_task_.emplace(
      rt::spawn(ex, run_web_server_task(std::move(inputs), std::move(server_flag))));
  running.server_shutdown_.emplace(std::move(server_shutdown));
  // 14. The tunnel: registered before its task runs, so the task's first change finds it.
  const auto kind = settings->tunnel_provider;
  const std::string name(tunnels::provider_name(kind));
  log::write(log::Level::Info, kTarget, "tunnel configured", {{"provider", name}});
  running.tunnel_task_ = std::make_shared<std::optional<rt::JoinHandle<void>>>();
  if (kind == config::TunnelProvider::none || !context->tunnels) {
    log::write(log::Level::Debug, kTarget, "tunnel disabled (provider=none)");
    running.tunnel_task_->emplace(rt::spawn(ex, []() -> asio::awaitable<void> { co_return; }()));
  } else {
    const auto& manager = *context->tunnels;
    manager.register_tunnel(name, [task = running.tunnel_task_] {
      if (*task) (*task)->abort();
    });
    running.tunnel_task_->emplace(rt::spawn(
        ex, run_tunnels_task(manager, settings, kind, tunnel_approval_callback(manager, kind),
                             context->listener->port(), options.registry)));
  }
  running.channels_ = std::move(channels);
  running.channel_startup_.emplace(std::move(startup));
  running.web_channels_ = std::move(web_channels);
  co_return running;
}

asio::awaitable<void> RunningServer::shutdown() {
  RunningServer& self = *this;
  // 1. The web server stops taking requests and begins its graceful shutdown.
  if (self.server_shutdown_) self.server_shutdown_->send(true);
  // 2. The plugin-log loop.
  if (self.log_shutdown_) self.log_shutdown_->send(true);
  if (self.log_task_) {
    self.log_task_->abort();
    (void)co_await self.log_task_->join();
  }
  // 3-4. The prompt ingress, the channel monitor, the plugin host.
  const auto owner_limit = self.options_.owner_reply_limit;
  if (self.channel_startup_)
    co_await channels::monitor::stop_channels(*self.channel_startup_, owner_limit);
  // 5. Every running thread runtime, one after the other.
  if (self.channels_ && self.channels_->workspaces) {
    auto runtimes = co_await self.channels_->workspaces->runtime_registry().runtimes();
    if (!runtimes) {
      log::write(log::Level::Warn, kTarget, "failed to list the thread runtimes at stop",
                 {{"error", runtimes.error()}});
    } else {
      for (const auto& runtime : *runtimes) {
        auto stop = rt::with_timeout(owner_limit, runtime->stop());
        if (!co_await std::move(stop))
          log::write(log::Level::Warn, kTarget, "a thread runtime did not stop in time; going on");
      }
    }
  }
  // 6. The dev servers of the previews, and the previews themselves.
  co_await rt::spawn_blocking([] { previews::cleanup_previews(); });
  // 7. Every child this program holds, with its descendants.
  // A plain pointer (`self` holds the registry): g++ 12 destroys an owning capture of a lambda made
  // inside co_await twice.
  process::ChildRegistry* registry = self.options_.registry.get();
  co_await rt::spawn_blocking([registry] { registry->kill_all(); });
  // 8. What this run's sessions put into project folders: none of them runs any more.
  co_await rt::spawn_blocking([] { agents::project_files::sweep(true); });
  // 9. Every PTY session.
  const auto& context = self.context_;
  if (context && context->pty_sessions) {
    const auto ex = co_await asio::this_coro::executor;
    const pty::PtyManager ptys(context->pty_sessions, ex);
    for (const auto& id : context->pty_sessions->ids()) (void)ptys.kill_session(id);
  }
  // 10. The transport, release and tunnel tasks.
  if (self.transport_task_) self.transport_task_->abort();
  if (self.release_task_) self.release_task_->abort();
  if (self.tunnel_task_ && *self.tunnel_task_) (*self.tunnel_task_)->abort();
  // 11. The web server task, at most the stop limit.
  if (self.server_task_) {
    auto& task = *self.server_task_;
    auto joined = co_await rt::with_timeout(self.options_.web_server_stop_limit, task.join());
    if (!joined) {
      log::write(log::Level::Warn, kTarget, "web server did not stop in time; aborting it");
      task.abort();
      (void)co_await task.join();
    }
  }
  // The preview listeners stop serving this start's routes (they stay bound for the next).
  if (context)
    co_await detach_preview_routes(context->previews, self.options_.web_server_stop_limit);
  // 12. The aborted tasks end promptly.
  if (self.tunnel_task_ && *self.tunnel_task_) (void)co_await (*self.tunnel_task_)->join();
  if (self.transport_task_) (void)co_await self.transport_task_->join();
  if (self.release_task_) (void)co_await self.release_task_->join();
  // 13-14. The run-wide state this start filled.
  if (context && context->tunnels) context->tunnels->clear();
  if (context && context->pty_sessions) {
    for (const auto& id : context->pty_sessions->ids()) (void)context->pty_sessions->remove(id);
  }
  // 15. The shared objects of this start.
  self.server_task_.reset();
  self.tunnel_task_.reset();
  self.transport_task_.reset();
  self.release_task_.reset();
  self.log_task_.reset();
  self.log_shutdown_.reset();
  self.server_shutdown_.reset();
  self.channel_startup_.reset();
  self.web_channels_.reset();
  self.channels_.reset();
  self.context_.reset();
}

}  // namespace qb::server::daemon
