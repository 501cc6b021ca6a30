// The request decoders of chat, Responses and Anthropic bodies read most bodies straight into the
// neutral request and the rest through their request records: both ways give the same request,
// or the same refusal, for every body.

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "qb-ai-api-bridge/anthropic_messages/request.h"
#include "qb-ai-api-bridge/openai_chat/bodies.h"
#include "qb-ai-api-bridge/openai_chat/request.h"
#include "qb-ai-api-bridge/openai_responses/bodies.h"
#include "qb-ai-api-bridge/openai_responses/decode.h"
#include "qb-ai-api-bridge/testdata/support.h"
#include "qb-ai-api-bridge/wire/plain_test_support.h"
#include "qb-ai-api-bridge/wire/test_support.h"

namespace qb::api_bridge {
namespace {

using json::Json;
using neutral::ApiType;
using neutral::BridgeError;
using neutral::BridgeRequest;
using openai_chat::ChatCompletionRequest;
using openai_responses::ResponsesRequest;
using wire::testing::Direct;
using wire::testing::expect_same_as_record_layer;
using wire::testing::j;

using Decode = std::expected<BridgeRequest, BridgeError> (*)(Json);

// One API kind with its two decoders, so that a single check serves all three kinds. The type also
// selects which captured SDK bodies are fed to the pair.
struct Decoder {
  ApiType type;
  // Both pointers take the body by value: each call gets a copy of its own, and the caller's body
  // stays intact for the comparison afterwards.
  Decode direct;
  Decode by_record;
};
constexpr Decoder kChat{ApiType::OpenAiChat, openai_chat::request::decode_request,
                        openai_chat::request::decode_request_by_record};
constexpr Decoder kResponses{ApiType::OpenAiResponses, openai_responses::request::decode_request,
                             openai_responses::request::decode_request_by_record};
constexpr Decoder kAnthropic{ApiType::Anthropic, anthropic_messages::request::decode_request,
                             anthropic_messages::request::decode_request_by_record};

// Decodes the same body both ways and compares the outcomes in steps: first whether each accepted
// it, then the refusals or the requests. It does not say which outcome is right, only that the two
// agree. The name is printed with a failure.
void expect_both_ways_alike(const Decoder& decoder, const Json& body, std::string_view name) {
  auto direct = decoder.direct(body);
  auto by_record = decoder.by_record(body);
  // This has to be the fatal ASSERT form: it returns from the helper when only one side succeeded,
  // and the lines below would otherwise read a value or an error that is not there.
  ASSERT_EQ(direct.has_value(), by_record.has_value()) << name;
  // Past the assertion, a refusal by the direct way means a refusal by the other too. Of the two
  // errors the message text is compared.
  if (!direct) {
    EXPECT_EQ(direct.error().message(), by_record.error().message()) << name;
    return;
  }
  // The comparison is made inside EXPECT_TRUE, so a mismatch reports the name of the body and not
  // two whole requests.
  EXPECT_TRUE(*direct == *by_record) << name;
  // The decoder owns its copy and could move parts out of it, so the request is also checked to
  // carry the body exactly as it came in.
  EXPECT_EQ(direct->raw_body, body) << name;
}

// For bodies written in the test itself: the text is parsed and also serves as the name, so a
// failure shows the very body that caused it.
void expect_both_ways_alike(const Decoder& decoder, std::string_view body) {
  expect_both_ways_alike(decoder, j(body), body);
}

// Runs the captured SDK bodies through both ways. The outer loop picks a decoder and the inner one
// the folders of the same API type, so a kind without a decoder in this list is passed over.
TEST(RequestDecodePaths, OfficialSdkBodies) {
  for (const Decoder& decoder : {kChat, kResponses, kAnthropic}) {
    for (const auto& kind : testdata::kKinds) {
      if (kind.type != decoder.type) continue;
      for (const auto& file : testdata::files(testdata::root() / "sdk" / kind.name)) {
        // The path is the name here, since a captured body would be too long to print with a
        // failure.
        expect_both_ways_alike(decoder, j(testdata::read(file)), file.string());
      }
    }
  }
}

// Chat bodies chosen for where the two ways could part: absent, null and wrongly typed fields,
// unknown keys, and content that is not plain text.
TEST(RequestDecodePaths, ChatBodies) {
  // The first body packs many accepted forms together, such as a tool name with blanks around it,
  // a negative number under an unknown key and tool calls whose function, id or name is null. The
  // short bodies near the end vary one field each, so a failing one points straight at its field.
  // The last is an array, for a body that is no object at all.
  const std::string_view bodies[] = {
      R"({"model":"m","stream":null,"temperature":1,"top_p":0.5,"max_tokens":9,"max_completion_tokens":10,"user":"u","tool_choice":{"type":"function","function":{"name":"f"}},"tools":[{"type":"function","function":{"name":" f ","parameters":{"type":"object"}}}],"messages":[{"role":"system","content":"s"},{"role":"developer","content":[{"type":"text","text":"d"}]},{"role":"user","content":"hi","name":null,"x-id":-7},{"role":"assistant","content":null,"reasoning_content":"r","tool_calls":[{"id":"c","type":"function","index":0,"function":{"name":"f","arguments":"{\"a\":1}","x":1}},{"function":null},{"id":null,"function":{"name":null,"arguments":null}}]},{"role":"tool","tool_call_id":"c","content":[{"type":"text","text":"ok","cache":{}}]}]})",
      // Text parts: a missing or null text, another part's text key, a null refusal, any value
      // under a key a text part ignores.
      R"({"messages":[{"role":"user","content":[{"type":"text"},{"type":"input_text","text":"t"},{"type":"output_text","output_text":null,"text":"u"},{"type":"input_text","input_text":"i","text":"t","refusal":null,"file":5,"extra":[]}]},{"role":"assistant","content":[],"tool_calls":[]},{"role":"user","content":""}]})",
      // Content that is not text only: read as content (images, parts that are no parts, other
      // values).
      R"({"messages":[{"role":"user","content":[{"type":"text","text":"a"},{"type":"image_url","image_url":"http://i"}]},{"role":"user","content":[{"text":"no type"}]},{"role":"user","content":[{"type":"text","text":5}]},{"role":"user","content":[{"type":"text","refusal":1}]},{"role":"user","content":[{"type":5}]},{"role":"user","content":[{"type":"refusal","refusal":"no"}]},{"role":"user","content":5},{"role":"user","content":{"a":1}}]})",
      // A role of no neutral kind is kept as written back.
      R"({"messages":[{"role":"function","name":"f","content":"c","z":1,"a":2},{"role":"User","content":"x"}]})",
      R"({"model":null,"messages":null})",
      R"({"messages":{}})",
      R"({"tools":null})",
      R"({"tools":{}})",
      R"({"model":5})",
      R"({"stream":"yes"})",
      R"({"temperature":"hot"})",
      R"({"max_tokens":-1})",
      R"({"max_completion_tokens":1.5})",
      R"({"messages":[{"role":null}]})",
      R"({"messages":[{"content":"no role"}]})",
      R"({"messages":[{"role":"user","name":5}]})",
      R"({"messages":[{"role":"tool","tool_call_id":5}]})",
      R"({"messages":[{"role":"user","tool_calls":null}]})",
      R"({"messages":[{"role":"user","tool_calls":[5]}]})",
      R"({"messages":[{"role":"user","tool_calls":[{"index":-1}]}]})",
      R"({"messages":[{"role":"user","tool_calls":[{"id":5}]}]})",
      R"({"messages":[{"role":"user","tool_calls":[{"function":{"arguments":{}}}]}]})",
      R"({"messages":[{"role":"user","tool_calls":[{"function":[]}]}]})",
      R"({"messages":[5]})",
      R"([])",
  };
  // A new case needs only its text in the list. Whether the body is accepted or refused is not
  // written down, as the check compares the two ways with each other.
  for (std::string_view body : bodies) expect_both_ways_alike(kChat, body);
}

