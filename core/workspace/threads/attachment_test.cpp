/*
 * Checks how route attachment records are created, written as one JSON line, read back and folded
 * into the map of current attachments. The helpers build records field by field with chosen times,
 * so results can be compared exactly, while the factory functions stamp their own id and time,
 * which are checked by pattern. Events go through apply_event into the map, and to_event leads
 * from a map entry back to an event. Routes are the map's keys, and an absent actor or topic
 * differs from an empty one.
 */
#include "core/workspace/threads/attachment.h"

#include <gtest/gtest.h>

#include <regex>

namespace qb::workspace::threads::attachment {
namespace {

// route() has no actor while route("") has one that is empty; the fold test relies on these being
// two keys.
RouteKey route(std::optional<std::string> actor = {}, std::optional<std::string> topic = {}) {
  return {"telegram", "bot1", "chat1", std::move(actor), std::move(topic)};
}

RouteAttachmentEvent attach(const RouteKey& key, const std::string& thread, const std::string& at) {
  RouteAttachmentEvent::Attached e;
  e.schema_version = 2;
  e.event_id = "evt_" + at;
  e.occurred_at = at;
  e.route = key;
  e.workspace_id = WorkspaceId("ws");
  e.thread_id = WorkspaceThreadId(thread);
  e.visibility = RouteVisibility::Visible;
  return {e};
}
RouteAttachmentEvent detach(const RouteKey& key) {
  RouteAttachmentEvent::Detached e;
  e.schema_version = 2;
  e.event_id = "evt_d";
  e.occurred_at = "T";
  e.route = key;
  return {e};
}

TEST(RouteAttachmentsTest, NewRecordsAndTheirLineForm) {
  // One record has an empty actor, the other an absent one, so the lines below show both forms: an
  // empty string is written out, and an absent field is left out, not written as null.
  auto a = RouteAttachmentEvent::attached(route(""), WorkspaceId("ws"), WorkspaceThreadId("wt"));
  auto b = RouteAttachmentEvent::detached(route({}, "t"));
  const auto& attached = std::get<RouteAttachmentEvent::Attached>(a.kind);
  const auto& detached = std::get<RouteAttachmentEvent::Detached>(b.kind);
  EXPECT_EQ(attached.schema_version, 2);
  EXPECT_EQ(attached.visibility, RouteVisibility::Visible);
  EXPECT_TRUE(std::regex_match(attached.event_id, std::regex("evt_[0-9a-f]{32}")));
  EXPECT_TRUE(std::regex_match(attached.occurred_at,
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)")));
  EXPECT_NE(attached.event_id, detached.event_id);

  // The whole text is compared, which fixes the key order as well as the values, with the tag
  // first.
  EXPECT_EQ(a.serialize(),
            R"({"event":"attached","schema_version":2,"event_id":")" + attached.event_id +
                R"(","occurred_at":")" + attached.occurred_at +
                R"(","route":{"channel_kind":"telegram","channel_instance_id":"bot1",)"
                R"("chat_id":"chat1","actor_id":""},"workspace_id":"ws",)"
                R"("thread_id":"wt","visibility":"visible"})");
  EXPECT_EQ(b.serialize(),
            R"({"event":"detached","schema_version":2,"event_id":")" + detached.event_id +
                R"(","occurred_at":")" + detached.occurred_at +
                R"(","route":{"channel_kind":"telegram","channel_instance_id":"bot1",)"
                R"("chat_id":"chat1","topic_id":"t"}})");
  for (const auto& event : {a, b}) {
    auto back = parse_route_attachment_line(event.serialize());
    ASSERT_TRUE(back.has_value()) << back.error().message();
    EXPECT_EQ(*back, event);
  }
}

TEST(RouteAttachmentsTest, LineReading) {
  // Version 7 differs from the 2 given to new records, so a reader that ignored the stored value
  // would be noticed.
  const std::string head = R"("schema_version":7,"event_id":"e","occurred_at":"t",)";
  const std::string key = R"("route":{"channel_kind":"k","channel_instance_id":"i","chat_id":"c"})";
  const std::string rest = R"(,"workspace_id":"w","thread_id":"wt")";
  const std::string ok = "{" + head + key + rest + R"(,"visibility":"hidden","event":"attached"})";

  auto read = parse_route_attachment_line(ok + " \t\r");
  ASSERT_TRUE(read.has_value()) << read.error().message();
  const auto& attached = std::get<RouteAttachmentEvent::Attached>(read->kind);
  EXPECT_EQ(attached.schema_version, 7);
  EXPECT_EQ(attached.visibility, RouteVisibility::Hidden);
  // The first form puts the tag near the front after an unknown key; the second adds a null actor
  // and an unknown key inside the route. Both must equal the record read above.
  for (
      const std::string& same : std::vector<std::string>{
          R"({"note":"x","event":"attached",)" + head + key + rest + R"(,"visibility":"hidden"})",
          "{" + head +
              R"("route":{"channel_kind":"k","channel_instance_id":"i","chat_id":"c","actor_id":null,"x":1})" +
              rest + R"(,"visibility":"hidden","event":"attached"})"}) {
    auto again = parse_route_attachment_line(same);
    ASSERT_TRUE(again.has_value()) << same << "\n" << again.error().message();
    EXPECT_EQ(*again, *read) << same;
  }
  // The workspace and thread keys do not belong to a detached record and are skipped like unknown
  // ones.
  auto detached = parse_route_attachment_line(R"({"event":"detached",)" + head + key + rest + "}");
  ASSERT_TRUE(detached.has_value()) << detached.error().message();
  EXPECT_TRUE(std::holds_alternative<RouteAttachmentEvent::Detached>(detached->kind));

  const std::string attached_head = R"({"event":"attached",)";
  // The cases run from a missing or miscased visibility, through version values 256, -1 and "2",
  // to tag faults and route faults. In the repeated-tag case, substr drops the closing brace of
  // the good line so that a second tag can be added inside the same object.
  const std::vector<std::string> unreadable = {
      attached_head + head + key + rest + "}",
      attached_head + head + key + rest + R"(,"visibility":"Visible"})",
      R"({"event":"attached","schema_version":256,"event_id":"e","occurred_at":"t",)" + key + rest +
          R"(,"visibility":"visible"})",
      R"({"event":"attached","schema_version":-1,"event_id":"e","occurred_at":"t",)" + key + rest +
          R"(,"visibility":"visible"})",
      R"({"event":"attached","schema_version":"2","event_id":"e","occurred_at":"t",)" + key + rest +
          R"(,"visibility":"visible"})",
      ok + ",",
      "{" + head + key + rest + R"(,"visibility":"visible"})",
      ok.substr(0, ok.size() - 1) + R"(,"event":"attached"})",
      R"({"event":"attach",)" + head + key + "}",
      R"({"event":1,)" + head + key + "}",
      R"({"event":"detached",)" + head +
          R"("route":{"channel_kind":"k","channel_instance_id":"i"}})",
      R"({"event":"detached",)" + head +
          R"("route":{"channel_kind":"k","channel_instance_id":"i","chat_id":"c","chat_id":"d"}})",
      R"({"event":"detached",)" + head + R"("route":"k/i/c"})",
      R"("attached")",
  };
  for (const auto& line : unreadable) {
    EXPECT_FALSE(parse_route_attachment_line(line).has_value()) << line;
  }
}

TEST(RouteAttachmentsTest, FoldKeepsTheLastRecordPerRoute) {
  AttachmentMap map;
  apply_event(map, attach(route(), "A", "T1"));
  apply_event(map, attach(route(), "B", "T2"));
  apply_event(map, attach(route(""), "C", "T3"));
  // Routes differing only by an absent versus a present actor or topic are not detached.
  apply_event(map, detach(route("u")));
  // This key differs from route() by an empty topic against an absent one, so thread B stays
  // attached.
  apply_event(map, detach(route({}, "")));
  ASSERT_EQ(map.size(), 2u);
  // The attachment takes its time from the event that set it, so T2 replaces T1 along with the
  // thread.
  EXPECT_EQ(map.at(route()), (RouteAttachment{route(), WorkspaceId("ws"), WorkspaceThreadId("B"),
                                              "T2", RouteVisibility::Visible}));
  EXPECT_EQ(map.at(route("")).thread_id.as_str(), "C");

  apply_event(map, detach(route("")));
  EXPECT_EQ(map.size(), 1u);
  EXPECT_FALSE(map.contains(route("")));
}

TEST(RouteAttachmentsTest, RestatedAttachmentKeepsItsTimeWithANewIdAndVersion) {
  auto read = parse_route_attachment_line(
      R"({"event":"attached","schema_version":7,"event_id":"old","occurred_at":"T1",)"
      R"("route":{"channel_kind":"k","channel_instance_id":"i","chat_id":"c"},)"
      R"("workspace_id":"w","thread_id":"wt","visibility":"hidden"})");
  ASSERT_TRUE(read.has_value());
  AttachmentMap map;
  apply_event(map, *read);
  // Compaction writes these restated events in place of the file's history, so the time and
  // visibility must survive, or a rewrite would change what a later load sees.
  auto restated = map.begin()->second.to_event();
  const auto& e = std::get<RouteAttachmentEvent::Attached>(restated.kind);
  EXPECT_EQ(e.schema_version, 2);
  EXPECT_EQ(e.occurred_at, "T1");
  EXPECT_NE(e.event_id, "old");
  EXPECT_EQ(e.visibility, RouteVisibility::Hidden);
  EXPECT_EQ(e.thread_id.as_str(), "wt");
}

}  // namespace
}  // namespace qb::workspace::threads::attachment
