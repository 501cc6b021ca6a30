/*
 * Checks that size, nesting and syntax failures carry the error kind of their direction, and that
 * bodies within the limit reach the decoders. Requests run through all four API kinds; answers use
 * one sample kind for each case.
 */
#include "qb-ai-api-bridge/translator/bytes.h"

#include <gtest/gtest.h>

#include <string>

namespace qb::api_bridge::translator {
namespace {

using neutral::ApiType;
using neutral::BridgeError;

constexpr ApiType kKinds[] = {ApiType::OpenAiResponses, ApiType::OpenAiChat, ApiType::Anthropic,
                              ApiType::Gemini};

// Gives valid JSON, so depth is its one reason to fail: nested(2) is {"messages":[[]]}.
std::string nested(std::size_t depth) {
  return R"({"messages":)" + std::string(depth, '[') + std::string(depth, ']') + "}";
}

TEST(TranslatorBytes, RequestBodiesOverTheLimitOrTooDeepFailClearlyForEveryKind) {
  const std::string body = R"({"model":"m","messages":[{"role":"user","content":"hi"}]})";
  for (ApiType kind : kKinds) {
    SCOPED_TRACE(std::string(api_type_text(kind)));
    // One byte under the body's size, the nearest limit that must fail.
    auto small = decode_request_bytes(kind, body, body.size() - 1);
    ASSERT_FALSE(small);
    EXPECT_EQ(small.error().kind(), BridgeError::Kind::InvalidRequest);
    EXPECT_EQ(small.error().detail(),
              "request body exceeds " + std::to_string(body.size() - 1) + " bytes");

    // 200 levels take only 413 bytes, far below the default size limit, so the failure has to come
    // from nesting.
    auto deep = decode_request_bytes(kind, nested(200));
    ASSERT_FALSE(deep);
    EXPECT_EQ(deep.error().kind(), BridgeError::Kind::InvalidRequest);
    EXPECT_NE(deep.error().detail().find("recursion limit exceeded"), std::string::npos);

    auto broken = decode_request_bytes(kind, R"({"model":)");
    ASSERT_FALSE(broken);
    EXPECT_EQ(broken.error().kind(), BridgeError::Kind::InvalidRequest);

    // At the limit exactly the body is read.
    auto fits = decode_request_bytes(kind, body, body.size());
    // The same body serves every kind, so only success and the recorded source kind are checked,
    // not the decoded messages.
    ASSERT_TRUE(fits) << fits.error().message();
    EXPECT_EQ(fits->source_api_type, kind);
  }
}

TEST(TranslatorBytes, WholeAnswersFailAsResponsesAndDecodeWithinTheLimit) {
  const std::string answer =
      R"({"id":"c1","model":"m","choices":[{"index":0,"message":{"role":"assistant",)"
      R"("content":"hi"},"finish_reason":"stop"}]})";
  auto events = decode_response_bytes(ApiType::OpenAiChat, answer);
  ASSERT_TRUE(events) << events.error().message();
  EXPECT_FALSE(events->empty());

  auto big = decode_response_bytes(ApiType::OpenAiChat, answer, 10);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().kind(), BridgeError::Kind::InvalidResponse);
  EXPECT_EQ(big.error().detail(), "response body exceeds 10 bytes");

  // The body fails before any kind's decoder runs, so one kind is enough here.
  auto deep = decode_response_bytes(ApiType::Gemini, nested(200));
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().kind(), BridgeError::Kind::InvalidResponse);
}

}  // namespace
}  // namespace qb::api_bridge::translator
