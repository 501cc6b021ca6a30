#pragma once

// What the chat transports put on the ingress event queue: a chat message from the browser,
// terminal or preview chat (or a plugin's callback), a cancel for a route, or a line of a
// plugin's own log. The server's ingress loop hands each event to the prompt ingress.

#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/channels/prompt_attachments.h"
#include "core/rt/channel.h"
#include "core/workspace/threads/attachment.h"

namespace qb::channels {

using workspace::threads::attachment::RouteKey;

// One chat message for a route's lane.
struct ChannelInput {
  RouteKey route;
  std::string target;  // the reply target; empty for none
  std::string text;    // may be empty
  std::vector<prompt::ChannelAttachment> attachments;
  std::optional<std::string> cli_kind;  // the agent kind the chat names; only logged
};

struct IngressEvent {
  // A message; with a fallback text (the prompt text when the message text is empty) it is
  // always dispatched, never read as a cancel command.
  struct Message {
    std::unique_ptr<ChannelInput> input;
    std::optional<std::string> fallback_text;
  };
  struct Cancel {
    RouteKey route;
  };
  struct PluginLog {
    std::string level;
    std::string message;
  };
  std::variant<Message, Cancel, PluginLog> kind;
};

using IngressEventSender = rt::UnboundedSender<IngressEvent>;

}  // namespace qb::channels
