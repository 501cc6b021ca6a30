#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "core/rt/runtime.h"
#include "core/rt/time.h"
#include "server/bridge/responses.h"
#include "server/web_server/bridge_recording.h"

namespace qb::server::bridge {
namespace {

using namespace std::chrono_literals;
using api_bridge::neutral::ApiType;
using web_server::BridgeRecorder;
using web_server::BridgeRecordMetadata;
using web_server::UpstreamCall;

constexpr std::string_view kErrorBody =
    R"({"error":{"message":"profile 'p' not found","type":"quillbay_bridge_error"}})";

TEST(BridgeResponses, ErrorBodyIsCompactJsonWithItsStatus) {
  EXPECT_EQ(json::to_compact(bridge_error_body("profile 'p' not found")), kErrorBody);
  for (const auto& response :
       {error_response(404, "profile 'p' not found"),
        error_response_recorded(std::nullopt, 404, "profile 'p' not found")}) {
    EXPECT_EQ(response.status, 404u);
    EXPECT_EQ(response.header("Content-Type"), "application/json");
    EXPECT_EQ(response.body, kErrorBody);
  }
  const auto ok = json_response(json::Json{{"b", 1}, {"a", {1, 2}}});
  EXPECT_EQ(ok.status, 200u);
  EXPECT_EQ(ok.body, R"({"b":1,"a":[1,2]})");
}

TEST(BridgeResponses, ARecordedErrorIsTheBridgeResponseOfItsRequest) {
  rt::Runtime runtime;
  auto recorder = std::make_shared<BridgeRecorder>();
  EXPECT_FALSE(BridgeRecorder::record_original_request(recorder, "req-0", {}, "{}"));

  auto subscription = recorder->subscribe();
  const auto context = BridgeRecorder::record_original_request(recorder, "req-1", {}, "{}");
  ASSERT_TRUE(context);
  const auto response = error_response_recorded(context, 422, "profile 'p' not found");
  EXPECT_EQ(response.status, 422u);

  auto next = [&] {
    auto record = runtime.block_on(rt::with_timeout(5s, subscription.recv()));
    return record && *record ? **record : nullptr;
  };
  const auto start = next();
  ASSERT_TRUE(start);
  const auto answer = next();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->phase, web_server::BridgeRecordPhase::BridgeResponse);
  EXPECT_EQ(answer->record_id, start->record_id);
  EXPECT_EQ(answer->request_id, "req-1");
  EXPECT_EQ(answer->status, 422);
  ASSERT_TRUE(answer->bridge_response && answer->bridge_response->json);
  EXPECT_EQ(json::to_compact(*answer->bridge_response->json), kErrorBody);
}

TEST(RouteMetadata, UpstreamFactsOnlyWithAnUpstreamCall) {
  const auto route = BridgeRecordMetadata::for_route(
      "p", "s", "s", "anthropic", ApiType::OpenAiChat, std::nullopt, std::nullopt, false);
  EXPECT_EQ(
      json::to_compact(route.to_json()),
      R"({"profileId":"p","routeScope":"s","manualScope":"s","targetApiType":"anthropic","clientProtocol":"openai-chat","passthrough":false})");

  const UpstreamCall call{"https://g.test/v1beta/models/m:streamGenerateContent?alt=sse&key=k", "m",
                          true};
  const auto forwarded = BridgeRecordMetadata::for_route(
      "p", std::nullopt, std::nullopt, "gemini", ApiType::Gemini, ApiType::Gemini, call, true);
  EXPECT_EQ(
      json::to_compact(forwarded.to_json()),
      R"({"profileId":"p","targetApiType":"gemini","clientProtocol":"gemini","upstreamProtocol":"gemini","upstreamUrl":"https://g.test/v1beta/models/m:streamGenerateContent","stream":true,"model":"m","passthrough":true})");
}

TEST(RouteMetadata, UrlRedactionDropsTheQuery) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"https://h.test/v1/chat/completions", "https://h.test/v1/chat/completions"},
      {"https://h.test/x:streamGenerateContent?alt=sse", "https://h.test/x:streamGenerateContent"},
      {"https://h.test/a?key=1#part", "https://h.test/a#part"},
      {"https://user:secret@h.test/a?b", "https://h.test/a"},
      {"not a url?x=1", "not a url?x=1"},
  };
  for (const auto& [url, redacted] : cases) EXPECT_EQ(web_server::redact_url(url), redacted) << url;
}

}  // namespace
}  // namespace qb::server::bridge
