#pragma once

// The output forwarder of a stdio channel plugin: turns one ChannelOutput for the plugin's routes
// into one message on the plugin's ACP connection. Most kinds become a qb/ extension notification
// ("_qb/system_text", "_qb/thread_reply", ...); a permission request becomes the request
// "_qb/request_permission", whose answer resolves the pending request in the plugin host. The
// kinds meant only for the browser and terminal chats are passed over.

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/acp/connection.h"
#include "core/channels/output.h"
#include "core/channels/plugin_host.h"
#include "core/json/json.h"

namespace qb::channels::transport_stdio::forwarder {

using json::Json;

// The plugin's side of the connection, as the forwarder uses it.
class PluginConnection {
 public:
  virtual ~PluginConnection() = default;
  // Queues a notification without waiting; fails once the connection can no longer send.
  virtual std::expected<void, acp::AcpError> notify(std::string method, Json params) = 0;
  // Sends a request and waits for its answer; no time limit.
  virtual boost::asio::awaitable<std::expected<Json, acp::AcpError>> request(std::string method,
                                                                             Json params) = 0;
  // Whether the connection has ended (nothing can be sent any more).
  virtual bool is_closed() const = 0;
};

// The connection of an ACP peer.
std::shared_ptr<PluginConnection> acp_connection(acp::ClientHandle handle);

// {"channelInstanceId","actorId","chatId","topicId"?,"replyTo"?}: the actor is the instance
// itself when the route has none; replyTo only when non-empty.
Json route_target(const RouteKey& route, const std::optional<std::string>& reply_to);

// One qb/ notification: the bare method ("qb/system_text") and its params.
struct Notification {
  std::string method;
  Json params;
};

// The notification an output becomes; none for the kinds a plugin is not sent (and for
// permission requests, which are requests of their own).
std::optional<Notification> notification_for(const ChannelOutput& output);

// Sends "_" + method; the connection's error text when it cannot.
std::expected<void, std::string> send_ext_notification(PluginConnection& connection,
                                                       std::string_view label,
                                                       const std::string& method, Json params);

// Hands one output to the plugin; for a permission request, runs the whole exchange. The error
// text of a failed hand-over.
boost::asio::awaitable<std::expected<void, std::string>> forward_output(
    ChannelOutput output, std::shared_ptr<PluginConnection> connection, std::string label,
    PluginHost host);

// The cancelled answer of a permission request.
Json cancelled_permission_answer();

// The agent's request as it is put to the plugin: "sessionId", "toolCall", "options" and
// "_meta" (when present), read strictly; the reading error otherwise.
std::expected<Json, std::string> read_permission_request(const Json& request);

// The plugin's answer read as a RequestPermissionResponse ("outcome" and "_meta" when present).
// A selected option that `request` did not offer reads as the cancelled answer.
std::expected<Json, std::string> read_permission_answer(const Json& answer, const Json& request);

// Resolves the pending request with `answer`; a refusal of the plugin host is logged only.
boost::asio::awaitable<void> deliver_permission_response(const PluginHost& host,
                                                         std::string channel_instance_id,
                                                         std::string route_text,
                                                         std::string request_id, Json answer);

}  // namespace qb::channels::transport_stdio::forwarder
