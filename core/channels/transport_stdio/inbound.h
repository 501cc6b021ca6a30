#pragma once

// Where a channel plugin's message comes from: the "qb.channel" metadata of every prompt,
// cancellation and callback, its checks, and the route it resolves to. A plugin's message also
// names its sender, and only senders listed in the instance's `allow_from` setting get through.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/json/json.h"
#include "core/json/record.h"
#include "core/workspace/threads/attachment.h"

namespace qb::channels::transport_stdio {

using json::Json;
using workspace::threads::attachment::RouteKey;

enum class ChannelScope : std::uint8_t { Dm, Group };
enum class AddressedBy : std::uint8_t { Dm, Mention, Command, Callback, Unaddressed };

// The "qb.channel" metadata: an object with these camelCase keys (unknown keys ignored), or an
// array of the eight values in this order.
struct ChannelInboundContext {
  std::string channel_instance_id;
  std::string actor_id;
  std::string chat_id;
  std::optional<std::string> topic_id;
  std::optional<std::string> sender_id;
  std::optional<std::string> platform_message_id;
  ChannelScope scope = ChannelScope::Dm;
  AddressedBy addressed_by = AddressedBy::Dm;

  bool operator==(const ChannelInboundContext&) const = default;
};

inline constexpr std::string_view kChannelMetaKey = "qb.channel";

struct InboundRoute {
  RouteKey route;
  // Trimmed; none when absent or blank.
  std::optional<std::string> platform_message_id;
  // As the plugin gave it; used only for the sender check.
  std::optional<std::string> sender_id;

  bool operator==(const InboundRoute&) const = default;
};

// Checks the context under "qb.channel" of `meta` (an object, or absent) against the supervised
// instance and the ACP session id, and forms the route; the rejection text otherwise.
std::expected<InboundRoute, std::string> resolve_route(std::string_view channel_kind,
                                                       std::string_view channel_instance_id,
                                                       std::string_view session_id,
                                                       const Json* meta);

// The same for a callback: the context is the parameter "qb.channel", or else "context".
std::expected<InboundRoute, std::string> resolve_callback_route(
    std::string_view channel_kind, std::string_view channel_instance_id, std::string_view chat_id,
    const Json& params);

// Whether the instance's configuration lets `sender_id` in: its member "allow_from" lists the
// allowed sender ids (strings, compared exactly); "*" lets everyone in. Without such a list
// nobody is allowed.
bool sender_allowed(const Json& config, const std::optional<std::string>& sender_id);

// The system text a refused sender gets, naming their id so the owner can add it.
std::string refused_sender_text(const std::optional<std::string>& sender_id);

}  // namespace qb::channels::transport_stdio

template <>
struct qb::json::Describe<qb::channels::transport_stdio::ChannelScope> {
  using E = qb::channels::transport_stdio::ChannelScope;
  static constexpr std::string_view name = "ChannelScope";
  static constexpr std::array values{enum_value("dm", E::Dm), enum_value("group", E::Group)};
};

template <>
struct qb::json::Describe<qb::channels::transport_stdio::AddressedBy> {
  using E = qb::channels::transport_stdio::AddressedBy;
  static constexpr std::string_view name = "AddressedBy";
  static constexpr std::array values{
      enum_value("dm", E::Dm), enum_value("mention", E::Mention), enum_value("command", E::Command),
      enum_value("callback", E::Callback), enum_value("unaddressed", E::Unaddressed)};
};

template <>
struct qb::json::Describe<qb::channels::transport_stdio::ChannelInboundContext> {
  using C = qb::channels::transport_stdio::ChannelInboundContext;
  static constexpr std::string_view name = "ChannelInboundContext";
  static constexpr auto fields = std::tuple{
      field("channelInstanceId", &C::channel_instance_id),
      field("actorId", &C::actor_id),
      field("chatId", &C::chat_id),
      optional_field("topicId", &C::topic_id),
      optional_field("senderId", &C::sender_id),
      optional_field("platformMessageId", &C::platform_message_id),
      field("scope", &C::scope),
      field("addressedBy", &C::addressed_by),
  };
};
