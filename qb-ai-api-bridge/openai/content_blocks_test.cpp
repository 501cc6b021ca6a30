/*
 * Checks the written form of assistant output parts and the choice between passing an image source
 * through and wrapping it as a data URL, using tables of inputs and exact expected texts.
 */
#include "qb-ai-api-bridge/openai/content_blocks.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

#include "qb-ai-api-bridge/wire/test_support.h"

namespace qb::api_bridge::openai::content {
namespace {

using neutral::ContentBlock;
using neutral::TextBlock;
using neutral::ToolCallBlock;
using neutral::UnknownBlock;
using wire::testing::compact;
using wire::testing::j;

// An unknown block comes back as a part when its object can be read as one, with "type" moved to
// the front. The string "s" and {"type":3} cannot, so both end up under "raw", as does a tool call
// in its serialized form.
TEST(BlockToOutputPartTest, TextUnknownAndOtherKinds) {
  struct Case {
    ContentBlock block;
    std::string_view part;
  } cases[] = {
      {TextBlock{""}, R"({"type":"output_text","text":""})"},
      {TextBlock{"hi"}, R"({"type":"output_text","text":"hi"})"},
      {UnknownBlock{j(R"({"refusal":"no","type":"refusal"})")},
       R"({"type":"refusal","refusal":"no"})"},
      {UnknownBlock{"s"}, R"({"type":"unknown","raw":"s"})"},
      {UnknownBlock{j(R"({"type":3})")}, R"({"type":"unknown","raw":{"type":3}})"},
      {ToolCallBlock{"c", "f", j("{}"), {}},
       R"({"type":"unknown","raw":{"type":"tool_call","id":"c","name":"f","arguments":{}}})"},
  };
  for (const auto& c : cases) EXPECT_EQ(compact(block_to_output_part(c.block).serialize()), c.part);
}

TEST(ContentHelpersTest, ImageUrlFromSource) {
  const std::optional<std::string> png = "image/png";
  struct Case {
    std::optional<std::string> media_type;
    std::string_view source;
    std::string_view url;
  } cases[] = {
      {png, "https://x/a.png", "https://x/a.png"},
      {png, "http://x", "http://x"},
      {png, "data:image/gif;base64,R0", "data:image/gif;base64,R0"},
      {png, "iVBOR", "data:image/png;base64,iVBOR"},
      {std::nullopt, "iVBOR", "iVBOR"},
      {png, "HTTP://x", "data:image/png;base64,HTTP://x"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(image_url_from_source(c.media_type, c.source), c.url) << c.source;
  }
}

}  // namespace
}  // namespace qb::api_bridge::openai::content
