/*
 * Table tests of the final body rewrite, run through `finalize_upstream_body` alone, so the image
 * helpers are covered through it. The first table puts single content parts into a chat body and
 * reads the part back; the second gives whole bodies to each target kind. Both compare compact
 * JSON text, which makes the order of members part of what is checked.
 */
#include "server/bridge/content_parts.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qb::server::bridge {
namespace {

using api_bridge::neutral::ApiType;
using json::Json;

// The compact text of the single part of a chat body's one message after finalising.
std::string chat_part_after(std::string_view part) {
  // The part is spliced in as raw JSON, so it need not be an object: the "plain" case brings its
  // own quotes and becomes a bare string in the content array.
  Json body =
      Json::parse(R"({"messages":[{"role":"user","content":[)" + std::string(part) + "]}]}");
  finalize_upstream_body(body, ApiType::OpenAiChat);
  return json::to_compact(body["messages"][0]["content"][0]);
}

// Besides the plain conversions, the rows fix which key wins when several are present, which
// members are dropped, and which parts come back unchanged: an image without a usable source, a
// "type" that is not a string, and a part that is no object.
TEST(FinalizeChatBody, ContentPartsBecomeChatForms) {
  struct Case {
    const char* part;
    const char* expected;
  };
  const std::vector<Case> cases = {
      {R"({"type":"input_text","text":"hi","input_text":"x"})", R"({"type":"text","text":"hi"})"},
      {R"({"type":"input_text","input_text":"hi"})", R"({"type":"text","text":"hi"})"},
      {R"({"input_text":"hi","type":"input_text"})", R"({"type":"text","text":"hi"})"},
      {R"({"type":"input_text"})", R"({"type":"text","text":""})"},
      {R"({"type":"input_image","image_url":"u","detail":"low","file_id":"f"})",
       R"({"type":"image_url","image_url":{"url":"u","detail":"low"}})"},
      {R"({"type":"input_image","data":"QUJD","mime_type":"image/jpeg"})",
       R"({"type":"image_url","image_url":{"url":"data:image/jpeg;base64,QUJD"}})"},
      // "media_type" present but no string: the default type, not the next key's.
      {R"({"type":"input_image","data":"QUJD","media_type":7,"mime_type":"image/jpeg"})",
       R"({"type":"image_url","image_url":{"url":"data:image/png;base64,QUJD"}})"},
      {R"({"type":"input_image","data":"data:image/gif;base64,R0"})",
       R"({"type":"image_url","image_url":{"url":"data:image/gif;base64,R0"}})"},
      {R"({"type":"input_image","input_image":{"url":"u"},"detail":"auto"})",
       R"({"type":"image_url","image_url":{"url":"u","detail":"auto"}})"},
      {R"({"type":"input_image","input_image":"u"})",
       R"({"type":"image_url","image_url":{"url":"u"}})"},
      {R"({"type":"input_image","input_image":5})", R"({"type":"input_image","input_image":5})"},
      {R"({"type":"input_image","file_id":"f"})", R"({"type":"input_image","file_id":"f"})"},
      {R"({"type":"image_url","image_url":{"image_url":{"url":"u"},"detail":"high"}})",
       R"({"type":"image_url","image_url":{"url":"u","detail":"high"}})"},
      // An "image_url" part inherits no detail of its own.
      {R"({"type":"image_url","image_url":"u","detail":"high"})",
       R"({"type":"image_url","image_url":{"url":"u"},"detail":"high"})"},
      // An object that has its own "url" and "detail" keeps its detail.
      {R"({"type":"input_image","image_url":{"url":"u","detail":"low","x":1},"detail":"high"})",
       R"({"type":"image_url","image_url":{"url":"u","detail":"low","x":1}})"},
      {R"({"type":"text","text":"t"})", R"({"type":"text","text":"t"})"},
      {R"({"type":7,"input_text":"x"})", R"({"type":7,"input_text":"x"})"},
      {R"("plain")", R"("plain")"},
  };
  // The input part is printed on failure, since the rows have no names.
  for (const auto& c : cases) EXPECT_EQ(chat_part_after(c.part), c.expected) << c.part;
}

// The rows pair each rewrite with a body it must leave alone: a null "max_tokens" for Anthropic,
// an array for Gemini, and a "messages" string or a non-object message for chat. The Responses row
// holds the very parts that the chat target would rewrite, which shows that the rewrite depends on
// the target and not on the content.
TEST(FinalizeBody, PerTargetRewrites) {
  struct Case {
    ApiType target;
    const char* body;
    const char* expected;
  };
  const std::vector<Case> cases = {
      {ApiType::Anthropic, R"({"model":"m","messages":[]})",
       R"({"model":"m","messages":[],"max_tokens":4096})"},
      {ApiType::Anthropic, R"({"max_tokens":null,"model":"m"})",
       R"({"max_tokens":null,"model":"m"})"},
      {ApiType::Gemini, R"({"__qb_model":"g","__qb_stream":true,"contents":[]})",
       R"({"contents":[]})"},
      {ApiType::Gemini, R"([1])", R"([1])"},
      {ApiType::OpenAiResponses,
       R"({"input":[{"role":"user","content":[{"type":"input_text","text":"a"},{"type":"input_image","image_url":"u"}]}]})",
       R"({"input":[{"role":"user","content":[{"type":"input_text","text":"a"},{"type":"input_image","image_url":"u"}]}]})"},
      {ApiType::OpenAiChat, R"({"messages":"none"})", R"({"messages":"none"})"},
      {ApiType::OpenAiChat, R"({"messages":[{"content":"text"},3]})",
       R"({"messages":[{"content":"text"},3]})"},
  };
  for (const auto& c : cases) {
    // Each row parses a body of its own because finalising changes it in place.
    Json body = Json::parse(c.body);
    finalize_upstream_body(body, c.target);
    EXPECT_EQ(json::to_compact(body), c.expected) << c.body;
  }
}

}  // namespace
}  // namespace qb::server::bridge
