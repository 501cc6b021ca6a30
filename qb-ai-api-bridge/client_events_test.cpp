/*
 * Checks the event preparation against a fixed four-event answer, run once for each client kind
 * with and without a replacement model, and checks the end marker for the same kinds. The answer
 * is built anew for each case because the preparation changes it in place.
 */
#include "qb-ai-api-bridge/client_events.h"

#include <gtest/gtest.h>

#include <vector>

namespace qb::api_bridge {
namespace {

using json::Json;
using neutral::ApiType;
using neutral::BridgeStreamEvent;
using neutral::ContentBlock;
using neutral::ContentBlockStart;
using neutral::Raw;
using neutral::ReasoningBlock;
using neutral::ResponseStart;
using neutral::TextBlock;

// The Raw event stands second, so its removal shifts both block starts down by one.
std::vector<BridgeStreamEvent> answer() {
  // Its text stays unset, the one state in which an Anthropic client's events get an empty text.
  ReasoningBlock signed_only;
  signed_only.encrypted = "sig";
  return {ResponseStart{"r", "upstream-model", {}}, Raw{Json{{"type", "upstream.only"}}, {}},
          ContentBlockStart{0, signed_only}, ContentBlockStart{1, TextBlock{"t"}}};
}

TEST(PrepareClientEvents, ModelIsReplacedOnlyWhenGivenAndThinkingGetsTextOnlyForAnthropic) {
  struct Case {
    std::optional<std::string> model;
    ApiType client;
    std::optional<std::string> expected_model;
    // No value and an empty string are different results here: the text left absent, or filled in.
    std::optional<std::string> expected_thinking;
  } cases[] = {
      {"asked", ApiType::OpenAiChat, "asked", std::nullopt},
      {std::nullopt, ApiType::OpenAiResponses, "upstream-model", std::nullopt},
      {std::nullopt, ApiType::Anthropic, "upstream-model", ""},
      {"asked", ApiType::Gemini, "asked", std::nullopt},
  };
  for (const auto& c : cases) {
    auto events = answer();
    prepare_client_events(events, c.model, c.client);
    ASSERT_EQ(events.size(), 3u);  // the upstream-only event is gone
    EXPECT_EQ(std::get<ResponseStart>(events[0]).model, c.expected_model);
    const auto& reasoning = std::get<ReasoningBlock>(std::get<ContentBlockStart>(events[1]).block);
    EXPECT_EQ(reasoning.text, c.expected_thinking);
    EXPECT_EQ(reasoning.encrypted, "sig");
    EXPECT_EQ(std::get<ContentBlockStart>(events[2]).block, ContentBlock(TextBlock{"t"}));
  }
}

TEST(PrepareClientEvents, AnEmptyListStaysEmpty) {
  std::vector<BridgeStreamEvent> events;
  // Even with a model given, no ResponseStart is made up to carry it.
  prepare_client_events(events, "m", ApiType::Anthropic);
  EXPECT_TRUE(events.empty());
}

TEST(EndClientStream, OnlyAChatStreamEndsWithTheDoneMarker) {
  for (ApiType client :
       {ApiType::OpenAiResponses, ApiType::OpenAiChat, ApiType::Anthropic, ApiType::Gemini}) {
    // The leading "x" shows that the marker is appended and earlier output kept.
    std::string out = "x";
    end_client_stream(client, out);
    EXPECT_EQ(out, client == ApiType::OpenAiChat ? "xdata: [DONE]\n\n" : "x");
  }
}

}  // namespace
}  // namespace qb::api_bridge
