/*
 * Turns the JSON that accompanies a plugin message into a route, or into a rejection text for the
 * plugin. The two resolvers differ only in where they look for the context; both hand it to
 * resolve_context, which decodes it, checks it in a fixed order and stops at the first broken
 * rule. The sender id passes through unchecked, so a caller has to apply sender_allowed itself
 * after a route has been formed.
 */
#include "core/channels/transport_stdio/inbound.h"

#include <fmt/format.h>

#include "core/text/trim.h"
#include "core/text/unicode.h"

namespace qb::channels::transport_stdio {

namespace {

bool blank(std::string_view text) {
  return text::trim_unicode_whitespace(text).empty();
}

std::expected<InboundRoute, std::string> resolve_context(std::string_view channel_kind,
                                                         std::string_view channel_instance_id,
                                                         std::string_view session_id,
                                                         const Json& value) {
  auto read = json::from_json<ChannelInboundContext>(value);
  if (!read) return std::unexpected("invalid qb.channel metadata: " + read.error().message());
  ChannelInboundContext& ctx = *read;
  // Blankness is judged on a trimmed view, but the comparison below uses the raw string: " demo-1"
  // passes here and then fails to match "demo-1".
  if (blank(ctx.channel_instance_id)) return std::unexpected("channelInstanceId must not be empty");
  if (ctx.channel_instance_id != channel_instance_id)
    return std::unexpected("channelInstanceId must match the supervised plugin instance");
  if (blank(ctx.actor_id)) return std::unexpected("actorId must not be empty");
  if (blank(ctx.chat_id)) return std::unexpected("chatId must not be empty");
  if (ctx.chat_id != session_id)
    return std::unexpected("qb.channel chatId must match the ACP sessionId");
  // Direct messages skip this rule, so an unaddressed one is accepted, while a group message
  // marked Command is rejected.
  if (ctx.scope == ChannelScope::Group && ctx.addressed_by != AddressedBy::Mention &&
      ctx.addressed_by != AddressedBy::Callback)
    return std::unexpected("group prompts must explicitly address the actor");

  InboundRoute out;
  out.route.channel_kind = std::string(channel_kind);
  out.route.chat_id = std::move(ctx.chat_id);
  // An actor equal to the instance leaves the route's actor unset. This must stay ahead of the
  // next line, which moves the instance id out of ctx and would spoil the comparison.
  if (ctx.actor_id != ctx.channel_instance_id) out.route.actor_id = std::move(ctx.actor_id);
  out.route.channel_instance_id = std::move(ctx.channel_instance_id);
  // Stored untrimmed: " t 1 " keeps its spaces, while "  " leaves the topic unset.
  if (!text::is_blank(ctx.topic_id)) out.route.topic_id = std::move(ctx.topic_id);
  out.platform_message_id = text::non_blank(ctx.platform_message_id);
  out.sender_id = std::move(ctx.sender_id);
  return out;
}

const Json* member(const Json* object, std::string_view key) {
  return object == nullptr ? nullptr : json::find_member(*object, key);
}

}  // namespace

std::expected<InboundRoute, std::string> resolve_route(std::string_view channel_kind,
                                                       std::string_view channel_instance_id,
                                                       std::string_view session_id,
                                                       const Json* meta) {
  const Json* value = member(meta, kChannelMetaKey);
  if (value == nullptr) return std::unexpected("missing qb.channel metadata");
  return resolve_context(channel_kind, channel_instance_id, session_id, *value);
}

std::expected<InboundRoute, std::string> resolve_callback_route(
    std::string_view channel_kind, std::string_view channel_instance_id, std::string_view chat_id,
    const Json& params) {
  const Json* value = member(&params, kChannelMetaKey);
  // The fallback applies only when "qb.channel" is absent; one that is present but invalid is
  // rejected without trying "context".
  if (value == nullptr) value = member(&params, "context");
  if (value == nullptr) return std::unexpected("missing qb.channel metadata");
  return resolve_context(channel_kind, channel_instance_id, chat_id, *value);
}

bool sender_allowed(const Json& config, const std::optional<std::string>& sender_id) {
  const Json* list = member(&config, "allow_from");
  if (list == nullptr || !list->is_array()) return false;
  for (const Json& entry : *list) {
    // Entries of other types are skipped, not converted: the number 1 does not admit sender "1".
    if (!entry.is_string()) continue;
    const auto& id = entry.get_ref<const std::string&>();
    // The star is tested before the sender, so it also admits a message without a sender id.
    if (id == "*" || (sender_id && id == *sender_id)) return true;
  }
  return false;
}

std::string refused_sender_text(const std::optional<std::string>& sender_id) {
  if (!sender_id) {
    return "This message was not accepted: it carries no sender id, and only the senders listed "
           "in this channel's allow_from setting may use it.";
  }
  return fmt::format(
      "This message was not accepted: sender {} is not allowed on this channel. The owner can "
      "add \"{}\" to this channel's allow_from setting.",
      *sender_id, *sender_id);
}

}  // namespace qb::channels::transport_stdio
