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

}  // namespace qb::channels
