/*
 * Checks what the neutral request holds after decoding a client's body, mostly through tables that
 * pair a body with its expected outcome and print the body when a row fails. Conversations are
 * compared as text: decoded_items decodes and items_text writes the items out, so kind, order and
 * content all show in one string. Model, stream flag, settings, system blocks, tools and tool
 * choice are compared field by field.
 */
#include <gtest/gtest.h>

#include "qb-ai-api-bridge/gemini_generate_content/request.h"
#include "qb-ai-api-bridge/wire/test_support.h"

namespace qb::api_bridge::gemini_generate_content {
namespace {

using json::Json;
using neutral::ApiType;
using neutral::BridgeMessage;
using neutral::ContentBlock;
using neutral::MessageItem;
using neutral::TextBlock;
using neutral::ToolCallItem;
using neutral::ToolChoice;
using neutral::ToolResultItem;
using wire::testing::compact;
using wire::testing::j;

// The conversation of a request, one line per item, blocks in their JSON form.
std::string items_text(const std::vector<BridgeMessage>& items) {
  std::string out;
  for (const auto& item : items) {
    if (const auto* m = std::get_if<MessageItem>(&item)) {
      Json blocks = Json::array();
      for (const auto& b : m->content) blocks.push_back(serialize(b));
      out += std::string(role_text(m->role)) + " " + compact(blocks) + "\n";
    } else if (const auto* c = std::get_if<ToolCallItem>(&item)) {
      // Wrapped as a content block so that a call is written by the same serialize as the blocks
      // of a message.
      out += compact(serialize(ContentBlock{*c})) + "\n";
    } else if (const auto* r = std::get_if<ToolResultItem>(&item)) {
      out += compact(serialize(ContentBlock{*r})) + "\n";
    } else {
      // An item of an unexpected kind leaves a line of its own, so it fails the comparison instead
      // of vanishing from it.
      out += "other\n";
    }
  }
  return out;
}

std::string decoded_items(std::string_view body) {
  auto req = request::decode_request(j(body));
  // The error is returned as text so that a refused body can be a row of the same table.
  if (!req) return "error: " + req.error().message();
  return items_text(req->messages);
}

// In the first row the call ends the message with "A", so one content gives three items, and the
// call without an id takes its name "x" as id. In the second row {"id":3} has neither a string id
// nor a name and gives an empty id. The null functionCall hides the function_call beside it, so
// the name "hidden" must not show up.
TEST(GeminiDecodeRequestTest, Contents) {
  struct Case {
    std::string_view body;
    // One line per item in order; empty when the contents give no item at all.
    std::string_view items;
  } cases[] = {
      {R"({"contents":[{"role":"model","parts":[{"text":"A"},{"functionCall":{"name":"x","args":{"k":1}},"thoughtSignature":"sig"},{"text":"B"}]}]})",
       "assistant [{\"type\":\"text\",\"text\":\"A\"}]\n"
       "{\"type\":\"tool_call\",\"id\":\"x\",\"name\":\"x\",\"arguments\":{\"k\":1},\"extensions\":"
       "{\"thoughtSignature\":\"sig\"}}\n"
       "assistant [{\"type\":\"text\",\"text\":\"B\"}]\n"},
      {R"({"contents":[{"role":"function","parts":[{"functionResponse":{"name":"x","response":{"ok":true}}},
          {"function_response":{"id":"i","response":"plain"}},{"functionResponse":{"id":3}},{"functionResponse":null}]}]})",
       "{\"type\":\"tool_result\",\"toolCallId\":\"x\",\"content\":[{\"type\":\"text\",\"text\":\"{"
       "\\\"ok\\\":true}\"}]}\n"
       "{\"type\":\"tool_result\",\"toolCallId\":\"i\",\"content\":[{\"type\":\"text\",\"text\":"
       "\"plain\"}]}\n"
       "{\"type\":\"tool_result\",\"toolCallId\":\"\",\"content\":[{\"type\":\"text\",\"text\":"
       "\"null\"}]}\n"
       "{\"type\":\"tool_result\",\"toolCallId\":\"\",\"content\":[{\"type\":\"text\",\"text\":"
       "\"null\"}]}\n"},
      // A part with both is a result; a null call is a call with nothing known.
      {R"({"contents":{"role":"MODEL","parts":{"functionResponse":{"id":"r"},"functionCall":{"name":"c"}}}})",
       "{\"type\":\"tool_result\",\"toolCallId\":\"r\",\"content\":[{\"type\":\"text\",\"text\":"
       "\"null\"}]}\n"},
      {R"({"contents":[{"parts":[{"functionCall":null,"function_call":{"name":"hidden"}}]},
          {"parts":[{"functionCall":{"id":"","name":"n","args":null},"thoughtSignature":""}]}]})",
       "{\"type\":\"tool_call\",\"id\":\"\",\"name\":\"\",\"arguments\":{}}\n"
       "{\"type\":\"tool_call\",\"id\":\"\",\"name\":\"n\",\"arguments\":null}\n"},
      // Contents without parts, or with parts of another shape, say nothing.
      {R"({"contents":[{"role":"model"},{"role":"user","parts":"text"},{"role":"user","parts":[]},"x"]})",
       ""},
      {R"({"contents":"hello"})", ""},
      {R"({"contents":[{"role":"system","parts":[{"text":"a"},{"inline_data":{"mime_type":"image/png","data":"AA"}}]}]})",
       "user "
       "[{\"type\":\"text\",\"text\":\"a\"},{\"type\":\"image\",\"mediaType\":\"image/"
       "png\",\"data\":\"AA\"}]\n"},
      {R"([])", "error: invalid request: Gemini request must be a JSON object"},
  };
  for (const auto& c : cases) EXPECT_EQ(decoded_items(c.body), c.items) << c.body;
}

