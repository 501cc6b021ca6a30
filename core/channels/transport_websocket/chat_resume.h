#pragma once

// Bringing an earlier agent session back into a chat: which agent, session, folder and profile a
// resume targets, whether the client is sent the session's history, and the resume task that
// attaches the route to the session's thread and starts its host.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>

#include "core/channels/transport_websocket/chat_input.h"
#include "core/channels/transport_websocket/chat_services.h"

namespace qb::channels::transport_websocket {

struct ResumeTarget {
  std::string agent_id;  // a catalog id
  std::string session_id;
  std::string workspace;
  std::optional<std::string> profile_id;
};

// The target of resuming `session_id` on the route; none when the route already runs it, the
// agent is unknown (posted) or the settings cannot be read. Opens the route.
boost::asio::awaitable<std::optional<ResumeTarget>> resolve_resume(
    const ChatServices& services, const RouteKey& route, std::optional<std::string> agent,
    std::optional<std::string> profile_id, std::string session_id,
    std::optional<std::string> workspace);

// Whether the client needs the history: always without `cache_updated_at`, else unless the
// session is listed with an update time not later than it.
boost::asio::awaitable<bool> replay_wanted(const ChatServices& services,
                                           std::optional<std::uint64_t> cache_updated_at,
                                           const RouteKey& route, const std::string& session_id);

// The resume of a resume_session input, run as a task of its own beside the connection's
// inputs; it holds copies of what it uses, so a later change of the connection's route does not
// reach it. It ends early when the web channel owner is gone.
boost::asio::awaitable<void> resume_task(ChatServices services, RouteKey route,
                                         SubscriberSender events, WebInput::ResumeSession request);

}  // namespace qb::channels::transport_websocket
