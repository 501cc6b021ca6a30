#include "core/channels/payloads.h"

namespace qb::channels {

ThreadReply ThreadReply::from_notification(std::string workspace_id, std::string thread_id,
                                           ThreadReplyAgent agent, json::Json notification) {
  return {std::move(workspace_id), std::move(thread_id), std::move(agent),
          ThreadReplyPayload{AcpSessionNotificationPayload{std::move(notification)}}};
}

json::Json ThreadReply::serialize() const {
  return json::to_json(*this);
}

json::Json message_chunk_value(std::string session_id, std::string text, ChunkRole role) {
  json::Json content = json::Json::object();
  content["type"] = "text";
  content["text"] = std::move(text);
  json::Json update = json::Json::object();
  update["sessionUpdate"] = role == ChunkRole::User ? "user_message_chunk" : "agent_message_chunk";
  update["content"] = std::move(content);
  json::Json value = json::Json::object();
  value["sessionId"] = std::move(session_id);
  value["update"] = std::move(update);
  return value;
}

}  // namespace qb::channels
