#include "core/channels/payloads.h"

#include <gtest/gtest.h>

namespace qb::channels {
namespace {

ChannelSessionInfo info() {
  return {"ws_1",   "/home/u/project",        "wt_1", ChannelSessionAgent{"codex", "Codex", "", {}},
          "sess-1", ChannelSessionStart::New, {}};
}

TEST(ChannelSessionInfo, LeavesOutWhatItDoesNotHave) {
  EXPECT_EQ(json::to_compact(info().serialize()),
            R"({"workspaceId":"ws_1","workspacePath":"/home/u/project","threadId":"wt_1",)"
            R"("agent":{"id":"codex","name":"Codex"},"sessionId":"sess-1","start":"new"})");

  ChannelSessionInfo full = info();
  full.agent.version = "0.41.0";
  full.agent.profile_id = "work";
  full.start = ChannelSessionStart::Resumed;
  full.updated_at = 1'765'000'000'123;
  EXPECT_EQ(json::to_compact(full.serialize()),
            R"({"workspaceId":"ws_1","workspacePath":"/home/u/project","threadId":"wt_1",)"
            R"("agent":{"id":"codex","name":"Codex","version":"0.41.0","profileId":"work"},)"
            R"("sessionId":"sess-1","start":"resumed","updatedAt":1765000000123})");
}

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
