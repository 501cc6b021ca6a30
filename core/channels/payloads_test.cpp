#include "core/channels/payloads.h"

#include <gtest/gtest.h>

namespace qb::channels {
namespace {

TEST(ThreadReply, CarriesTheNotificationAsSent) {
  const json::Json notification =
      json::Json::parse(R"({"sessionId":"sess-1","update":{"sessionUpdate":"agent_message_chunk",)"
                        R"("content":{"type":"text","text":"hi"}},"_meta":{"x":null}})");
  ThreadReply reply = ThreadReply::from_notification(
      "ws_1", "wt_1", ThreadReplyAgent{"codex", {}, "sess-1"}, notification);
  EXPECT_EQ(
      json::to_compact(reply.serialize()),
      R"({"workspaceId":"ws_1","threadId":"wt_1","agent":{"id":"codex","sessionId":"sess-1"},)"
      R"("payload":{"kind":"acp_session_notification","notification":{"sessionId":"sess-1",)"
      R"("update":{"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"hi"}},)"
      R"("_meta":{"x":null}}}})");

  reply.agent.profile = "work";
  EXPECT_EQ(json::to_compact(reply.serialize()["agent"]),
            R"({"id":"codex","profile":"work","sessionId":"sess-1"})");
}

}  // namespace
}  // namespace qb::channels
