#pragma once

// What every operation of a chat connection shares: the services of one server start it talks
// to, the failure every chat operation reports (a kind to branch on and a text), the settings
// snapshot, and the system texts posted for a route.

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/agents/preferences/launcher.h"
#include "core/channels/plugin_host.h"
#include "core/channels/prompt/ingress.h"
#include "core/channels/transport_websocket/web_channel_manager.h"
#include "core/config/settings.h"
#include "core/errors/error.h"
#include "core/workspace/manager/manager.h"

namespace qb::channels::transport_websocket {

inline constexpr std::string_view kChatLogTarget = "ws_chat";

// Why a chat operation did not do what it was asked.
class ChatError {
 public:
  enum class Kind {
    // The web channel owner is gone (its fixed texts): the connection cannot go on, and nothing
    // of its route can be released.
    OwnerGone,
    // A permission answer for a request that is not open on the route (also a second answer).
    PermissionNotPending,
    // A permission answer after the plugin host has stopped.
    PluginHostShutDown,
    // A permission answer the plugin host refused (its own text).
    PermissionRefused,
  };

  ChatError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

  Kind kind() const { return kind_; }
  const std::string& message() const { return text_; }
  const std::string& chained() const { return text_; }

 private:
  Kind kind_;
  std::string text_;
};
static_assert(errors::Error<ChatError>);

template <class T>
using ChatResult = std::expected<T, ChatError>;

// A web channel owner request's value; OwnerGone with the owner's text when it is gone.
template <class T>
ChatResult<T> owned(ManagerResult<T> result) {
  if (!result)
    return std::unexpected(ChatError{ChatError::Kind::OwnerGone, std::move(result.error())});
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*result);
  }
}

// The services of one server start that a chat connection uses; a cheap copy.
struct ChatServices {
  PluginHost host;
  std::shared_ptr<workspace::manager::WorkspaceManager> workspaces;
  prompt::ingress::PromptIngressHandle ingress;
  WebChannelManager web;
};

struct SettingsSnapshot {
  config::Settings settings;
  agents::preferences::AgentsPrefsFile prefs;
};

// settings.json and its launcher preferences, read on the blocking pool; none (after the ERROR
// "web chat settings snapshot task failed") when the read failed.
boost::asio::awaitable<std::optional<SettingsSnapshot>> load_settings_snapshot();

// Posts `text` for the route (every subscriber sees it); dropped once the channels stopped.
void post_system_text(const ChatServices& services, const RouteKey& route, std::string text);
// "❌ " and the failure text.
void post_failure(const ChatServices& services, const RouteKey& route, std::string_view text);

}  // namespace qb::channels::transport_websocket
