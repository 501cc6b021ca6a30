#include "qb-ai-api-bridge/providers/kimi.h"

#include <gtest/gtest.h>

#include "qb-ai-api-bridge/wire_test_support.h"

namespace qb::api_bridge::providers {
namespace {

using wire::testing::compact;
using wire::testing::j;

TEST(KimiRewriteTest, RenamesCodingModelsAndDisablesThinkingInPlace) {
  struct Case {
    std::string_view body;
    std::string_view rewritten;
  } cases[] = {
      {R"({"model":"kimi-code","max_tokens":5})",
       R"({"model":"kimi-for-coding","max_tokens":5,"thinking":{"type":"disabled"}})"},
      {R"({"model":"k2p5"})", R"({"model":"kimi-for-coding","thinking":{"type":"disabled"}})"},
      {R"({"model":"Kimi-Code"})", R"({"model":"Kimi-Code","thinking":{"type":"disabled"}})"},
      {R"({"thinking":{"type":"enabled","budget_tokens":9},"model":7,"x":1})",
       R"({"thinking":{"type":"disabled"},"model":7,"x":1})"},
      {R"([{"model":"k2p5"}])", R"([{"model":"k2p5"}])"},
  };
  for (const auto& c : cases) {
    Json body = j(c.body);
    kimi::rewrite_request(body);
    EXPECT_EQ(compact(body), c.rewritten);
  }
}

}  // namespace
}  // namespace qb::api_bridge::providers
