/*
 * Checks that the internal members leave object bodies at the top level only, comparing the
 * compact text of the body after the call.
 */
#include "qb-ai-api-bridge/providers/gemini_keys.h"

#include <gtest/gtest.h>

#include "qb-ai-api-bridge/wire/test_support.h"

namespace qb::api_bridge::providers::gemini {
namespace {

using json::Json;
using wire::testing::compact;
using wire::testing::j;

// The first case expects generationConfig ahead of contents, so removal need not keep the order of
// the remaining members.
TEST(GeminiInternalKeysTest, RemovedFromObjectBodiesOnly) {
  struct Case {
    std::string_view body;
    std::string_view stripped;
  } cases[] = {
      {R"({"__qb_model":"m","__qb_stream":true,"contents":[],"generationConfig":{}})",
       R"({"generationConfig":{},"contents":[]})"},
      {R"({"contents":[{"__qb_model":"kept"}]})", R"({"contents":[{"__qb_model":"kept"}]})"},
      {R"([{"__qb_model":"m"}])", R"([{"__qb_model":"m"}])"},
  };
  for (const auto& c : cases) {
    Json body = j(c.body);
    strip_internal_keys(body);
    EXPECT_EQ(compact(body), c.stripped);
  }
}

}  // namespace
}  // namespace qb::api_bridge::providers::gemini