// Responses bodies, where the input may be a string, a list of items, an object or something else,
// and each item has its own shape by type.
TEST(RequestDecodePaths, ResponsesBodies) {
  // The first body gives call arguments as a string, as an object and as null, and has a message
  // item without a "type". Later ones change the form of "input" and "instructions", then give
  // single fields such as "reasoning" or "stream" a wrong type. The last body is a bare JSON
  // string.
  const std::string_view bodies[] = {
      R"({"model":"m","stream":true,"temperature":0,"top_p":1,"max_output_tokens":5,"store":false,"instructions":"be brief","reasoning":{"effort":"low","summary":"auto","x":1},"tool_choice":{"type":"web_search"},"tools":[{"type":"function","name":"f","parameters":{}},{"type":"web_search","x":1}],"input":[{"type":"message","role":"user","content":[{"type":"input_text","text":"a"}]},{"role":"assistant","id":"m1","status":"completed","content":[{"type":"output_text","text":"b","annotations":[]}]},{"type":"function_call","id":"fc","call_id":"c","name":"f","arguments":"{}"},{"type":"function_call","id":"fc2","arguments":{"a":-1}},{"type":"function_call","arguments":null},{"type":"function_call_output","call_id":"c","output":"r"},{"type":"function_call_output","id":"o","output":null}]})",
      // Items read through their record: outputs that are no text, reasoning, other types.
      R"({"input":[{"type":"function_call_output","call_id":"c","output":[{"type":"input_text","text":"r"}]},{"type":"function_call_output","output":[1,{"a":2}]},{"type":"function_call_output","output":{"a":-2}},{"type":"reasoning","id":"rs","summary":[{"type":"summary_text","text":"s"}],"encrypted_content":"e"},{"type":"reasoning","content":[{"type":"reasoning_text","text":"t"}]},{"type":"web_search_call","id":"w","z":1,"a":[]},{"id":"x"},{"type":"message","content":"no role"},{"type":null,"role":"user","content":[{"type":"input_image","image_url":"http://i"}]},{"role":"system","content":null},{"role":"critic","content":"c"}]})",
      // One item that is no item makes the whole input a value of its own.
      R"({"input":[{"type":"message","role":"user","content":"a"},{"role":7}]})",
      R"({"input":[{"type":"function_call","name":5}]})",
      R"({"input":[5]})",
      R"({"input":"hi","instructions":[{"type":"input_text","text":"i"}]})",
      R"({"input":null,"instructions":[{"type":"input_text"}]})",
      R"({"instructions":null,"reasoning":null,"tool_choice":null,"model":null})",
      R"({"instructions":5})",
      R"({"input":{"role":"user"}})",
      R"({"input":7})",
      R"({"tool_choice":"required","tools":[{"type":"function","function":{"name":"g"}}]})",
      R"({"reasoning":[]})",
      R"({"reasoning":{"effort":3}})",
      R"({"max_output_tokens":1.5})",
      R"({"tools":null})",
      R"({"stream":1})",
      R"({"model":[]})",
      R"("text")",
  };
  // The loop goes on after a failing body, because a fatal assertion in the helper leaves only the
  // helper; one run reports every body that differs.
  for (std::string_view body : bodies) expect_both_ways_alike(kResponses, body);
}

