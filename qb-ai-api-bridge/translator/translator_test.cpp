/*
 * Runs requests and answers of each API kind through the translator and compares the outcome as
 * compact JSON text. A request body is decoded into a BridgeRequest, either from an SDK fixture or
 * from inline JSON, or the BridgeRequest is built by hand; encode_request then writes it for a
 * target kind. The expected text comes from golden files, from literals, or from a second encoding
 * of the same request. That second encoding gets a moved copy, so the tests that use it show that
 * giving a request up changes nothing in the output.
 */
#include "qb-ai-api-bridge/translator/translator.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "qb-ai-api-bridge/neutral/test_support.h"
#include "qb-ai-api-bridge/testdata/support.h"
#include "qb-ai-api-bridge/wire/test_support.h"

namespace qb::api_bridge::translator {
namespace {

using json::Json;
using neutral::ApiType;
using neutral::BridgeError;
using neutral::BridgeMessage;
using neutral::BridgeRequest;
using neutral::BridgeStreamEvent;
using neutral::BridgeTool;
using neutral::ContentBlock;
using neutral::FileBlock;
using neutral::Finish;
using neutral::ImageBlock;
using neutral::MessageItem;
using neutral::RawItem;
using neutral::ReasoningBlock;
using neutral::ReasoningItem;
using neutral::Role;
using neutral::TextBlock;
using neutral::TextDelta;
using neutral::ToolCallBlock;
using neutral::ToolCallItem;
using neutral::ToolChoice;
using neutral::ToolResultBlock;
using neutral::ToolResultItem;
using neutral::UnknownBlock;
using neutral::testing::message;
using wire::testing::compact;
using wire::testing::j;

using testdata::Kind;
using testdata::kKinds;

// A client's body as the bridge hands it to the decoder: a Gemini client's model and stream flag
// come from the request path and travel in the body's internal members.
Json client_body(const Kind& kind, const std::string& text, bool stream) {
  Json body = j(text);
  if (kind.type == ApiType::Gemini) {
    json::set_member(body, "__qb_model", "gemini-2.5-flash");
    // Written only when true, so a Gemini body that is not streamed has no such member and must
    // still decode to a false stream flag.
    if (stream) json::set_member(body, "__qb_stream", true);
  }
  return body;
}

// Every request the official SDKs build, decoded in its own kind and encoded in each of the four
// kinds, its own included: pinned byte for byte.
TEST(Translator, SdkRequestsInEveryKind) {
  // Counts encoded bodies so that a missing or empty fixture directory fails at the end, instead
  // of passing because the loops never ran.
  std::size_t bodies = 0;
  for (const Kind& source : kKinds) {
    for (const auto& file : testdata::files(testdata::root() / "sdk" / source.name)) {
      const std::string name = file.stem().string();
      // The file name carries the expectation: a fixture with the stem "stream" must decode with
      // the stream flag set, and one with another stem must decode with it clear.
      const bool stream = name == "stream";
      auto request = translator::decode_request(source.type,
                                                client_body(source, testdata::read(file), stream));
      // ASSERT rather than EXPECT, because the following lines dereference the request. It leaves
      // the whole test, so later fixtures are not tried after a failure here.
      ASSERT_TRUE(request.has_value())
          << source.name << "/" << name << ": " << request.error().message();
      EXPECT_EQ(request->stream, stream) << source.name << "/" << name;
      EXPECT_EQ(request->source_api_type, source.type);
      ASSERT_TRUE(request->model.has_value()) << source.name << "/" << name;
      if (name == "parallel_tools") {
        EXPECT_EQ(request->tools.size(), 2u) << source.name;
      }
      for (const Kind& target : kKinds) {
        // Passed as an lvalue: the same decoded request has to serve the remaining targets and the
        // copy made below.
        auto encoded = translator::encode_request(target.type, *request);
        ASSERT_TRUE(encoded.has_value()) << source.name << "/" << name << " to " << target.name
                                         << ": " << encoded.error().message();
        const std::string got = compact(*encoded) + "\n";
        // The path names both ends of the translation: the fixture "stream" written for a target T
        // is held in sdk_matrix/<source>/stream.to_T.json.
        const auto golden_path =
            testdata::root() / "sdk_matrix" / source.name / (name + ".to_" + target.name + ".json");
        EXPECT_EQ(got, testdata::golden(golden_path, got)) << golden_path;
        // A fresh copy for each target, since the encoder may empty what it is given and the next
        // round still reads the original.
        BridgeRequest owned = *request;
        auto taken = translator::encode_request(target.type, std::move(owned));
        ASSERT_TRUE(taken.has_value()) << golden_path;
        // Compared with the text just produced, not with the golden file, so a difference between
        // the two ways of encoding shows up separately from a change in the pinned output.
        EXPECT_EQ(compact(*taken) + "\n", got) << "taken over: " << golden_path;
        ++bodies;
      }
    }
  }
  EXPECT_GT(bodies, 0u) << "no SDK fixtures under " << testdata::root();
}

// A whole answer is decoded into the same event type that streams use, so one loop can check four
// quite different bodies. Each body holds the text "hi" and its kind's own mark of a finished
// answer, such as "end_turn" or "STOP".
TEST(Translator, EachKindReadsItsOwnWholeAnswer) {
  struct Case {
    ApiType kind;
    const char* body;
    const char* text;
  };
  const Case cases[] = {
      {ApiType::OpenAiResponses,
       R"({"id":"resp_1","object":"response","status":"completed","model":"m","output":[{"type":"message","id":"msg_1","role":"assistant","content":[{"type":"output_text","text":"hi","annotations":[]}]}]})",
       "hi"},
      {ApiType::OpenAiChat,
       R"({"id":"c1","object":"chat.completion","model":"m","choices":[{"index":0,"message":{"role":"assistant","content":"hi"},"finish_reason":"stop"}]})",
       "hi"},
      {ApiType::Anthropic,
       R"({"id":"msg_1","type":"message","role":"assistant","model":"m","content":[{"type":"text","text":"hi"}],"stop_reason":"end_turn","usage":{"input_tokens":1,"output_tokens":1}})",
       "hi"},
      {ApiType::Gemini,
       R"({"candidates":[{"content":{"role":"model","parts":[{"text":"hi"}]},"finishReason":"STOP"}],"modelVersion":"m"})",
       "hi"},
  };
  for (const Case& c : cases) {
    auto events = translator::decode_response(c.kind, j(c.body));
    ASSERT_TRUE(events.has_value()) << api_type_text(c.kind) << ": " << events.error().message();
    std::string text;
    bool finished = false;
    for (const BridgeStreamEvent& e : *events) {
      // The pieces are joined because the test does not fix how the text is split: one delta "hi",
      // or "h" followed by "i", gives the same result.
      if (const auto* delta = std::get_if<TextDelta>(&e)) text += delta->text;
      // Accumulated with |= so that a Finish stays noted when other events follow it; its position
      // in the list is not checked.
      finished |= std::holds_alternative<Finish>(e);
    }
    EXPECT_EQ(text, c.text) << api_type_text(c.kind);
    EXPECT_TRUE(finished) << api_type_text(c.kind);
  }
}

// A screenshot a tool returned reaches every upstream, each in the form its kind can hold: an
// Anthropic tool result takes image blocks, a chat tool message only text (the image follows it
// in a user message).
TEST(Translator, ToolResultImagesReachEveryUpstream) {
  // The call and its output share the id "c1", and the output holds a text and then an image as a
  // data URL. The Anthropic row below expects that URL taken apart into the media type "image/png"
  // and the data "AA", while the other two rows expect it whole.
  auto request = translator::decode_request(ApiType::OpenAiResponses, j(R"({"model":"m","input":[
      {"type":"function_call","call_id":"c1","name":"shot","arguments":"{}"},
      {"type":"function_call_output","call_id":"c1","output":[
        {"type":"input_text","text":"page"},
        {"type":"input_image","image_url":"data:image/png;base64,AA"}]}]})"));
  ASSERT_TRUE(request.has_value()) << request.error().message();
  struct Case {
    ApiType upstream;
    std::string_view last_messages;  // the request's closing messages
  } cases[] = {
      {ApiType::Anthropic,
       R"({"role":"user","content":[{"type":"tool_result","tool_use_id":"c1","content":[{"type":"text","text":"page"},{"type":"image","source":{"type":"base64","media_type":"image/png","data":"AA"}}]}]})"},
      {ApiType::OpenAiChat,
       R"({"role":"tool","content":"page","tool_call_id":"c1"},{"role":"user","content":[{"type":"image_url","image_url":{"url":"data:image/png;base64,AA"}}]})"},
      {ApiType::OpenAiResponses,
       R"({"type":"function_call_output","call_id":"c1","output":[{"type":"input_text","text":"page"},{"type":"input_image","image_url":"data:image/png;base64,AA"}]})"},
  };
  for (const Case& c : cases) {
    auto body = translator::encode_request(c.upstream, *request);
    ASSERT_TRUE(body.has_value()) << body.error().message();
    const std::string text = compact(*body);
    // The added "]}" closes the message list and then the body. The check therefore also requires
    // that the list is the body's last member and that no message follows the expected ones; what
    // comes before them is not pinned.
    EXPECT_TRUE(text.ends_with(std::string(c.last_messages) + "]}"))
        << api_type_text(c.upstream) << ": " << text;
  }
}

// Tool lists are read from the body itself: the body is kept as it came, every tool is read, and
// a tool list of the wrong type is still the reader's error.
TEST(Translator, ToolListsAreReadInPlace) {
  struct Case {
    ApiType kind;
    std::string_view body;
  } cases[] = {
      {ApiType::OpenAiChat,
       R"({"model":"m","tools":[{"type":"function","function":{"name":"a","parameters":{"x":1}}},)"
       R"({"type":"function","function":{"name":"b"}}],"messages":[]})"},
      {ApiType::OpenAiResponses,
       R"({"model":"m","tools":[{"type":"function","name":"a","parameters":{"x":1}},)"
       R"({"type":"function","name":"b"}],"input":[]})"},
      {ApiType::Anthropic,
       R"({"model":"m","max_tokens":1,"tools":[{"name":"a","input_schema":{"x":1}},{"name":"b"}],)"
       R"("messages":[]})"},
  };
  for (const Case& c : cases) {
    // Const, because it is both what the decoder reads and the reference for the raw body, and the
    // faulty body further down is derived from it.
    const Json body = j(c.body);
    auto request = translator::decode_request(c.kind, body);
    ASSERT_TRUE(request.has_value()) << c.body << ": " << request.error().message();
    // Compares the whole body, tools included, so a reader that took the list out of the kept body
    // would fail here.
    EXPECT_EQ(request->raw_body, body) << c.body;
    ASSERT_EQ(request->tools.size(), 2u) << c.body;
    EXPECT_EQ(request->tools[0].name, "a");
    // The same schema arrives under three spellings: inside "function" for chat, as "parameters"
    // for responses and as "input_schema" for Anthropic.
    EXPECT_EQ(request->tools[0].parameters, j(R"({"x":1})"));
    EXPECT_EQ(request->tools[1].name, "b");
    Json wrong = body;
    // An object where a list belongs. The rest of the body is the one just accepted, so the
    // refusal can only come from the tool list.
    wrong["tools"] = Json::object();
    auto refused = translator::decode_request(c.kind, wrong);
    ASSERT_FALSE(refused.has_value()) << c.body;
    EXPECT_EQ(refused.error().kind(), BridgeError::Kind::InvalidRequest);
  }
}

// A request the caller gives up is written exactly as one it keeps, whatever shape its tool
// schemas have: absent, empty, not an object, clean, or needing each kind's cleaning.
TEST(Translator, RequestsGivenUpEncodeAsKeptOnes) {
  // The position in this array gives the tool its name, tool0 to tool5, which tells the schemas
  // apart in a failed comparison. An absent schema and an empty object are separate entries
  // because a BridgeTool can hold either.
  const std::optional<Json> schemas[] = {
      std::nullopt,
      j("{}"),
      Json("s"),
      j(R"({"type":"object","properties":{"path":{"type":"string"}},"required":["path"]})"),
      j(R"({"$schema":"x","additionalProperties":false,"properties":{"a":{"type":"string",)"
        R"("format":"uri"},"b":7},"items":[1],"anyOf":{"type":"string"}})"),
      j(R"({"properties":{"n":{"type":["string","null"],"enum":["a"]}},"default":{}})"),
  };
  BridgeRequest request;
  request.model = "m";
  request.system.push_back(TextBlock{"be brief"});
  // This local hides the helper function of the same name inside this test; the next test calls
  // the helper.
  MessageItem message;
  message.role = Role::User;
  message.content.push_back(TextBlock{"hi"});
  request.messages.push_back(std::move(message));
  for (std::size_t i = 0; i < std::size(schemas); ++i) {
    BridgeTool tool;
    tool.name = "tool" + std::to_string(i);
    tool.description = "d";
    tool.parameters = schemas[i];
    request.tools.push_back(std::move(tool));
  }
  request.tool_choice = ToolChoice::automatic();
  for (const Kind& target : kKinds) {
    // Encoded from the lvalue first, to have the reference text before a copy is given up.
    auto kept = translator::encode_request(target.type, request);
    ASSERT_TRUE(kept.has_value()) << target.name;
    BridgeRequest owned = request;
    auto taken = translator::encode_request(target.type, std::move(owned));
    ASSERT_TRUE(taken.has_value()) << target.name;
    EXPECT_EQ(compact(*taken), compact(*kept)) << target.name;
    // Only the fourth schema contains "path". Without this check, two encodings that both dropped
    // the schemas would still compare equal.
    EXPECT_NE(compact(*kept).find("\"path\""), std::string::npos) << target.name;
  }
}

// The same for conversations that read a value in more than one place or nest it: the ids of
// calls that later results name, lone and mixed contents, reasoning in items, blocks and
// extensions, raw items and unknown blocks. Every text is long enough to own its buffer.
TEST(Translator, ConversationsGivenUpEncodeAsKeptOnes) {
  // Moving a long string typically hands over its buffer and leaves the source empty, so an
  // encoder that moved a text before its last use would write it empty the second time, and the
  // comparison would catch it.
  auto text = [](std::string t) { return ContentBlock(TextBlock{std::move(t)}); };
  ImageBlock image;
  image.media_type = "image/png";
  image.data = "iVBORw0KGgoAAAANSUhEUgAAAAEAAAAB";
  FileBlock file;
  file.filename = "release-notes.txt";
  file.url = "https://example.com/release-notes.txt";
  // The id is needed twice, by the call and by the result that names it, so it must outlast the
  // writing of the call.
  ToolCallItem call{"call_0123456789abcdef",
                    "read_file_from_the_workspace",
                    j(R"({"path":"src/main.cpp","line":42})"),
                    {}};
  call.extensions["thoughtSignature"] = "a thought signature of the call";
  call.extensions["reasoning_content"] = "the reasoning before the call";
  const ToolCallItem second{"call_fedcba9876543210", "search_the_code", j(R"({"q":"x"})"), {}};
  // One text alone here, against text, image and text in the next result, so both a lone and a
  // mixed content are encoded.
  const ToolResultItem lone{call.id, {text("the file holds forty-two lines")}, {}, false};
  const ToolResultItem mixed{second.id,
                             {text("the first part of the result"), ContentBlock(image),
                              text("the second part of the result")},
                             {},
                             true};
  MessageItem assistant =
      message(Role::Assistant,
              {ContentBlock(ReasoningBlock{"a thought of the model", "its signature", {}}),
               text("the assistant answers at length")},
              "msg_0123456789abcdef");
  // This message now carries reasoning twice, in its first block and in this extension.
  assistant.extensions["reasoning_content"] = "the assistant's reasoning content";
  // In the second conversation both calls come before both results, so the first result follows
  // the second call and can be paired with its own call only by id.
  const std::vector<BridgeMessage> conversations[] = {
      {message(Role::User, {text("a question long enough to own a buffer")}, "msg_user_0123456"),
       message(Role::User,
               {text("a message of several blocks"), ContentBlock(image), ContentBlock(file)}),
       message(Role::Developer, {text("a developer instruction in the middle")}),
       message(Role::Assistant, {text("a plain answer long enough to own a buffer")})},
      {message(Role::User, {text("read the file and search the code")}),
       message(Role::Assistant, {text(" ")}), call, second, lone, mixed,
       message(Role::User, {text("thanks, and now the next step")})},
      {ReasoningItem{"rs_0123456789abcdef",
                     "the reasoning text of the model",
                     "the encrypted reasoning of the model",
                     {}},
       assistant, call, lone, message(Role::Tool, {text("a tool message written as text")})},
      {RawItem{j(R"({"role":"user","content":"a raw message that some kinds keep"})")},
       message(Role::User,
               {ContentBlock(UnknownBlock{j(R"({"type":"text","text":"an unknown text block"})")}),
                ContentBlock(UnknownBlock{Json("an unknown string that chat sends as text")})}),
       message(Role::Assistant,
               {ContentBlock(ToolCallBlock{
                    "call_in_a_message_block", "inline_tool_name", j(R"({"a":[1,2]})"), {}}),
                ContentBlock(ToolResultBlock{
                    "call_in_a_message_block", {text("a nested result text")}, {}, false})})},
  };
  for (std::size_t i = 0; i < std::size(conversations); ++i) {
    BridgeRequest request;
    request.model = "a-model-name-long-enough";
    request.system.push_back(text("the system says to be brief, at length"));
    // A copy, since the conversations are const; the index in the failure messages runs from 0 to
    // 3 in the order above.
    request.messages = conversations[i];
    for (const Kind& target : kKinds) {
      auto kept = translator::encode_request(target.type, request);
      ASSERT_TRUE(kept.has_value()) << target.name << " " << i;
      BridgeRequest owned = request;
      auto taken = translator::encode_request(target.type, std::move(owned));
      ASSERT_TRUE(taken.has_value()) << target.name << " " << i;
      // Only the agreement of the two encodings is checked, not the form either takes.
      EXPECT_EQ(compact(*taken), compact(*kept)) << target.name << " conversation " << i;
    }
  }
}

}  // namespace
}  // namespace qb::api_bridge::translator
