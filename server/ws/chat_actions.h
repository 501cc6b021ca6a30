#pragma once

// The state of one chat connection and the actions its frame loop carries out for it: answers to
// mode requests, the agent choice of a message, host switches, handing a message to the web
// channel, and stopping a running resume. No action writes a frame: what the user is told goes
// to the route as a system text, so every connection of the route sees it.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/agents/preferences/launcher.h"
#include "core/channels/transport_websocket/web_channel_manager.h"
#include "core/config/settings.h"
#include "core/rt/channel.h"
#include "core/rt/task.h"
#include "server/web_server/state.h"
#include "server/ws/chat_events.h"
#include "server/ws/chat_input.h"

namespace qb::server::ws::chat {

using channels::transport_websocket::SubscriberSender;

// A failure of the web channel owner (or another owner the connection cannot go on without):
// it ends the connection task without the end-of-connection steps.
struct OwnerGone {
  std::string text;
};

// The services of one server start that a chat connection uses; a cheap copy.
struct ChatServices {
  web_server::WebServerState state;

  const std::shared_ptr<workspace::manager::WorkspaceManager>& workspaces() const {
    return state.channels->workspaces;
  }
  const channels::transport_websocket::WebChannelManager& web() const {
    return *state.web_channels;
  }
  const channels::PluginHost& host() const { return state.channels->plugin_host; }
};

// One accepted /ws/chat connection.
struct ChatConnection : ChatServices {
  std::string client_kind;  // "web" or "tui"
  std::string user_id;      // "web-user" or "tui-user"
  std::string connection_id;
  std::string channel_id;  // client kind, ":", chat id
  RouteKey route;
  SubscriberSender events;
  rt::UnboundedSender<ChatEvent> direct;
  std::optional<rt::JoinHandle<void>> resume_task;
};

// The value of a web channel owner request; OwnerGone (thrown) when the owner is gone.
template <class T>
T must(channels::transport_websocket::ManagerResult<T> result) {
  if (!result) throw OwnerGone{std::move(result.error())};
  if constexpr (!std::is_void_v<T>) return std::move(*result);
}

struct SettingsSnapshot {
  config::Settings settings;
  agents::preferences::AgentsPrefsFile prefs;
};

// settings.json and its launcher preferences, read on the blocking pool; none (after the ERROR
// "web chat settings snapshot task failed") when the read failed.
boost::asio::awaitable<std::optional<SettingsSnapshot>> load_settings_snapshot();

// Posts `text` for the route (every subscriber sees it); dropped once the channels stopped.
void post_system_text(const ChatServices& connection, const RouteKey& route, std::string text);
// "❌ " and the failure text.
void post_failure(const ChatServices& connection, const RouteKey& route, std::string_view text);

// "default", "plan", "acceptEdits", "bypassPermissions" or "dontAsk" from one of their accepted
// spellings (trimmed, case kept); none otherwise.
std::optional<std::string> normalize_permission_mode(std::string_view text);

// Answers a mode request on the route with a fixed text; no mode is stored.
void reply_mode(const ChatServices& connection, const RouteKey& route, std::string_view mode);

// How long a stop waits for an aborted resume task to unwind.
inline constexpr std::chrono::seconds kResumeUnwindLimit{2};

// Stops a running resume task: aborted and joined (at most kResumeUnwindLimit), then the route
// detached from its thread and forgotten by the web channel owner. An ended task is only
// collected.
boost::asio::awaitable<void> stop_resume_task(ChatConnection& connection);

// The catalog id of the requested agent, else of the route's host agent, else of the default
// agent; none (logged) when it is unknown or the settings cannot be read. Opens the route.
boost::asio::awaitable<std::optional<std::string>> resolve_agent(
    const ChatServices& connection, const RouteKey& route, std::optional<std::string> requested);

// resolve_agent, recorded as the route's agent.
boost::asio::awaitable<void> dispatch_inbound(const ChatServices& connection, const RouteKey& route,
                                              std::optional<std::string> requested);

// Puts the route on the host a message names with both an agent and a profile: the same agent's
// thread changes its profile in place, another agent gets a new thread.
boost::asio::awaitable<void> switch_host(const ChatServices& connection, const RouteKey& route,
                                         const WebInput::Message& message);

// Hands the message's content blocks to the web channel as the route's next prompt.
boost::asio::awaitable<void> submit_prompt(const ChatServices& connection,
                                           const WebChannelMessage& message, bool session_switch);

}  // namespace qb::server::ws::chat
