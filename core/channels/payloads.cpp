/*
 * Builds the JSON that carries agent updates to channel plugins and reads text and session id back
 * out of such notifications. The readers check each level before they go deeper, so a missing
 * member or a text of the wrong type yields null or an empty string.
 */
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

// Members are written in the order they are assigned here, innermost object first.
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

// The result points into `notification` and is valid only while that lives and is unchanged.
const json::Json* content_text(const json::Json& notification) {
  const json::Json* update = json::find_member(notification, "update");
  const json::Json* content = update != nullptr ? json::find_member(*update, "content") : nullptr;
  const json::Json* text = content != nullptr ? json::find_member(*content, "text") : nullptr;
  return text != nullptr && text->is_string() ? text : nullptr;
}

// Stricter than content_text: an image block with a "text" of "i" gives "i" there but null here.
const json::Json* text_chunk(const json::Json& notification, std::string_view kind) {
  const json::Json* update = json::find_member(notification, "update");
  const json::Json* tag = update != nullptr ? json::find_member(*update, "sessionUpdate") : nullptr;
  // An update without a "sessionUpdate" matches no kind.
  if (tag == nullptr || *tag != kind) return nullptr;
  const json::Json* content = json::find_member(*update, "content");
  const json::Json* type = content != nullptr ? json::find_member(*content, "type") : nullptr;
  if (type == nullptr || *type != "text") return nullptr;
  return content_text(notification);
}

std::string notification_session_id(const json::Json& notification) {
  const json::Json* id = json::find_member(notification, "sessionId");
  // An id of 3 gives the empty string, the same as no id.
  return id != nullptr && id->is_string() ? id->get<std::string>() : std::string();
}

}  // namespace qb::channels
