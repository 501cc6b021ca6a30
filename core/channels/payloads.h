#pragma once
// The records the program sends to channel plugins inside its extension notifications: the
// session a conversation is now bound to ("info" of qb/session_info) and one agent update of a
// workspace thread ("reply" of qb/thread_reply). Written only, never read back; members in the
// order below, absent optional members left out (never null).

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "core/json/json.h"
#include "core/json/record.h"

namespace qb::channels {

// Whether the start kept the session the thread had recorded ("resumed") or got another ("new").
enum class ChannelSessionStart : std::uint8_t { New, Resumed };

struct ChannelSessionAgent {
  std::string id;
  std::string name;
  std::string version;  // left out when empty
  std::optional<std::string> profile_id;
};

struct ChannelSessionInfo {
  std::string workspace_id;
  std::string workspace_path;
  std::string thread_id;
  ChannelSessionAgent agent;
  std::string session_id;
  ChannelSessionStart start = ChannelSessionStart::New;
  std::optional<std::uint64_t> updated_at;  // from the agent's session listing, when listed

  json::Json serialize() const;
};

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

}  // namespace qb::channels

template <>
struct qb::json::Describe<qb::channels::ChannelSessionStart> {
  using S = qb::channels::ChannelSessionStart;
  static constexpr std::string_view name = "ChannelSessionStart";
  static constexpr std::array values{enum_value("new", S::New), enum_value("resumed", S::Resumed)};
};

template <>
struct qb::json::Describe<qb::channels::ChannelSessionAgent> {
  using R = qb::channels::ChannelSessionAgent;
  static constexpr std::string_view name = "ChannelSessionAgent";
  static constexpr auto fields = std::tuple{
      field("id", &R::id),
      field("name", &R::name),
      default_field("version", &R::version, WriteWhen::NotEmpty),
      optional_field("profileId", &R::profile_id),
  };
};

template <>
struct qb::json::Describe<qb::channels::ChannelSessionInfo> {
  using R = qb::channels::ChannelSessionInfo;
  static constexpr std::string_view name = "ChannelSessionInfo";
  static constexpr auto fields = std::tuple{
      field("workspaceId", &R::workspace_id),
      field("workspacePath", &R::workspace_path),
      field("threadId", &R::thread_id),
      field("agent", &R::agent),
      field("sessionId", &R::session_id),
      field("start", &R::start),
      optional_field("updatedAt", &R::updated_at),
  };
};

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
