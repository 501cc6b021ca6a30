/*
 * Checks the Gemini part conversions in both directions, the numbering of call ids, and the finish
 * reason and usage mappings. Most tests are tables: the input is JSON text, and the result is
 * turned into compact JSON and compared as a string, so member order and absent members count too.
 * The two helpers, one per direction, go through the neutral block's own JSON form, which means
 * that a change in that form also shows up here.
 */
#include "qb-ai-api-bridge/gemini_generate_content/parts.h"

#include <gtest/gtest.h>

#include "qb-ai-api-bridge/wire/read.h"
#include "qb-ai-api-bridge/wire/test_support.h"

namespace qb::api_bridge::gemini_generate_content {
namespace {

using neutral::ContentBlock;
using neutral::FinishReason;
using neutral::TextBlock;
using neutral::Usage;
using wire::testing::compact;
using wire::testing::j;

// The part written for a neutral block given in its JSON form.
std::string part_of(std::string_view block) {
  auto read = wire::read<ContentBlock>(j(block));
  // The read error is returned as text, so a row with a malformed block fails its comparison and
  // shows the reason.
  if (!read) return "unreadable: " + read.error();
  return compact(content::block_to_part(*read));
}

// The media rows fix the precedence: a link wins over data, data is used when there is no link,
// and with neither the part is {}. A missing media type becomes the octet-stream default, whereas
// an empty one stays empty.
TEST(GeminiPartsTest, BlocksToParts) {
  struct Case {
    // For tool results, the row with texts "a" and "b" around an image expects "a\nb", as the
    // image is skipped without leaving a separator. With an image alone the content is "".
    std::string_view block;
    // The tool call rows fix how the signature is chosen: an empty or numeric "thoughtSignature"
    // gives the skip text even when "thought_signature" holds "s", which is used when it stands
    // alone. Arguments keep their JSON type, so a string stays a string and null stays null.
    std::string_view part;
  } cases[] = {
      {R"({"type":"text","text":""})", R"({"text":""})"},
      {R"({"type":"image","mediaType":"image/png","url":"https://x/a.png","data":"AA"})",
       R"({"fileData":{"mimeType":"image/png","fileUri":"https://x/a.png"}})"},
      {R"({"type":"image","data":"AA"})",
       R"({"inlineData":{"mimeType":"application/octet-stream","data":"AA"}})"},
      {R"({"type":"image","mediaType":""})", R"({})"},
      {R"({"type":"image","mediaType":"","data":"AA"})",
       R"({"inlineData":{"mimeType":"","data":"AA"}})"},
      // A base64 data URL goes inline: Gemini fetches no data URLs.
      {R"({"type":"image","url":"data:image/gif;base64,R0lG"})",
       R"({"inlineData":{"mimeType":"image/gif","data":"R0lG"}})"},
      {R"({"type":"image","mediaType":"image/png","url":"data:;base64,AA"})",
       R"({"inlineData":{"mimeType":"image/png","data":"AA"}})"},
      {R"({"type":"file","url":"data:application/pdf;name=a.pdf;base64,JVBE","filename":"a.pdf"})",
       R"({"inlineData":{"mimeType":"application/pdf","data":"JVBE"}})"},
      // Not base64: no inline form, the link stays.
      {R"({"type":"image","url":"data:text/plain,hi"})",
       R"({"fileData":{"mimeType":"application/octet-stream","fileUri":"data:text/plain,hi"}})"},
      {R"({"type":"file","mediaType":"application/pdf","filename":"a.pdf","url":"gs://b/a.pdf"})",
       R"({"fileData":{"mimeType":"application/pdf","fileUri":"gs://b/a.pdf"}})"},
      {R"({"type":"tool_call","id":"","name":"","arguments":{"a":1}})",
       R"({"functionCall":{"name":"","args":{"a":1}},"thoughtSignature":"skip_thought_signature_validator"})"},
      {R"({"type":"tool_call","id":"c1","name":"f","arguments":"{\"a\":1}","extensions":{"thoughtSignature":"sig"}})",
       R"({"functionCall":{"id":"c1","name":"f","args":"{\"a\":1}"},"thoughtSignature":"sig"})"},
      {R"({"type":"tool_call","id":"c1","name":"f","arguments":null,"extensions":{"thoughtSignature":""}})",
       R"({"functionCall":{"id":"c1","name":"f","args":null},"thoughtSignature":"skip_thought_signature_validator"})"},
      {R"({"type":"tool_call","id":"c","name":"f","arguments":{},"extensions":{"thoughtSignature":1,"thought_signature":"s"}})",
       R"({"functionCall":{"id":"c","name":"f","args":{}},"thoughtSignature":"skip_thought_signature_validator"})"},
      {R"({"type":"tool_call","id":"c","name":"f","arguments":{},"extensions":{"thought_signature":"s"}})",
       R"({"functionCall":{"id":"c","name":"f","args":{}},"thoughtSignature":"s"})"},
      {R"({"type":"tool_result","toolCallId":"c","content":[{"type":"text","text":"a"},{"type":"image","url":"u"},{"type":"text","text":"b"}],"isError":true})",
       R"({"functionResponse":{"id":"c","response":{"content":"a\nb","is_error":true}}})"},
      {R"({"type":"tool_result","toolCallId":"","content":[{"type":"image","url":"u"}]})",
       R"({"functionResponse":{"response":{"content":"","is_error":false}}})"},
      {R"({"type":"reasoning"})", R"({"thought":true})"},
      {R"({"type":"reasoning","text":"","encrypted":"e","extensions":{"x":1}})",
       R"({"thought":true,"text":"","thoughtSignature":"e"})"},
      {R"({"type":"unknown","raw":"x"})", R"("x")"},
      {R"({"type":"unknown","raw":{"executableCode":{"code":"1"}}})",
       R"({"executableCode":{"code":"1"}})"},
  };
  for (const auto& c : cases) EXPECT_EQ(part_of(c.block), c.part) << c.block;
}

// Calls the overload that takes id and name directly, because the block writer passes no name and
// so cannot cover that member.
TEST(GeminiPartsTest, FunctionResponseNamesOnlyWhenGiven) {
  std::vector<ContentBlock> content{TextBlock{"ok"}};
  EXPECT_EQ(
      compact(content::function_response_part("c", "f", content, false)),
      R"({"functionResponse":{"id":"c","name":"f","response":{"content":"ok","is_error":false}}})");
  // Empty id and name count as absent, while "content" and "is_error" are still written.
  EXPECT_EQ(compact(content::function_response_part("", "", {}, false)),
            R"({"functionResponse":{"response":{"content":"","is_error":false}}})");
  // An empty list must come out as an array, not as null.
  EXPECT_EQ(compact(content::blocks_to_parts({})), "[]");
}

// A part read back, in the neutral block's JSON form.
std::string block_of(std::string_view part) {
  // Serializing leaves out fields that are not set, so the rows can tell "data":"" from no data at
  // all.
  return compact(serialize(content::part_to_block(j(part))));
}

// With "thought":false the part is read by the later rules: as text when it has some, else as
// unknown. Empty text is dropped from a thought but kept in a plain text part.
TEST(GeminiPartsTest, PartsToBlocks) {
  struct Case {
    // In the row with both "fileData" and "file_data" the camel-case member wins, and the other
    // link is ignored.
    std::string_view part;
    // A call without an id takes its name as id, but an explicit "" stays. The row with
    // "thoughtSignature":7 expects no extensions, because the number hides the usable snake-case
    // value.
    std::string_view block;
  } cases[] = {
      {R"({"thought":true,"text":"hm","thoughtSignature":"s"})",
       R"({"type":"reasoning","text":"hm","encrypted":"s"})"},
      {R"({"thought":true,"text":"","thought_signature":"s"})",
       R"({"type":"reasoning","encrypted":"s"})"},
      {R"({"thought":false,"text":"t","thoughtSignature":"s"})", R"({"type":"text","text":"t"})"},
      {R"({"thought":false})", R"({"type":"unknown","raw":{"thought":false}})"},
      {R"({"text":""})", R"({"type":"text","text":""})"},
      {R"({"inline_data":{"mime_type":"image/png","data":"AA"}})",
       R"({"type":"image","mediaType":"image/png","data":"AA"})"},
      {R"({"inlineData":{"mimeType":"application/pdf","data":""}})",
       R"({"type":"file","mediaType":"application/pdf","data":""})"},
      {R"({"inlineData":{"data":"AA"}})", R"({"type":"file","data":"AA"})"},
      {R"({"inlineData":{"mimeType":"image/","data":"AA"}})",
       R"({"type":"image","mediaType":"image/","data":"AA"})"},
      {R"({"inlineData":{"mimeType":"IMAGE/PNG","data":"AA"}})",
       R"({"type":"file","mediaType":"IMAGE/PNG","data":"AA"})"},
      {R"({"inlineData":5})", R"({"type":"file"})"},
      {R"({"fileData":{"mimeType":"image/jpeg","fileUri":"gs://a"},"file_data":{"file_uri":"gs://b"}})",
       R"({"type":"image","mediaType":"image/jpeg","url":"gs://a"})"},
      {R"({"file_data":{"file_uri":"gs://b"}})", R"({"type":"file","url":"gs://b"})"},
      {R"({"functionCall":{"name":"f"}})",
       R"({"type":"tool_call","id":"f","name":"f","arguments":{}})"},
      {R"({"function_call":{"id":"","name":"f","args":"x"},"thought_signature":"s"})",
       R"({"type":"tool_call","id":"","name":"f","arguments":"x","extensions":{"thoughtSignature":"s"}})"},
      {R"({"functionCall":{"id":"c","name":3,"args":null},"thoughtSignature":7,"thought_signature":"s"})",
       R"({"type":"tool_call","id":"c","name":"","arguments":null})"},
      {R"({"functionResponse":{"name":"f"}})",
       R"({"type":"unknown","raw":{"functionResponse":{"name":"f"}}})"},
      {R"("plain")", R"({"type":"unknown","raw":"plain"})"},
  };
  // The last two rows keep a functionResponse part and a bare string whole in unknown blocks,
  // since the reader has no rule for either.
  for (const auto& c : cases) EXPECT_EQ(block_of(c.part), c.block) << c.part;
}

TEST(GeminiPartsTest, CallIdsStayUniqueWithinAnAnswer) {
  std::vector<std::string> taken;
  // Captures the list by reference, so a lookup sees the ids pushed by earlier rounds.
  auto is_taken = [&](std::string_view id) {
    return std::find(taken.begin(), taken.end(), id) != taken.end();
  };
  for (std::string_view call : {R"({"name":"f"})", R"({"name":"f"})", R"({"id":"f_2","name":"g"})",
                                R"({"name":"f"})", R"({"id":"f","name":"f"})"}) {
    // The id is computed before it is pushed, so a call is never compared with itself.
    taken.push_back(content::unique_call_id(j(call), is_taken));
  }
  // The second "f" becomes "f_2". The third call brings "f_2" itself and keeps it, so the id
  // appears twice. The fourth finds "f" and "f_2" held and gets "f_3", and the fifth keeps its
  // explicit "f".
  EXPECT_EQ(taken, (std::vector<std::string>{"f", "f_2", "f_2", "f_3", "f"}));
}

TEST(GeminiMappingTest, FinishReasonsBothWays) {
  struct Case {
    // The lower-case "stop" row fixes that matching is case-sensitive.
    std::string_view gemini;
    FinishReason reason;
  } cases[] = {
      {"STOP", FinishReason::Stop},
      {"MAX_TOKENS", FinishReason::Length},
      {"SAFETY", FinishReason::ContentFilter},
      {"RECITATION", FinishReason::ContentFilter},
      {"BLOCKLIST", FinishReason::ContentFilter},
      {"PROHIBITED_CONTENT", FinishReason::ContentFilter},
      {"SPII", FinishReason::ContentFilter},
      {"MALFORMED_FUNCTION_CALL", FinishReason::Error},
      {"OTHER", FinishReason::Unknown},
      {"FINISH_REASON_UNSPECIFIED", FinishReason::Unknown},
      {"stop", FinishReason::Unknown},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(mapping::finish_reason_from_gemini(c.gemini), c.reason) << c.gemini;
  }
  // A table of its own, because writing does not mirror reading: Stop and ToolCall share "STOP",
  // and "OTHER", written for Error, is read as Unknown above.
  std::pair<FinishReason, std::string_view> written[] = {
      {FinishReason::Stop, "STOP"},     {FinishReason::Length, "MAX_TOKENS"},
      {FinishReason::ToolCall, "STOP"}, {FinishReason::ContentFilter, "SAFETY"},
      {FinishReason::Error, "OTHER"},   {FinishReason::Unknown, "FINISH_REASON_UNSPECIFIED"},
  };
  for (const auto& [reason, text] : written) {
    EXPECT_EQ(mapping::finish_reason_to_gemini(reason), text);
  }
}

TEST(GeminiMappingTest, UsageMetadata) {
  EXPECT_EQ(compact(mapping::usage_metadata(Usage{1, 2, 3})),
            R"({"promptTokenCount":1,"candidatesTokenCount":2,"totalTokenCount":3})");
  // One count on its own shows that absent counts are left out rather than written as 0 or null.
  EXPECT_EQ(compact(mapping::usage_metadata(Usage{{}, 12, {}})), R"({"candidatesTokenCount":12})");
  EXPECT_EQ(compact(mapping::usage_metadata(Usage{})), "{}");
  // 10.0 is a floating-point number in JSON and -1 is negative, so both are expected to be absent
  // while 7 is kept.
  auto read = mapping::read_usage_metadata(j(
      R"({"usageMetadata":{"promptTokenCount":10.0,"candidatesTokenCount":-1,"totalTokenCount":7}})"));
  // Stops the test here when nothing was read, since the next line dereferences the optional.
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, (Usage{{}, {}, 7}));
  // A "usageMetadata" of the wrong type still counts as present and gives an empty Usage, unlike
  // the missing member below, which gives none.
  EXPECT_EQ(mapping::read_usage_metadata(j(R"({"usageMetadata":"x"})")), Usage{});
  EXPECT_FALSE(mapping::read_usage_metadata(j("{}")));
}

}  // namespace
}  // namespace qb::api_bridge::gemini_generate_content