// Anthropic bodies, where the system text and the message content may each be a string or a list
// of blocks, and a tool result holds content of its own.
TEST(RequestDecodePaths, AnthropicBodies) {
  // The first body covers thinking with a signature and with only a text, tool input that is null,
  // and tool results whose content is a string, a mixed list, null or an object. One of them has
  // "no" for "is_error", where the others with that key have a boolean. The short bodies each vary
  // a field or two, and the last body is a bare null.
  const std::string_view bodies[] = {
      R"({"model":"m","max_tokens":100,"stream":false,"temperature":0.5,"top_p":null,"metadata":{},"thinking":{"type":"enabled","budget_tokens":2048},"tool_choice":{"type":"tool","name":"web_search"},"tools":[{"name":"f","input_schema":{"type":"object"}},{"type":"web_search_20250305","name":"web_search","max_uses":2}],"system":[{"type":"text","text":"s","cache_control":{"type":"ephemeral"}}],"messages":[{"role":"user","content":"hi"},{"role":"assistant","content":[{"type":"thinking","thinking":"t","signature":"sig"},{"type":"thinking","text":"only text"},{"type":"text","text":"a"},{"type":"tool_use","id":"c","name":"f","input":{"a":-1}},{"type":"tool_use","id":"d","input":null}]},{"role":"user","content":[{"type":"tool_result","tool_use_id":"c","content":"r","is_error":true},{"type":"tool_result","tool_use_id":"d","content":[{"type":"text","text":"x"},5],"is_error":"no"},{"type":"tool_result","content":null},{"type":"tool_result","content":{"a":1}},{"type":"text","text":null}]}]})",
      // Blocks read through their record: images, documents, other types.
      R"({"system":"s","messages":[{"role":"user","content":[{"type":"image","source":{"type":"base64","media_type":"image/png","data":"AA=="}},{"type":"document","title":"t","source":{"type":"url","url":"http://d"}},{"type":"redacted_thinking","data":"x"},{"type":"server_tool_use","id":"s","name":"web_search","input":{}}]}]})",
      // A block that is no block makes the whole content a value of its own.
      R"({"messages":[{"role":"user","content":[{"type":"text","text":"a"},{"text":"no type"}]},{"role":"user","content":[{"type":"text","text":5}]},{"role":"assistant","content":[5]},{"role":"user","content":null},{"role":"user","content":{"type":"text"}},{"role":"critic","content":"c","extra":1}]})",
      R"({"system":[{"type":"text"},{"type":null}]})",
      R"({"system":null,"thinking":null,"tool_choice":null,"messages":[]})",
      R"({"system":7,"tool_choice":"any"})",
      R"({"messages":[{"role":"user"}]})",
      R"({"messages":[{"content":"no role"}]})",
      R"({"messages":[{"role":1,"content":"c"}]})",
      R"({"messages":[7]})",
      R"({"messages":null})",
      R"({"max_tokens":-1})",
      R"({"tools":null})",
      R"({"stream":"no"})",
      R"({"model":{}})",
      R"(null)",
  };
  for (std::string_view body : bodies) expect_both_ways_alike(kAnthropic, body);
}

