#pragma once
// The views of the thread runtimes that are doing something, with the chat routes through which
// each is reachable.

#include <optional>
#include <string>
#include <vector>

#include "core/workspace/threads/attachment.h"
#include "core/workspace/threads/runtime/runtime.h"

namespace qb::workspace::manager {

struct ThreadRuntimeView {
  std::vector<threads::attachment::RouteKey> routes;  // the visible ones, by display text
  threads::runtime::ThreadRuntimeStatus status;
  std::string created_at;
  std::string updated_at;
  // The first visible route, else the first hidden one; none without attachments.
  std::optional<threads::attachment::RouteKey> primary_route;
  std::optional<std::string> first_user_prompt;
};

// Copies of the route keys of the visible attachments, in list order.
std::vector<threads::attachment::RouteKey> visible_route_keys(
    const std::vector<threads::attachment::RouteAttachment>& attachments);

// Stable sort by "<channel_kind>:<chat_id>", compared as bytes.
std::vector<threads::attachment::RouteAttachment> sort_route_keys(
    std::vector<threads::attachment::RouteAttachment> attachments);

}  // namespace qb::workspace::manager
