/*
 * Pins the exact JSON text of thread replies and synthetic chunks, and what the notification
 * readers accept. The writers are compared as compact text, so a changed member order fails as
 * well as a changed value. The readers are run over one table of well-formed and incomplete
 * notifications.
 */
#include "core/channels/payloads.h"

#include <gtest/gtest.h>

namespace qb::channels {
namespace {

TEST(ThreadReply, CarriesTheNotificationAsSent) {
  // The null inside "_meta" must survive: the notification is passed on as it is, while the
  // reply's own absent members are left out.
  const json::Json notification =
      json::Json::parse(R"({"sessionId":"sess-1","update":{"sessionUpdate":"agent_message_chunk",)"
                        R"("content":{"type":"text","text":"hi"}},"_meta":{"x":null}})");
  ThreadReply reply = ThreadReply::from_notification(
      "ws_1", "wt_1", ThreadReplyAgent{"codex", {}, "sess-1"}, notification);
  // No profile is set yet, so "agent" has no "profile" member at all, not a null one.
  EXPECT_EQ(
      json::to_compact(reply.serialize()),
      R"({"workspaceId":"ws_1","threadId":"wt_1","agent":{"id":"codex","sessionId":"sess-1"},)"
      R"("payload":{"kind":"acp_session_notification","notification":{"sessionId":"sess-1",)"
      R"("update":{"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"hi"}},)"
      R"("_meta":{"x":null}}}})");

  // Once set, the profile appears between "id" and "sessionId", its place in the described fields.
  reply.agent.profile = "work";
  EXPECT_EQ(json::to_compact(reply.serialize()["agent"]),
            R"({"id":"codex","profile":"work","sessionId":"sess-1"})");
}

// The two roles differ only in the "sessionUpdate" value. The newlines in the first text must come
// out escaped.
TEST(MessageChunkValue, SyntheticChunksOfBothRoles) {
  EXPECT_EQ(json::to_compact(message_chunk_value("s-1", "Host assignment:\n\nGo", ChunkRole::User)),
            R"({"sessionId":"s-1","update":{"sessionUpdate":"user_message_chunk",)"
            R"("content":{"type":"text","text":"Host assignment:\n\nGo"}}})");
  // An empty text is kept, not refused.
  EXPECT_EQ(json::to_compact(message_chunk_value("s-2", "", ChunkRole::Agent)),
            R"({"sessionId":"s-2","update":{"sessionUpdate":"agent_message_chunk",)"
            R"("content":{"type":"text","text":""}}})");
}

// Each row gives the text expected from content_text and then from text_chunk asked for agent
// chunks. A user chunk, an image block and an update without a kind still have a content text but
// are no agent chunk; a numeric text fails both readers.
TEST(NotificationReaders, ChunkTextOnlyFromTextContentOfTheAskedKind) {
  const struct {
    const char* notification;
    const char* content;  // null: none
    const char* agent_chunk;
  } cases[] = {
      {R"({"update":{"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"a"}}})",
       "a", "a"},
      {R"({"update":{"sessionUpdate":"user_message_chunk","content":{"type":"text","text":"u"}}})",
       "u", nullptr},
      {R"({"update":{"sessionUpdate":"agent_message_chunk","content":{"type":"image","text":"i"}}})",
       "i", nullptr},
      {R"({"update":{"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":7}}})",
       nullptr, nullptr},
      {R"({"update":{"sessionUpdate":"agent_message_chunk"}})", nullptr, nullptr},
      {R"({"update":{"content":{"type":"text","text":"t"}}})", "t", nullptr},
      {R"({"sessionId":"s"})", nullptr, nullptr},
  };
  for (const auto& c : cases) {
    // Names the notification in a failure, since all rows share the same assertions.
    SCOPED_TRACE(c.notification);
    const json::Json n = json::Json::parse(c.notification);
    const json::Json* content = content_text(n);
    const json::Json* chunk = text_chunk(n, "agent_message_chunk");
    // A null pointer on either side is turned into "<null>", so that a missing text can be
    // compared and printed like a found one.
    EXPECT_EQ(content ? content->get<std::string>() : "<null>", c.content ? c.content : "<null>");
    EXPECT_EQ(chunk ? chunk->get<std::string>() : "<null>",
              c.agent_chunk ? c.agent_chunk : "<null>");
  }
  EXPECT_EQ(notification_session_id(json::Json::parse(R"({"sessionId":"s-1"})")), "s-1");
  // A numeric id is not converted to "3"; it reads as empty.
  EXPECT_EQ(notification_session_id(json::Json::parse(R"({"sessionId":3})")), "");
}

}  // namespace
}  // namespace qb::channels
