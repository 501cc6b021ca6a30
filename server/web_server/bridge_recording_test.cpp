/*
 * Exercises bridge recording from payload building to the websocket that streams it. Payload tests
 * check how raw bytes and JSON values are cut at the limit. Recorder tests subscribe first, then
 * publish through a context and read the records back from the subscription. One test covers key
 * removal from upstream URLs, and the last runs the whole path over an in-memory socket pair.
 * Tests that await anything own a runtime, drive it with block_on from the test thread and stop it
 * at the end.
 */
#include "server/web_server/bridge_recording.h"

#include <gtest/gtest.h>

#include <regex>

#include "core/json/parse.h"
#include "core/rt/runtime.h"
#include "core/rt/time.h"
#include "core/testing/eventually.h"
#include "server/web_server/memory_socket.h"

namespace qb::server::web_server {
namespace {

using namespace std::chrono_literals;

// Inputs are sized from the production constant, so the boundary cases still sit on the boundary
// if the limit changes.
constexpr std::size_t kLimit = kBridgeRecordPayloadLimit;

// The record's JSON with its time stamp set to 0, for exact comparisons.
std::string without_time(const std::string& text) {
  // Only the digits after the key are replaced, so field order and everything around the stamp
  // still count in the comparison.
  return std::regex_replace(text, std::regex(R"("timestampMs":\d+)"), R"("timestampMs":0)");
}

TEST(BridgeRecordPayload, RawBodiesAreCutAtTheLimitAndParsedOnlyWhenWhole) {
  // The two quotes count towards the size: kLimit - 2 letters plus 2 quotes make exactly kLimit
  // bytes.
  const std::string whole_json = "\"" + std::string(kLimit - 2, 'a') + "\"";
  // A trailing space is legal after a JSON value, so this body would still parse as a whole. Only
  // its length of kLimit + 1 bytes can explain the missing json.
  const std::string one_more = whole_json + " ";
  struct Case {
    std::string name;
    std::string body;
    bool truncated;
    bool has_json;
    std::size_t text_size;
  };
  const Case cases[] = {
      {"exactly the limit, JSON", whole_json, false, true, kLimit},
      {"one byte more", one_more, true, false, kLimit},
      {"small JSON", R"({"a":1})", false, true, 7},
      {"not JSON", "plain", false, false, 5},
  };
  for (const auto& c : cases) {
    const auto payload = BridgeRecordPayload::from_bytes(c.body);
    // byte_length is the size of the full body even when the text is cut: the second case reports
    // kLimit + 1 here but keeps kLimit bytes of text.
    EXPECT_EQ(payload.byte_length, c.body.size()) << c.name;
    EXPECT_EQ(payload.truncated, c.truncated) << c.name;
    EXPECT_EQ(payload.json.has_value(), c.has_json) << c.name;
    EXPECT_EQ(payload.text.size(), c.text_size) << c.name;
  }

  // Ill-formed UTF-8 is replaced in the text; such a body is no JSON.
  const auto invalid = BridgeRecordPayload::from_bytes(
      "a\xff"
      "b");
  // The lone byte 0xFF becomes U+FFFD, which takes three bytes in UTF-8. The text therefore grows
  // to five bytes while byte_length stays at the three that came in.
  EXPECT_EQ(invalid.text,
            "a\xEF\xBF\xBD"
            "b");
  EXPECT_EQ(invalid.byte_length, 3U);
  EXPECT_FALSE(invalid.json);
  // An absent json value leaves its key out of the output; it is not written as null.
  EXPECT_EQ(json::to_compact(invalid.to_json()),
            "{\"byteLength\":3,\"truncated\":false,\"text\":\"a\xEF\xBF\xBD"
            "b\"}");
}

TEST(BridgeRecordPayload, LargeJsonValuesAreCutByCharactersNotBytes) {
  // Two bytes per character: the pretty text is about twice the limit in bytes.
  std::string wide;
  for (std::size_t i = 0; i < kLimit; ++i) wide += "\xC3\xA9";
  const auto payload = BridgeRecordPayload::from_json(json::Json(wide));
  EXPECT_TRUE(payload.truncated);
  EXPECT_FALSE(payload.json);
  // The serialized string is the 2 * kLimit bytes of content plus its two quotes, and that full
  // size is reported although the text is cut.
  EXPECT_EQ(payload.byte_length, wide.size() + 2);
  // The opening quote and kLimit - 1 characters of two bytes each.
  EXPECT_EQ(payload.text.size(), 1 + (kLimit - 1) * 2);
  // The cut text still opens with the quote, so it is a prefix of the serialized value and not of
  // the bare string.
  EXPECT_EQ(payload.text.substr(0, 3), "\"\xC3\xA9");

  const json::Json small = {{"model", "m"}, {"n", 1}};
  const auto kept = BridgeRecordPayload::from_json(small);
  EXPECT_FALSE(kept.truncated);
  // JSON values are recorded as indented text, and byte_length counts that form, not the compact
  // one.
  EXPECT_EQ(kept.text, "{\n  \"model\": \"m\",\n  \"n\": 1\n}");
  EXPECT_EQ(kept.byte_length, kept.text.size());
  EXPECT_EQ(kept.json, small);
}

TEST(BridgeRecorder, RecordsOnlyWhileSubscribedAndKeepsKeysInOrder) {
  auto recorder = std::make_shared<BridgeRecorder>();
  BridgeRecordMetadata metadata;
  metadata.profile_id = "p1";
  metadata.target_api_type = "anthropic";
  metadata.client_protocol = "openai-chat";
  // The key parameter must be missing from the start record expected below, while alt=sse before
  // it stays.
  metadata.upstream_url = "https://up.example/v1/models/x:generate?alt=sse&key=SECRET";
  metadata.stream = true;

  // Nobody listens: nothing is recorded and no record id is used.
  EXPECT_FALSE(BridgeRecorder::record_original_request(recorder, "r0", metadata, "{}"));
  EXPECT_FALSE(recorder->has_subscribers());

  rt::Runtime runtime;
  // Subscribing has to come before the request is recorded: without a subscriber,
  // record_original_request returns no context to pass to the later phases.
  auto subscription = recorder->subscribe();
  EXPECT_TRUE(recorder->has_subscribers());
  auto context = BridgeRecorder::record_original_request(recorder, "r1", metadata, R"({"a":1})");
  ASSERT_TRUE(context);
  // Number 0 shows that the unheard request "r0" did not use one up.
  EXPECT_EQ(context->record_id, 0U);
  BridgeRecorder::record_bridge_request(*context, std::nullopt, json::Json{{"b", 2}});
  BridgeRecorder::record_server_response(*context, 200, BridgeRecordPayload::from_bytes("up"));
  BridgeRecorder::record_bridge_response(*context, 502, json::Json{{"c", 3}});
  BridgeRecorder::record_service_side(*context, json::Json(1));
  BridgeRecorder::record_search(*context, json::Json("q"));
  BridgeRecorder::record_error(*context, "upstream failed");

  // Each phase repeats the record and request ids taken from the context, so the expected records
  // share this prefix.
  const std::string head = R"({"recordId":0,"requestId":"r1","phase":)";
  const std::vector<std::string> expected = {
      head + R"("start","timestampMs":0,"metadata":{"profileId":"p1","targetApiType":"anthropic",)"
             R"("clientProtocol":"openai-chat","upstreamUrl":"https://up.example/v1/models/)"
             R"(x:generate?alt=sse","stream":true,"passthrough":false},"originalRequest":)"
             R"({"byteLength":7,"truncated":false,"text":"{\"a\":1}","json":{"a":1}}})",
      head + R"("bridgeRequest","timestampMs":0,"bridgeRequest":{"byteLength":12,)"
             R"("truncated":false,"text":"{\n  \"b\": 2\n}","json":{"b":2}}})",
      head + R"("serverResponse","timestampMs":0,"serverResponse":{"byteLength":2,)"
             R"("truncated":false,"text":"up"},"status":200})",
      head + R"("bridgeResponse","timestampMs":0,"bridgeResponse":{"byteLength":12,)"
             R"("truncated":false,"text":"{\n  \"c\": 3\n}","json":{"c":3}},"status":502})",
      head + R"("serviceSide","timestampMs":0,"serviceSide":{"byteLength":1,"truncated":false,)"
             R"("text":"1","json":1}})",
      head + R"("search","timestampMs":0,"search":{"byteLength":3,"truncated":false,)"
             R"("text":"\"q\"","json":"q"}})",
      head + R"("error","timestampMs":0,"error":"upstream failed"})",
  };
  // Records must arrive in the order of the calls above. The timeout turns a missing record into a
  // failure instead of a hang.
  for (const auto& want : expected) {
    auto record = runtime.block_on(rt::with_timeout(5s, subscription.recv()));
    ASSERT_TRUE(record && *record);
    EXPECT_EQ(without_time((**record)->serialize()), want);
    // The comparison blanked the stamp, so this is what proves that one was set.
    EXPECT_GT((**record)->timestamp_ms, 0U);
  }

  // The next recorded request takes the next number.
  auto second = BridgeRecorder::record_original_request(recorder, "r2", metadata, "x");
  ASSERT_TRUE(second);
  EXPECT_EQ(second->record_id, 1U);

  // Once the subscriber is gone nothing is recorded again.
  { auto gone = std::move(subscription); }
  // Destroying the subscription is enough to unsubscribe; no explicit call is needed.
  EXPECT_FALSE(recorder->has_subscribers());
  EXPECT_FALSE(BridgeRecorder::record_original_request(recorder, "r3", metadata, "x"));
  runtime.stop();
}