// A member that is present but unusable counts as unset and does not fall back to its other
// spelling: a null generationConfig hides generation_config, and "topP":"x" hides the top_p of
// 0.5. The value 2.0 is no integer for maxOutputTokens, while a temperature of -1 passes, as no
// range is checked.
TEST(GeminiDecodeRequestTest, ModelStreamAndSettings) {
  struct Case {
    std::string_view body;
    // Optional, to tell a model that is set but empty ("models/") from one that is not set (the
    // number 7).
    std::optional<std::string> model;
    bool stream;
    request::GenerationSettings settings;
  } cases[] = {
      {R"({"__qb_model":"models/gemini-2.5-flash","contents":[]})", "gemini-2.5-flash", false, {}},
      {R"({"__qb_model":"models/","__qb_stream":true})", "", true, {}},
      {R"({"__qb_model":"gemini","__qb_stream":"true"})", "gemini", false, {}},
      {R"({"__qb_model":7})", std::nullopt, false, {}},
      {R"({"generationConfig":null,"generation_config":{"temperature":1}})",
       std::nullopt,
       false,
       {}},
      {R"({"generation_config":{"temperature":1,"topP":"x","top_p":0.5,"maxOutputTokens":2.0}})",
       std::nullopt,
       false,
       {1.0, {}, {}}},
      {R"({"generationConfig":{"temperature":-1,"top_p":0.5,"max_output_tokens":64}})",
       std::nullopt,
       false,
       {-1.0, 0.5, 64}},
      {R"({"generationConfig":{"maxOutputTokens":-3}})", std::nullopt, false, {}},
  };
  for (const auto& c : cases) {
    auto req = request::decode_request(j(c.body));
    // Stops the test here, because the checks below dereference the result.
    ASSERT_TRUE(req) << c.body;
    EXPECT_EQ(req->model, c.model) << c.body;
    EXPECT_EQ(req->stream, c.stream) << c.body;
    // The three fields are put back into the settings struct, so one comparison covers them all,
    // unset ones included.
    EXPECT_EQ((request::GenerationSettings{req->temperature, req->top_p, req->max_output_tokens}),
              c.settings)
        << c.body;
    EXPECT_EQ(req->source_api_type, ApiType::Gemini);
    // The raw body must equal the input, internal members and "models/" prefix included.
    EXPECT_EQ(req->raw_body, j(c.body));
  }
}

// The walk over the tools has to pass five entries: the first gives two tools named "a" around a
// declaration whose name is a number, the next three give none, and the last gives "b" through the
// other spelling.
TEST(GeminiDecodeRequestTest, SystemToolsAndChoice) {
  auto req = request::decode_request(j(R"({
    "systemInstruction":{"role":"system","parts":{"text":"rules"}},
    "tools":[{"functionDeclarations":[{"name":"a","description":"A","parameters":{"properties":{"x":{"type":"STRING"}}}},
                                      {"name":5},{"name":"a"}]},
             {"googleSearch":{}},
             {"functionDeclarations":{"name":"single"}},
             {"functionDeclarations":null,"function_declarations":[{"name":"hidden"}]},
             {"function_declarations":[{"name":"b"}]}],
    "toolConfig":{"functionCallingConfig":{"mode":"ANY","allowedFunctionNames":["b","a"]}}})"));
  ASSERT_TRUE(req);
  ASSERT_EQ(req->system.size(), 1u);
  // The instruction's parts are a single object here, read as one part.
  EXPECT_EQ(req->system[0], ContentBlock{TextBlock{"rules"}});
  std::string names;
  for (const auto& tool : req->tools) names += tool.name + ";";
  // Duplicate names are kept, in the order of the body. Neither "single", which is not in an
  // array, nor "hidden", behind a null, may appear.
  EXPECT_EQ(names, "a;a;b;");
  // The type name "STRING" is lowered, and the missing object type is added after the properties.
  EXPECT_EQ(compact(*req->tools[0].parameters),
            R"({"properties":{"x":{"type":"string"}},"type":"object"})");
  // A declaration without parameters leaves the schema unset; none is made up while decoding.
  EXPECT_FALSE(req->tools[1].parameters);
  // Of the two allowed names, the first one becomes the choice.
  EXPECT_EQ(req->tool_choice, ToolChoice::function("b"));

  // An instruction that is a plain string has no parts and so gives no system block, and the
  // lower-case mode "auto" gives no tool choice.
  auto plain = request::decode_request(j(
      R"({"system_instruction":"rules","tool_config":{"function_calling_config":{"mode":"auto"}}})"));
  ASSERT_TRUE(plain);
  EXPECT_TRUE(plain->system.empty());
  EXPECT_FALSE(plain->tool_choice);
}

}  // namespace
}  // namespace qb::api_bridge::gemini_generate_content