// Looks one layer below the decoders, at the wire request types. Here each body also states what
// the direct read is expected to do, which the tests above leave open.
TEST(WirePlainTest, RequestsOfTheWireReadAlike) {
  struct Case {
    std::string_view input;
    // In these tables odd content is still expected to be Read, while a field of the wrong kind or
    // range, such as a role of 5, a negative count or index, or a missing role, is expected to end
    // in GivesUp. Pinning this shows when a body changes from one path to the other even though
    // the results still agree.
    Direct direct;
  } chat[] = {
      {R"({"model":"m","messages":[{"role":"user","content":"hi","x-id":7},{"role":"assistant","content":null,"tool_calls":[{"id":"c","type":"function","function":{"name":"f","arguments":"{}"}}],"reasoning_content":"r"},{"role":"tool","tool_call_id":"c","content":[{"type":"text","text":"ok","cache":{}}]}],"temperature":1,"max_tokens":10,"stream":true,"user":"u"})",
       Direct::Read},
      // Content that is no list of parts is kept as it came.
      {R"({"messages":[{"role":"user","content":[{"text":"no type"}]},{"role":"user","content":5}]})",
       Direct::Read},
      {R"({"messages":[{"role":"user","content":[{"type":"image_url","image_url":"http://i"}]}]})",
       Direct::Read},
      {R"({"messages":[{"role":"user","content":[{"type":"image_url","image_url":3}]}]})",
       Direct::Read},
      {R"({"messages":[{"role":5}]})", Direct::GivesUp},
      {R"({"messages":[{"content":"no role"}]})", Direct::GivesUp},
      {R"({"max_tokens":-3})", Direct::GivesUp},
      {R"({"messages":[{"role":"user","tool_calls":[{"index":-1}]}]})", Direct::GivesUp},
  };
  // The type argument selects the wire request the text is read as, so it cannot be deduced and
  // must match the table.
  for (const auto& c : chat) expect_same_as_record_layer<ChatCompletionRequest>(c.input, c.direct);

  // Uses the Case type declared with the chat table. An "input" that is no list of items still
  // counts as Read, while "reasoning" given as an array and a token count of 1.5 do not.
  Case responses[] = {
      {R"({"input":"hi","instructions":"be brief","reasoning":{"effort":"low","x":1}})",
       Direct::Read},
      {R"({"input":[{"type":"message","role":"user","content":[{"type":"input_text","text":"a"}]},{"type":"function_call","call_id":"c","name":"f","arguments":"{}"},{"type":"function_call_output","call_id":"c","output":[{"type":"input_text","text":"r"}]},{"type":"reasoning","id":"rs","summary":[],"encrypted_content":"e"}]})",
       Direct::Read},
      // One item that is no item makes the whole input a value of its own.
      {R"({"input":[{"type":"message","role":"user","content":"a"},{"role":7}]})", Direct::Read},
      {R"({"input":null,"instructions":[{"type":"input_text"}]})", Direct::Read},
      {R"({"input":{"role":"user"}})", Direct::Read},
      {R"({"reasoning":[]})", Direct::GivesUp},
      {R"({"max_output_tokens":1.5})", Direct::GivesUp},
  };
  for (const auto& c : responses) expect_same_as_record_layer<ResponsesRequest>(c.input, c.direct);
}

}  // namespace
}  // namespace qb::api_bridge
