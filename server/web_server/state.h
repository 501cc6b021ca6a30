#pragma once

// The server state record every handler and websocket endpoint of one server start receives (as a
// shared copy: every member is a small value or a shared object), and the channel services of
// that start.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "core/channels/monitor/monitor.h"
#include "core/channels/plugin_host.h"
#include "core/channels/prompt/ingress.h"
#include "core/channels/transport_websocket/web_channel_manager.h"
#include "core/config/settings.h"
#include "core/http/client.h"
#include "core/pty/manager.h"
#include "core/rt/broadcast.h"
#include "core/tunnels/manager.h"
#include "core/workspace/manager/manager.h"
#include "server/web_server/bridge_recording.h"
#include "server/web_server/static_files.h"

namespace qb::server::web_server {

// The channel services of one server start.
struct ChannelsRuntime {
  ::qb::channels::PluginHost plugin_host;
  std::shared_ptr<::qb::workspace::manager::WorkspaceManager> workspaces;
  ::qb::channels::prompt::ingress::PromptIngressHandle ingress;
  ::qb::channels::monitor::ChannelMonitor monitor;
};

struct WebServerState {
  // The canonical directory of the web UI files (empty when `web_ui` serves them).
  std::filesystem::path web_dist;
  // The web UI's files as the program carries them; null: they come from `web_dist`.
  std::shared_ptr<const WebUiFiles> web_ui;
  // The image attachment resolver's settings at this start.
  ::qb::config::ImageInputSettings image_input;
  std::shared_ptr<::qb::pty::PtyManager> pty_manager;
  // Null members are absent services (tests fill what they use).
  std::shared_ptr<::qb::tunnels::TunnelManager> tunnels;
  std::shared_ptr<ChannelsRuntime> channels;
  std::shared_ptr<::qb::channels::transport_websocket::WebChannelManager> web_channels;
  // Texts from the MCP tool calls to the preview chat sockets (capacity 32).
  std::shared_ptr<::qb::rt::BroadcastSender<std::string>> event_broadcast;
  // The outgoing HTTP client of this start (no redirects followed).
  std::shared_ptr<const ::qb::http::Client> http_client;
  std::shared_ptr<BridgeRecorder> bridge_recorder;
  std::shared_ptr<const std::string> bridge_token;
  // The local port of the listener.
  std::uint16_t port = 0;
  // The port of the preview pages' listener (0: none).
  std::uint16_t preview_pages_port = 0;
  // Whether the web UI's development server may call the server (a setting).
  bool ui_dev_origin = false;
  bool search_sources_enabled = false;
  bool replace_provider_web_search = false;
};

}  // namespace qb::server::web_server
