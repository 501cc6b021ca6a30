/*
 * Checks translation between API kinds in two halves. SDK fixtures are decoded in their own kind,
 * encoded for the other kinds and compared with golden files; small whole answers are decoded in
 * their own kind and checked for text and a finish. Requests are encoded from an lvalue, so one
 * decoded request serves all its targets.
 */
#include "qb-ai-api-bridge/translator.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "qb-ai-api-bridge/testdata_support.h"
#include "qb-ai-api-bridge/wire_test_support.h"

namespace qb::api_bridge {
namespace {

using wire::testing::compact;
using wire::testing::j;

using testdata::Kind;
using testdata::kKinds;

// A client's body as the bridge hands it to the decoder: a Gemini client's model and stream flag
// come from the request path and travel in the body's internal members.
Json client_body(const Kind& kind, const std::string& text, bool stream) {
  Json body = j(text);
  if (kind.type == ApiType::Gemini) {
    json::set_member(body, "__qb_model", "gemini-2.5-flash");
    // Left out when false, so the decoder must take a missing member as a request that is not
    // streamed.
    if (stream) json::set_member(body, "__qb_stream", true);
  }
  return body;
}

// Every request the official SDKs build, decoded in its own kind and encoded in the three
// others: pinned byte for byte.
TEST(Translator, SdkRequestsInEveryOtherKind) {
  std::size_t bodies = 0;
  for (const Kind& source : kKinds) {
    for (const auto& file : testdata::files(testdata::root() / "sdk" / source.name)) {
      const std::string name = file.stem().string();
      // The stem of the fixture's file name decides what the decoded stream flag must be.
      const bool stream = name == "stream";
      auto request = translator::decode_request(source.type,
                                                client_body(source, testdata::read(file), stream));
      ASSERT_TRUE(request.has_value())
          << source.name << "/" << name << ": " << request.error().message();
      EXPECT_EQ(request->stream, stream) << source.name << "/" << name;
      EXPECT_EQ(request->source_api_type, source.type);
      ASSERT_TRUE(request->model.has_value()) << source.name << "/" << name;
      if (name == "parallel_tools") {
        EXPECT_EQ(request->tools.size(), 2u) << source.name;
      }
      for (const Kind& target : kKinds) {
        // Skipped before the counter, so a body written back in its own kind is neither compared
        // nor counted.
        if (target.type == source.type) continue;
        auto encoded = translator::encode_request(target.type, *request);
        ASSERT_TRUE(encoded.has_value()) << source.name << "/" << name << " to " << target.name
                                         << ": " << encoded.error().message();
        // The newline is part of the compared text, so the expected text has to end with one too.
        const std::string got = compact(*encoded) + "\n";
        const auto golden_path =
            testdata::root() / "sdk_matrix" / source.name / (name + ".to_" + target.name + ".json");
        EXPECT_EQ(got, testdata::golden(golden_path, got)) << golden_path;
        ++bodies;
      }
    }
  }
  // Without this, a wrong fixture path would leave the loops empty and the test would pass having
  // compared nothing.
  EXPECT_GT(bodies, 0u) << "no SDK fixtures under " << testdata::root();
}

// Four differently shaped bodies with the same text must decode to the same outcome: deltas that
// join to "hi", and a Finish.
TEST(Translator, EachKindReadsItsOwnWholeAnswer) {
  struct Case {
    ApiType kind;
    const char* body;
    const char* text;
  };
  const Case cases[] = {
      {ApiType::OpenAiResponses,
       R"({"id":"resp_1","object":"response","status":"completed","model":"m","output":[{"type":"message","id":"msg_1","role":"assistant","content":[{"type":"output_text","text":"hi","annotations":[]}]}]})",
       "hi"},
      {ApiType::OpenAiChat,
       R"({"id":"c1","object":"chat.completion","model":"m","choices":[{"index":0,"message":{"role":"assistant","content":"hi"},"finish_reason":"stop"}]})",
       "hi"},
      {ApiType::Anthropic,
       R"({"id":"msg_1","type":"message","role":"assistant","model":"m","content":[{"type":"text","text":"hi"}],"stop_reason":"end_turn","usage":{"input_tokens":1,"output_tokens":1}})",
       "hi"},
      {ApiType::Gemini,
       R"({"candidates":[{"content":{"role":"model","parts":[{"text":"hi"}]},"finishReason":"STOP"}],"modelVersion":"m"})",
       "hi"},
  };
  for (const Case& c : cases) {
    auto events = translator::decode_response(c.kind, j(c.body));
    ASSERT_TRUE(events.has_value()) << api_type_text(c.kind) << ": " << events.error().message();
    std::string text;
    bool finished = false;
    for (const BridgeStreamEvent& e : *events) {
      if (const auto* delta = std::get_if<TextDelta>(&e)) text += delta->text;
      // Once set, the flag survives later events, so the Finish may stand anywhere in the list.
      finished |= std::holds_alternative<Finish>(e);
    }
    EXPECT_EQ(text, c.text) << api_type_text(c.kind);
    EXPECT_TRUE(finished) << api_type_text(c.kind);
  }
}

}  // namespace
}  // namespace qb::api_bridge
