/*
 * Parses a JSON text, runs the xAI clean-up on it in place and compares the compact text of what
 * is left. Comparing text makes the order of members part of each expectation, and that order
 * shifts when a key is swap-removed. A second test calls the stripping step alone on a very deep
 * value.
 */
#include "qb-ai-api-bridge/providers/xai.h"

#include <gtest/gtest.h>

#include "qb-ai-api-bridge/wire/test_support.h"

namespace qb::api_bridge::providers {
namespace {

using json::Json;
using wire::testing::compact;
using wire::testing::j;

TEST(XaiCleanRequestTest, StripsUnsupportedPieces) {
  struct Case {
    std::string_view body;
    // In the second case "b" and "a" change places: "external_web_access" goes, the last member
    // "b" takes its slot, and "a" stays behind it.
    std::string_view cleaned;
  } cases[] = {
      // The removed key's place is taken by the object's last member.
      {R"({"tools":[[{"type":"web_search","external_web_access":true,"a":1,"b":2}]],"external_web_access":"x","z":0})",
       R"({"tools":[],"z":0})"},
      {R"({"tools":[{"type":"web_search","external_web_access":true,"a":1,"b":2}]})",
       R"({"tools":[{"type":"web_search","b":2,"a":1}]})"},
      {R"({"note":"external_web_access"})", R"({"note":"external_web_access"})"},
      {R"({"include":["reasoning.encrypted_content"],"model":"grok"})", R"({"model":"grok"})"},
      {R"({"include":["reasoning.encrypted_content","file_search_call.results"]})",
       R"({"include":["file_search_call.results"]})"},
      {R"({"include":"reasoning.encrypted_content"})",
       R"({"include":"reasoning.encrypted_content"})"},
      {R"({"tools":[{"type":"function","name":"f"},{"type":"web_search_preview"},{"type":"mcp"},{"type":1},"x",{}]})",
       R"({"tools":[{"type":"function","name":"f"},{"type":"mcp"}]})"},
      {R"({"input":[{"type":"message","role":"user"},{"type":"reasoning","id":"r"},"s"]})",
       R"({"input":[{"type":"message","role":"user"},"s"]})"},
      {R"([{"external_web_access":1,"input":[{"type":"reasoning"}]}])",
       R"([{"input":[{"type":"reasoning"}]}])"},
  };
  for (const auto& c : cases) {
    Json body = j(c.body);
    xai::clean_request(body);
    EXPECT_EQ(compact(body), c.cleaned) << c.body;
  }
}

// A walk that used one stack frame per level would grow the call stack with the nesting of the
// body.
TEST(XaiCleanRequestTest, StripsAtAnyDepthWithoutRecursion) {
  Json deep = Json::object();
  deep["external_web_access"] = true;
  // Wraps the object in 5000 arrays of one element each, moving the inner value outward so that no
  // level is copied.
  for (int k = 0; k < 5000; ++k) {
    Json outer = Json::array();
    outer.push_back(std::move(deep));
    deep = std::move(outer);
  }
  xai::strip_external_web_access(deep);
  const Json* inner = &deep;
  while (inner->is_array()) inner = &(*inner)[0];
  EXPECT_EQ(compact(*inner), "{}");
}

}  // namespace
}  // namespace qb::api_bridge::providers
