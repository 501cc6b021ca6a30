#pragma once

// The dashboard's long-lived websocket tasks: the chat socket (a "tui" chat channel on
// /ws/chat) and the four runtime subscriptions (/ws/channels, /ws/tunnels, /ws/agents/runtime,
// /ws/sessions). They reach the app only through unbounded queues and wake from giving up
// through the reconnect signal.
//
// Retry policy, shared by all five: a failed attempt is reported and retried after the retry
// delay; after five failed attempts in a row the task reports that it gave up and waits for the
// next bump of the reconnect signal (bumps made before it gave up do not count); a connection
// that ends is retried after the retry delay. Every attempt re-reads auth.json first, so a
// restarted desktop program's new token is picked up.

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/json/json.h"
#include "core/rt/channel.h"
#include "core/rt/watch.h"
#include "tui/client/api.h"
#include "tui/client/records.h"
#include "tui/client/websocket.h"

namespace qb::tui::client {

inline constexpr std::uint32_t kMaxConnectFailures = 5;
inline constexpr std::chrono::seconds kRetryDelay{10};

struct SocketPolicy {
  std::chrono::steady_clock::duration retry_delay = kRetryDelay;
  std::uint32_t max_failures = kMaxConnectFailures;
  std::chrono::steady_clock::duration connect_timeout = kSocketConnectTimeout;
  std::chrono::steady_clock::duration handshake_timeout = kHandshakeTimeout;
};

// The app owns the only sender and bumps it when the user types `reconnect`.
using ReconnectSender = rt::WatchSender<std::uint64_t>;
using ReconnectReceiver = rt::WatchReceiver<std::uint64_t>;

// ---- decoding ----

// A chat frame: "failed to parse chat event: ..." when it is not one JSON document,
// "failed to decode chat event: failed to decode response body: ..." when it is no ChatEvent.
std::expected<ChatEvent, std::string> decode_chat_frame(std::string_view text);

enum class RuntimeStream : std::uint8_t { Channels = 0, Tunnels = 1, Agents = 2, Sessions = 3 };

struct RuntimeError {
  RuntimeStream stream = RuntimeStream::Channels;
  std::string message;
  bool operator==(const RuntimeError&) const = default;
};

struct RuntimeUpdate {
  std::variant<std::vector<ChannelRuntime>, std::vector<TunnelRuntime>, std::vector<AgentRuntime>,
               std::vector<SessionListItem>, RuntimeError>
      value;
};

// One stream's list from a parsed frame, or the ApiError::Decode of the reader's reason.
std::expected<RuntimeUpdate, ApiError> decode_runtime_list(RuntimeStream stream, const Json& doc);

// ---- chat socket ----

struct ChatSocketEvent {
  enum class Kind : std::uint8_t { Event, Connected, Closed, Unreachable, Error };
  Kind kind = Kind::Connected;
  ChatEvent event;    // Event
  std::string error;  // Error
};

// Runs until the app drops its event receiver, drops its command sender while connected, or
// drops the reconnect sender while the task has given up.
boost::asio::awaitable<void> run_chat_socket(ApiClient client, rt::Receiver<ChatCommand> commands,
                                             rt::UnboundedSender<ChatSocketEvent> events,
                                             ReconnectReceiver reconnect, SocketPolicy policy = {});

// ---- runtime sockets ----

// One subscription; runs until a push fails or the reconnect sender is gone while it has given
// up.
boost::asio::awaitable<void> subscribe_runtime(RuntimeStream stream, ApiClient client,
                                               rt::UnboundedSender<RuntimeUpdate> updates,
                                               ReconnectReceiver reconnect,
                                               SocketPolicy policy = {});

// The four subscriptions side by side (channels, tunnels, agents, sessions); ends when all four
// have ended.
boost::asio::awaitable<void> spawn_runtime_sockets(ReconnectReceiver reconnect, ApiClient client,
                                                   rt::UnboundedSender<RuntimeUpdate> updates,
                                                   SocketPolicy policy = {});

}  // namespace qb::tui::client
