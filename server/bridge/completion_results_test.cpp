/*
 * Checks the finished answer from two sides. One test renders the same short event list for four
 * client kinds and reads the status, content type, model and creation time. The other subscribes
 * to a recorder and compares the recorded body with the one answered.
 */
#include "server/bridge/completion_results.h"

#include <gtest/gtest.h>

#include <chrono>

#include "core/json/parse.h"
#include "core/rt/runtime.h"
#include "core/rt/time.h"

namespace qb::server::bridge::completion_results {
namespace {

using namespace std::chrono_literals;
using api_bridge::neutral::ApiType;
using api_bridge::neutral::BridgeStreamEvent;
using api_bridge::neutral::MessageStart;
using api_bridge::neutral::ResponseStart;
using api_bridge::neutral::Role;
using api_bridge::neutral::TextDelta;
using web_server::BridgeRecorder;

// The list stops after the text, with no closing or usage event. Its model differs from the
// "client-id" override, so a body that kept the upstream's model would be noticed.
std::vector<BridgeStreamEvent> answer() {
  return {ResponseStart{"r1", "upstream-model", {}}, MessageStart{Role::Assistant, "m1", {}},
          TextDelta{0, "hi"}};
}

TEST(CompletionResults, AnsweredAsJsonInTheClientsKind) {
  struct Case {
    ApiType client;
    std::string model_key;  // where the model stands in the body
  } cases[] = {
      {ApiType::OpenAiChat, "model"},
      {ApiType::Anthropic, "model"},
      {ApiType::OpenAiResponses, "model"},
      {ApiType::Gemini, "modelVersion"},
  };
  // Floored to whole seconds like the rendered time, so a body made within the same second still
  // passes the `>=` check.
  const auto before =
      std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  for (const auto& c : cases) {
    web_server::Response response = render_client_response(answer(), c.client, "client-id", {});
    EXPECT_EQ(response.status, 200U);
    EXPECT_EQ(response.header("content-type"), "application/json");
    auto body = json::parse(response.body);
    ASSERT_TRUE(body) << response.body;
    EXPECT_EQ(body->at(c.model_key), "client-id") << response.body;
    // The kinds name their creation time differently; a body with neither key passes unchecked.
    for (const char* clock : {"created", "created_at"}) {
      if (body->contains(clock)) {
        EXPECT_GE(body->at(clock).get<std::int64_t>(), before);
      }
    }
  }
}

TEST(CompletionResults, RecordedBodyIsTheAnsweredOne) {
  auto recorder = std::make_shared<BridgeRecorder>();
  rt::Runtime runtime;
  // Subscribed before anything is recorded, so that the request's own record is the first message
  // received.
  auto subscription = recorder->subscribe();
  auto context = BridgeRecorder::record_original_request(recorder, "r", {}, "{}");
  ASSERT_TRUE(context);
  web_server::Response response =
      render_client_response(answer(), ApiType::Anthropic, std::nullopt, context);
  // This takes the request's record off the subscription; the next receive then gives the one with
  // the answer. The timeout turns a missing record into a failure instead of a hang.
  auto start = runtime.block_on(rt::with_timeout(5s, subscription.recv()));
  ASSERT_TRUE(start && *start);
  auto recorded = runtime.block_on(rt::with_timeout(5s, subscription.recv()));
  ASSERT_TRUE(recorded && *recorded);
  const auto& record = ***recorded;
  ASSERT_TRUE(record.bridge_response);
  EXPECT_EQ(record.status, std::optional<std::uint16_t>(200));
  EXPECT_EQ(record.bridge_response->json, json::parse(response.body).value());
}

}  // namespace
}  // namespace qb::server::bridge::completion_results
