#pragma once
// The "reply" of a qb/thread_reply notification to a channel plugin: one agent update of a
// workspace thread and where it comes from. Written only, never read back; members in the order
// below, absent optional members left out (never null). (The "info" of qb/session_info is
// launch_sessions::ChannelSessionInfo.)

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/json/json.h"
#include "core/json/record.h"

namespace qb::channels {

struct ThreadReplyAgent {
  std::string id;
  std::optional<std::string> profile;
  std::string session_id;
};

// The one kind of update a thread reply carries: an ACP session notification ("sessionId",
// "update" and "_meta" when present) as the agent sent it, or with its text filtered.
struct AcpSessionNotificationPayload {
  json::Json notification;
};

struct ThreadReplyPayload {
  std::variant<AcpSessionNotificationPayload> value;
};

struct ThreadReply {
  std::string workspace_id;
  std::string thread_id;
  ThreadReplyAgent agent;
  ThreadReplyPayload payload;

  // The reply of one session notification of an agent of the thread.
  static ThreadReply from_notification(std::string workspace_id, std::string thread_id,
                                       ThreadReplyAgent agent, json::Json notification);

  json::Json serialize() const;
};

// Who speaks in a synthetic message chunk.
enum class ChunkRole : std::uint8_t { User, Agent };

// The params of a synthetic "session/update": {"sessionId", "update": {"sessionUpdate":
// "user_message_chunk" or "agent_message_chunk", "content": {"type": "text", "text"}}}.
json::Json message_chunk_value(std::string session_id, std::string text, ChunkRole role);

// Reading the params of a "session/update":
// - the "text" of the update's "content" object when it is a string, else null;
const json::Json* content_text(const json::Json& notification);
// - that text when the update is of `kind` ("agent_message_chunk", ...) and its content a text
//   block ("type": "text"), else null;
const json::Json* text_chunk(const json::Json& notification, std::string_view kind);
// - the "sessionId" when it is a string, else the empty text.
std::string notification_session_id(const json::Json& notification);

}  // namespace qb::channels

template <>
struct qb::json::Describe<qb::channels::ThreadReplyAgent> {
  using R = qb::channels::ThreadReplyAgent;
  static constexpr std::string_view name = "ThreadReplyAgent";
  static constexpr auto fields = std::tuple{
      field("id", &R::id),
      optional_field("profile", &R::profile),
      field("sessionId", &R::session_id),
  };
};

template <>
struct qb::json::Describe<qb::channels::AcpSessionNotificationPayload> {
  using R = qb::channels::AcpSessionNotificationPayload;
  static constexpr std::string_view name = "AcpSessionNotificationPayload";
  static constexpr auto fields = std::tuple{field("notification", &R::notification)};
};

template <>
struct qb::json::Describe<qb::channels::ThreadReplyPayload> {
  static constexpr std::string_view name = "ThreadReplyPayload";
  static constexpr std::string_view tag = "kind";
  static constexpr std::array variants{
      VariantName{"acp_session_notification", "AcpSessionNotification"}};
  static constexpr auto variant_member = &qb::channels::ThreadReplyPayload::value;
};

template <>
struct qb::json::Describe<qb::channels::ThreadReply> {
  using R = qb::channels::ThreadReply;
  static constexpr std::string_view name = "ThreadReply";
  static constexpr auto fields = std::tuple{
      field("workspaceId", &R::workspace_id),
      field("threadId", &R::thread_id),
      field("agent", &R::agent),
      field("payload", &R::payload),
  };
};
