#pragma once

// The preview chat: a websocket at /qb/preview/u/{slug}/chat on the preview pages' listener,
// bound to the preview's conversation route ("web", "web", "ws_preview_<slug>"). It admits only
// the preview pages' Origin (or none), then only the owner, then only a registered preview, and
// opens the preview's conversation before the upgrade completes. Frames are those of /ws/chat
// for a bound socket (sender "preview-owner"); a change of the preview's content is announced
// with a "preview_refresh" event.

#include <boost/asio/awaitable.hpp>

#include <string>
#include <variant>

#include "core/channels/output.h"
#include "server/preview/site.h"
#include "server/web_server/http.h"

namespace qb::server::preview::chat {

using RouteKey = ::qb::workspace::threads::attachment::RouteKey;

inline constexpr std::string_view kSender = "preview-owner";

// The route of a preview's conversation.
RouteKey preview_route_key(std::string_view slug);

// The admission of an upgrade request: the route, or the refusal (403 origin, 401 owner, 404
// preview) as plain text.
std::variant<RouteKey, web_server::Response> check_access(const PreviewSite& site,
                                                          const web_server::Request& request,
                                                          std::string_view slug);

// GET /preview/u/{slug}/chat.
boost::asio::awaitable<web_server::WsAnswer> handle_upgrade(const PreviewSite& site,
                                                            web_server::Request& request);

}  // namespace qb::server::preview::chat