TEST(BridgeRecorder, AFullQueueLosesRecordsForThatSubscriberOnly) {
  rt::Runtime runtime;
  auto recorder = std::make_shared<BridgeRecorder>();
  auto idle = recorder->subscribe();
  auto reader = recorder->subscribe();
  EXPECT_EQ(idle.number(), 0U);
  EXPECT_EQ(reader.number(), 1U);
  // A context can be built by hand, so records can be published without an original request before
  // them.
  auto context = BridgeRecordContext{"r", recorder, 7};
  std::vector<std::string> read;
  auto drain = [&](std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
      auto record = runtime.block_on(rt::with_timeout(5s, reader.recv()));
      // A failed ASSERT in here leaves only the lambda, not the test; the size check after the
      // loop catches a short read.
      ASSERT_TRUE(record && *record);
      read.push_back(*(**record)->error);
    }
  };
  for (int i = 0; i < 300; ++i) {
    BridgeRecorder::record_error(context, std::to_string(i));
    // Drains after i = 99, 199 and 299, so the reader never has more than 100 records waiting,
    // while the idle queue fills up at 256.
    if (i % 100 == 99) drain(100);
  }
  ASSERT_EQ(read.size(), 300U);
  EXPECT_EQ(read.back(), "299");
  // A full queue keeps its oldest records and drops new ones: 0 to 255 are still there, and the
  // last 44 of the 300 are not.
  for (int i = 0; i < 256; ++i) {
    auto record = runtime.block_on(rt::with_timeout(5s, idle.recv()));
    ASSERT_TRUE(record && *record);
    EXPECT_EQ(*(**record)->error, std::to_string(i));
  }
  // Records 256 to 299 were lost for the idle subscriber: its queue is empty now.
  EXPECT_FALSE(runtime.block_on(rt::with_timeout(100ms, idle.recv())));
  runtime.stop();
}

