/*
 * Checks the DashScope chat rewrite through JSON literals: a body goes in, is changed in place and
 * is compared as compact text. One table wraps a single content part in a body, another calls
 * is_text_file directly, and the last covers tool_choice, the enable_thinking switch and the
 * removal of effort members. Because text is compared, the order of members counts as well as
 * their values.
 */
#include "qb-ai-api-bridge/providers/dashscope.h"

#include <gtest/gtest.h>

#include "qb-ai-api-bridge/wire/test_support.h"

namespace qb::api_bridge::providers::dashscope {
namespace {

using json::Json;
using wire::testing::compact;
using wire::testing::j;

// The content part after the rewrite of a body holding only `part`.
std::string rewritten_part(std::string_view part) {
  Json body =
      j(std::string(R"({"messages":[{"role":"user","content":[)") + std::string(part) + "]}]}");
  // This body names no model and the client object is empty, so the table that uses this helper
  // varies nothing but the part itself.
  rewrite_chat_request(true, Json::object(), body);
  return compact(body["messages"][0]["content"][0]);
}

// The payload matters as much as the type. In "a+b%+Fc%4" the plus becomes a space, "%+F" the byte
// 0x0F, and the cut-off "%4" stays literal, while "%zz" leaves the whole part alone. So does
// "/w==", whose single byte 0xFF is not valid UTF-8. A data: string without a comma is taken as
// plain text, but an https address keeps the part as it is.
TEST(DashScopeRewriteTest, TextFilePartsBecomeTextParts) {
  struct Case {
    std::string_view part;
    std::string_view expected;  // empty: the part stays
  } cases[] = {
      // "# Notes\nüber" in Base64.
      {R"({"type":"file","file":{"filename":"notes.md","file_data":"data:text/markdown;base64,IyBOb3RlcwrDvGJlcg=="}})",
       R"({"type":"text","text":"Attached file: notes.md\n\n# Notes\nüber"})"},
      {R"({"type":"input_file","filename":"a.txt","file_data":"data:,hello%20world"})",
       R"({"type":"text","text":"Attached file: a.txt\n\nhello world"})"},
      {R"({"type":"input_file","filename":"a.txt","file_data":"data:;charset=x,a+b%+Fc%4"})",
       R"({"type":"text","text":"Attached file: a.txt\n\na b\u000fc%4"})"},
      {R"({"type":"input_file","filename":"data.bin","file_data":"data:application/JSON;BASE64,e30="})",
       R"({"type":"text","text":"Attached file: data.bin\n\n{}"})"},
      {R"({"file_data":"plain words","media_type":"text/plain"})",
       R"({"type":"text","text":"Attached file: attachment\n\nplain words"})"},
      {R"({"fileData":"x = 1","file":{"name":"Main.PY","mime":"application/octet-stream"}})",
       R"({"type":"text","text":"Attached file: Main.PY\n\nx = 1"})"},
      {R"({"type":"file","file":{"filename":"c.txt","data":"data:no comma"}})",
       R"({"type":"text","text":"Attached file: c.txt\n\ndata:no comma"})"},
      {R"({"type":"input_file","filename":"Makefile.toml","file_data":"a"})",
       R"({"type":"text","text":"Attached file: Makefile.toml\n\na"})"},
      // Parts that stay.
      {R"({"type":"file","file":{"filename":"r.pdf","file_data":"data:application/pdf;base64,JVBERg=="}})",
       ""},
      {R"({"type":"image_url","image_url":{"url":"data:text/plain,hi"}})", ""},
      {R"({"type":"input_file","filename":"README","file_data":"text"})", ""},
      {R"({"type":"input_file","filename":"a.txt","file_data":"data:;base64,!!"})", ""},
      {R"({"type":"input_file","filename":"a.txt","file_data":"data:,bad%zz"})", ""},
      {R"({"type":"input_file","filename":"a.txt","file_data":"data:text/plain;base64,/w=="})", ""},
      {R"({"type":"input_file","filename":"a.txt","file_data":"https://host/a.txt"})", ""},
      {R"({"type":"input_file","filename":"a.txt"})", ""},
      {R"({"type":"input_file","filename":"a.txt","file_data":7,"data":"x"})", ""},
      {R"({"type":"text","text":"data:text/plain,hi"})", ""},
  };
  for (const auto& c : cases) {
    // An empty expectation is replaced by the part's own compact form, so spacing in the literal
    // cannot cause a mismatch.
    EXPECT_EQ(rewritten_part(c.part),
              c.expected.empty() ? compact(j(c.part)) : std::string(c.expected))
        << c.part;
  }
}

// Either argument is enough: "notes.MD" makes a PDF type count as text. The extension is what
// follows the last dot, hence "gz" for archive.tar.gz and nothing for "file.", and a name without
// a dot is matched whole, so "jsonl" passes.
TEST(DashScopeRewriteTest, TextFileTest) {
  struct Case {
    std::optional<std::string_view> media_type, filename;
    bool text;
  } cases[] = {
      {" Text/CSV ; charset=utf-8", std::nullopt, true},
      {"application/x-typescript", std::nullopt, true},
      {"application/pdf", "notes.MD", true},
      {"image/png", "photo.png", false},
      {std::nullopt, "jsonl", true},
      {std::nullopt, "archive.tar.gz", false},
      {std::nullopt, "file.", false},
      {"application/jsonl", std::nullopt, false},
      {std::nullopt, std::nullopt, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_text_file(c.media_type, c.filename), c.text)
        << c.media_type.value_or("-") << " " << c.filename.value_or("-");
  }
}

// A choice that names a function beats the effort, and an effort sent by the client beats the
// default. An empty effort string still counts as asked: with the default false it yields true,
// while " OFF " and "disable" yield false. The non-string effort 5 is passed over in favour of
// reasoningEffort. A blank function.name forces nothing even with "name":"f" beside it.
TEST(DashScopeRewriteTest, ToolChoiceAndThinkingSwitch) {
  // One tool qualifies here: " solo " is trimmed to "solo", the second name is blank and the third
  // tool has another type.
  constexpr std::string_view kOneTool =
      R"("tools":[{"type":"function","function":{"name":" solo "}},{"type":"function","function":{"name":" "}},{"type":"custom","function":{"name":"x"}}])";
  // Two usable names leave no single function to force, so "required" is expected to become
  // "auto".
  constexpr std::string_view kTwoTools =
      R"("tools":[{"type":"function","function":{"name":"a"}},{"type":"function","function":{"name":"b"}}])";
  struct Case {
    bool thinking_enabled;
    // The effort is taken from this body; effort members in the upstream body are dropped, even
    // for models that get no switch, such as qwen-plus.
    std::string client;
    std::string upstream;
    std::string expected;
  } cases[] = {
      // One qualifying tool: a named function, which turns thinking off whatever was asked.
      {true, R"({"reasoning_effort":"high"})",
       R"({"model":"qwen3.5-plus","tool_choice":"required",)" + std::string(kOneTool) + "}",
       R"({"model":"qwen3.5-plus","tool_choice":{"type":"function","function":{"name":"solo"}},)" +
           std::string(kOneTool) + R"(,"enable_thinking":false})"},
      {true, "{}", R"({"model":"glm-5","tool_choice":"required",)" + std::string(kTwoTools) + "}",
       R"({"model":"glm-5","tool_choice":"auto",)" + std::string(kTwoTools) +
           R"(,"enable_thinking":true})"},
      {true, "{}", R"({"model":"glm-5","tool_choice":"required"})",
       R"({"model":"glm-5","tool_choice":"auto","enable_thinking":true})"},
      {true, "{}",
       R"({"model":"glm-5","tool_choice":{"type":"function","name":"f"},"enable_thinking":true})",
       R"({"model":"glm-5","tool_choice":{"type":"function","name":"f"},"enable_thinking":false})"},
      {true, "{}",
       R"({"model":"glm-5","tool_choice":{"type":"function","function":{"name":" "},"name":"f"}})",
       R"({"model":"glm-5","tool_choice":{"type":"function","function":{"name":" "},"name":"f"},"enable_thinking":true})"},
      {false, "{}", R"({"model":"kimi-k2.6","tool_choice":"none"})",
       R"({"model":"kimi-k2.6","tool_choice":"none","enable_thinking":false})"},
      // Models: any case with blanks around; others get no switch.
      {false, R"({"reasoning":{"effort":" OFF "}})", R"({"model":" Qwen3-Max-Preview "})",
       R"({"model":" Qwen3-Max-Preview ","enable_thinking":false})"},
      {false, R"({"reasoning_effort":""})", R"({"model":"deepseek-v4-x"})",
       R"({"model":"deepseek-v4-x","enable_thinking":true})"},
      {true, R"({"reasoning":{"effort":5},"reasoningEffort":"disable"})",
       R"({"model":"minimax-m2.5-highspeed"})",
       R"({"model":"minimax-m2.5-highspeed","enable_thinking":false})"},
      {true, R"({"reasoning_effort":"off"})", R"({"model":"qwen-plus","reasoning_effort":"low"})",
       R"({"model":"qwen-plus"})"},
      {true, "{}", R"({"model":"glm-4.6","reasoning":{"effort":"x"},"reasoningEffort":"y","n":1})",
       R"({"model":"glm-4.6","n":1})"},
      {true, "{}", R"({"model":7})", R"({"model":7})"},
  };
  for (const auto& c : cases) {
    Json upstream = j(c.upstream);
    rewrite_chat_request(c.thinking_enabled, j(c.client), upstream);
    EXPECT_EQ(compact(upstream), c.expected) << c.upstream;
  }
  // An array has no member to hold a switch, so it must come back unchanged.
  Json not_object = j("[1]");
  rewrite_chat_request(true, Json::object(), not_object);
  EXPECT_EQ(compact(not_object), "[1]");
}

}  // namespace
}  // namespace qb::api_bridge::providers::dashscope
