#pragma once

// The agent side of a channel plugin's ACP connection. The plugin (the client) announces itself
// with "initialize", sends each chat message as "session/prompt" with the chat id as session id
// and its "qb.channel" metadata, cancels with "session/cancel", and reports clicks and liveness
// with the notifications "_qb/callback" and "_qb/heartbeat". The handler checks where each
// message comes from and who sent it, hands the work to the prompt ingress, and answers a prompt
// only once every output queued for the plugin before the answer has reached it.

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/acp/connection.h"
#include "core/channels/ingress_event.h"
#include "core/channels/launch_spec.h"
#include "core/channels/plugin_host.h"
#include "core/channels/prompt/ingress.h"
#include "core/channels/transport_stdio/inbound.h"
#include "core/json/json.h"

namespace qb::channels::transport_stdio::handler {

using json::Json;
using Reply = std::expected<Json, acp::AcpError>;

// What the handler needs of the prompt ingress; `of` serves it with the ingress itself.
struct IngressPort {
  // False when the ingress no longer takes inputs (the input is dropped).
  std::function<bool(RouteKey, prompt::ingress::LaneInput)> dispatch;
  std::function<void(IngressEvent)> submit_event;

  static IngressPort of(prompt::ingress::PromptIngressHandle ingress);
};

class StdioChannelHandler {
 public:
  // Keeps the spec's channel kind, instance id, actor id, configuration and topic flag.
  StdioChannelHandler(const ChannelLaunchSpec& spec, IngressEventSender ingress_events,
                      IngressPort ingress, PluginHost host, StdioRuntime bridge_queue);

  Json initialize(const Json& request) const;
  // Waits for the ingress's answer and the output barrier; the answer to send.
  boost::asio::awaitable<Reply> prompt(Json params) const;
  std::expected<void, acp::AcpError> cancel(const Json& params) const;
  // `method` as received on the wire, with its leading underscore.
  std::expected<void, acp::AcpError> ext_notification(std::string_view method,
                                                      const Json& params) const;
  acp::AcpError ext_method(std::string_view method) const;

  // The connection's handlers; `closed` tells whether the connection has ended (for the log of
  // a prompt answer that can no longer be sent).
  static acp::Handlers handlers(std::shared_ptr<const StdioChannelHandler> handler,
                                std::function<bool()> closed);

  const std::string& channel_kind() const { return channel_kind_; }

 private:
  // The barrier's failure text, if any.
  boost::asio::awaitable<std::optional<std::string>> output_barrier() const;
  // Whether the sender may use the channel; when not, logs it and (with `tell`) tells the
  // route so.
  bool admit_sender(const RouteKey& route, const std::optional<std::string>& reply_to,
                    const std::optional<std::string>& sender_id, bool tell = true) const;
  // The route of an accepted context, its topic cleared unless the plugin keeps topics; a
  // refusal is logged as "rejected channel <what> metadata".
  std::optional<InboundRoute> checked(std::expected<InboundRoute, std::string> resolved,
                                      std::string_view what, const std::string& chat_id) const;

  std::string channel_kind_;
  std::string channel_instance_id_;
  std::string actor_id_;
  Json config_;
  bool topic_routes_;
  IngressEventSender ingress_events_;
  IngressPort ingress_;
  PluginHost host_;
  StdioRuntime bridge_queue_;
};

}  // namespace qb::channels::transport_stdio::handler