TEST(BridgeRecorder, UpstreamUrlsLoseTheirProviderKeys) {
  // Whole parameter names are matched with case ignored, so "KEY" goes but "keys" and "monkey"
  // stay. The '?' goes with the last parameter, and a fragment is kept.
  const std::pair<std::string, std::string> cases[] = {
      {"https://h/v1?key=abc", "https://h/v1"},
      {"https://h/v1?alt=sse&key=abc", "https://h/v1?alt=sse"},
      {"https://h/v1?KEY=abc&alt=sse&api_key=x&token=t#frag", "https://h/v1?alt=sse#frag"},
      {"https://h/v1?keys=1&monkey=2", "https://h/v1?keys=1&monkey=2"},
      {"https://h/v1", "https://h/v1"},
  };
  for (const auto& [url, want] : cases) EXPECT_EQ(redact_upstream_url(url), want) << url;
}

TEST(BridgeRecordingSocket, StreamsRecordsUntilTheClientLeaves) {
  rt::Runtime runtime;
  auto recorder = std::make_shared<BridgeRecorder>();
  auto [server, client] = memory_socket_pair();
  auto session = runtime.spawn(bridge_recording::handle_socket(server, recorder));
  // The session subscribes from its own task, so the test waits for that; a record published
  // earlier would reach nobody.
  ASSERT_TRUE(testing::eventually([&] { return recorder->has_subscribers(); }));

  // Client text is not read as anything.
  ASSERT_TRUE(runtime.block_on(client->send(WsMessage{false, "hello"})));
  BridgeRecorder::record_error(BridgeRecordContext{"req", recorder, 3}, "boom");
  auto frame = runtime.block_on(rt::with_timeout(5s, client->receive()));
  ASSERT_TRUE(frame && *frame);
  EXPECT_FALSE((*frame)->binary);
  EXPECT_EQ(without_time((*frame)->data),
            R"({"recordId":3,"requestId":"req","phase":"error","timestampMs":0,"error":"boom"})");

  runtime.block_on(client->close());
  // The session has to notice the close while no record is pending; the join must finish within
  // the limit, and the subscription must be gone with it.
  EXPECT_TRUE(runtime.block_on(rt::with_timeout(5s, std::move(session).join())));
  EXPECT_FALSE(recorder->has_subscribers());
  runtime.stop();
}

}  // namespace
}  // namespace qb::server::web_server
