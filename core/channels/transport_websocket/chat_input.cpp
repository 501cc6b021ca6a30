/*
 * Converts chat input values into the forms their receivers take: a channel input for the prompt
 * ingress and a JSON permission response.
 */
#include "core/channels/transport_websocket/chat_input.h"

namespace qb::channels::transport_websocket {

using json::Json;

ChannelInput WebChannelMessage::to_channel_input() const {
  ChannelInput input;
  input.route = route;
  input.target = message_id;
  input.text = text;
  input.cli_kind = agent;
  // The attachment's own message_id is not carried over; size stays optional.
  for (const WebAttachment& a : attachments)
    input.attachments.push_back({a.file_key, a.name, a.mime_type, a.size});
  return input;
}

Json PermissionOutcome::to_response() const {
  Json outcome = Json::object();
  if (const auto* selected = std::get_if<Selected>(&kind)) {
    outcome["outcome"] = "selected";
    outcome["optionId"] = selected->option_id;
  } else {
    // A cancelled outcome has no optionId key at all.
    outcome["outcome"] = "cancelled";
  }
  Json response = Json::object();
  response["outcome"] = std::move(outcome);
  return response;
}

}  // namespace qb::channels::transport_websocket
