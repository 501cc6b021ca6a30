/*
 * Checks both halves of a vision call without a network: the body built for each API kind, and the
 * analysis read from a reply. The body tests build requests through body_for and look up the
 * places where each API expects its limits, prompt and image. The reply tests wrap the same model
 * texts in a chat and an Anthropic envelope, so parsing must not depend on the API kind. Provider
 * additions are found by comparing with a body for a provider that has none.
 */
#include "server/bridge/resolver/prompt.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qb::server::bridge::resolver {
namespace {

using api_bridge::neutral::ApiType;
using json::Json;

// The bytes "ABC" are "QUJD" in base64, the text the body tests look for.
const DecodedImage kImage{"ABC", "image/png"};

// The default provider has no additions, so the defaults give a plain body. ASSERT macros cannot
// be used in a function that returns a value; a failed build is therefore recorded with EXPECT and
// a null Json is returned.
Json body_for(ApiType kind, std::string_view provider = "openrouter",
              std::string_view model = "vision-1",
              std::optional<std::string_view> instruction = std::nullopt) {
  auto body = build_request_body(kind, provider, model, kImage, instruction);
  EXPECT_TRUE(body.has_value()) << (body ? "" : body.error());
  return body ? *body : Json();
}

TEST(ResolverUserText, FixedTextOrTheInstructionBetweenFixedLines) {
  EXPECT_EQ(resolver_user_text(std::nullopt),
            "Analyze the attached image and return the JSON result.");
  // The blanks and the line feed of the instruction must come through unchanged.
  EXPECT_EQ(resolver_user_text("  read the\nerror  "),
            "Analyze the attached image for this specific downstream task:\n  read the\nerror  "
            "\nReturn the JSON result.");
  // Guards the layout of the prompt, which is pieced together from literals: eleven line feeds and
  // none at the end make twelve lines.
  EXPECT_EQ(std::ranges::count(kResolverSystemPrompt, '\n'), 11);
  EXPECT_FALSE(kResolverSystemPrompt.ends_with('\n'));
}

// The same limit of 4096 has a different name in each API: max_completion_tokens, max_tokens,
// max_output_tokens and generationConfig.maxOutputTokens. The prompt moves as well, from a system
// message to `system` or `instructions`.
TEST(BuildRequestBody, LimitsAndSlotsPerApiKind) {
  const Json chat = body_for(ApiType::OpenAiChat);
  EXPECT_EQ(chat["model"], "vision-1");
  EXPECT_EQ(chat["temperature"], 0.1);
  EXPECT_EQ(chat["max_completion_tokens"], 4096);
  EXPECT_EQ(chat["messages"][0]["role"], "system");
  EXPECT_EQ(chat["messages"][0]["content"], std::string(kResolverSystemPrompt));
  const Json& parts = chat["messages"][1]["content"];
  EXPECT_EQ(parts[0], (Json{{"type", "text"}, {"text", resolver_user_text(std::nullopt)}}));
  EXPECT_EQ(parts[1]["type"], "image_url");
  EXPECT_EQ(parts[1]["image_url"]["url"], "data:image/png;base64,QUJD");

  const Json anthropic = body_for(ApiType::Anthropic);
  EXPECT_EQ(anthropic["max_tokens"], 4096);
  EXPECT_FALSE(anthropic.contains("temperature"));
  EXPECT_EQ(anthropic["system"].dump().find("image-to-text resolver") != std::string::npos, true);
  // Searching the dumped text leaves the exact nesting open. Here the base64 must stand alone as
  // the value of `data`, while the chat and Responses bodies carry it within a data URL.
  EXPECT_NE(anthropic["messages"].dump().find(R"("data":"QUJD")"), std::string::npos);

  const Json responses = body_for(ApiType::OpenAiResponses);
  EXPECT_EQ(responses["max_output_tokens"], 4096);
  EXPECT_EQ(responses["instructions"], std::string(kResolverSystemPrompt));
  EXPECT_NE(responses["input"].dump().find("data:image/png;base64,QUJD"), std::string::npos);

  const Json gemini = body_for(ApiType::Gemini);
  // The private keys for model and stream must not be left in the body that goes upstream.
  EXPECT_FALSE(gemini.contains("__qb_model"));
  EXPECT_FALSE(gemini.contains("__qb_stream"));
  EXPECT_EQ(gemini["generationConfig"]["maxOutputTokens"], 4096);
  EXPECT_NE(gemini["contents"].dump().find(R"("mimeType":"image/png")"), std::string::npos);

  // A request that does not stream is expressed by leaving the key out, not by sending false.
  for (const Json* body : {&chat, &anthropic, &responses, &gemini}) {
    EXPECT_FALSE(body->contains("stream")) << body->dump();
  }
}

TEST(BuildRequestBody, ProviderAdditions) {
  struct Case {
    ApiType kind;
    const char* provider;
    const char* model;
    std::vector<std::string> added;  // the body's last keys, in order
  };
  const Json plain_chat = body_for(ApiType::OpenAiChat);
  const std::vector<Case> cases = {
      {ApiType::OpenAiChat, "dashscope", "qwen-vl", {"response_format", "enable_thinking"}},
      {ApiType::OpenAiResponses, "dashscope", "qwen-vl", {}},
      {ApiType::Anthropic, "minimax", "MiniMax-M3-Vision", {"thinking"}},
      {ApiType::OpenAiChat, "minimax", "minimax-m2", {}},
      {ApiType::OpenAiChat, "Minimax", "minimax-m3", {}},  // provider ids compared exactly
      {ApiType::OpenAiChat, "openrouter", "minimax-m3", {}},
  };
  for (const auto& c : cases) {
    // Same kind and model with a neutral provider, so whatever the other body has in addition was
    // caused by the provider id.
    const Json base = body_for(c.kind, "openrouter", c.model);
    const Json body = body_for(c.kind, c.provider, c.model);
    // Must stop the test on a mismatch, because the loop below indexes `added` by the distance
    // from base.size(). For dashscope chat, a base of n members gives n + 2: position n must be
    // response_format and n + 1 enable_thinking. This works because members are iterated in
    // insertion order.
    ASSERT_EQ(body.size(), base.size() + c.added.size()) << c.provider << " " << c.model;
    std::size_t at = 0;
    for (auto it = body.begin(); it != body.end(); ++it, ++at) {
      if (at < base.size()) continue;
      EXPECT_EQ(it.key(), c.added[at - base.size()]);
    }
  }
  const Json dash = body_for(ApiType::OpenAiChat, "dashscope");
  EXPECT_EQ(dash["response_format"], (Json{{"type", "json_object"}}));
  EXPECT_EQ(dash["enable_thinking"], false);
  // A Gemini body gets the key too, since the minimax rule does not look at the API kind.
  EXPECT_EQ(body_for(ApiType::Gemini, "minimax", "minimax-m3")["thinking"],
            (Json{{"type", "disabled"}}));
}

// One text becomes a plain string, none or several become an array of text parts, so the table
// reaches both forms of chat content.
Json chat_answer(const std::vector<std::string>& texts) {
  Json content = texts.size() == 1 ? Json(texts[0]) : Json::array();
  if (texts.size() != 1) {
    for (const auto& t : texts) content.push_back({{"type", "text"}, {"text", t}});
  }
  return Json{{"id", "c1"},
              {"object", "chat.completion"},
              {"model", "vision-1"},
              {"choices", Json::array({{{"index", 0},
                                        {"message", {{"role", "assistant"}, {"content", content}}},
                                        {"finish_reason", "stop"}}})}};
}

// Puts a thinking block with an object of its own before the texts. If it were joined in, the rows
// that expect an analysis would fail in the Anthropic form.
Json anthropic_answer(const std::vector<std::string>& texts) {
  Json content = Json::array();
  content.push_back(
      {{"type", "thinking"}, {"thinking", "{\"description\":\"no\"}"}, {"signature", "s"}});
  for (const auto& t : texts) content.push_back({{"type", "text"}, {"text", t}});
  return Json{{"id", "msg_1"},
              {"type", "message"},
              {"role", "assistant"},
              {"model", "vision-1"},
              {"content", content},
              {"stop_reason", "end_turn"},
              {"usage", {{"input_tokens", 1}, {"output_tokens", 1}}}};
}

// Holds blanks to trim and blank entries to drop, so reading it has to give "A dialog" and the
// single text "OK".
const std::string kGood =
    R"({"description":" A dialog ","visibleText":[" OK ","","  "],"details":["x"],"uncertainties":[]})";

// Rows that expect an analysis share one set of expected values, so a new such row must describe
// the same dialog. The split row is cut between two members, where the joining line feed is plain
// JSON white space. A fence, a trailing sentence or a second object makes the whole reply invalid;
// no attempt is made to pick the object out.
TEST(ExtractAnalysis, OnlyOneCleanObjectCounts) {
  struct Case {
    const char* name;
    std::vector<std::string> texts;
    bool found;
  };
  const std::vector<Case> cases = {
      {"the object alone", {kGood}, true},
      {"white space around it", {"\n  " + kGood + "\n"}, true},
      {"split over two text blocks",
       {R"({"description":"A dialog",)",
        R"("visibleText":["OK"],"details":["x"],"uncertainties":[]})"},
       true},
      {"a Markdown fence", {"```json\n" + kGood + "\n```"}, false},
      {"a sentence after it", {kGood + " Hope this helps."}, false},
      {"two objects", {kGood + kGood}, false},
      {"no uncertainties", {R"({"description":"d","visibleText":[],"details":[]})"}, false},
      {"a fifth key",
       {R"({"description":"d","visibleText":[],"details":[],"uncertainties":[],"n":1})"},
       false},
      {"a blank description",
       {R"({"description":" \t","visibleText":["a"],"details":[],"uncertainties":[]})"},
       false},
      {"no text", {}, false},
  };
  for (const auto& c : cases) {
    for (const ApiType kind : {ApiType::OpenAiChat, ApiType::Anthropic}) {
      const Json answer =
          kind == ApiType::Anthropic ? anthropic_answer(c.texts) : chat_answer(c.texts);
      const auto analysis = extract_analysis(kind, answer);
      EXPECT_EQ(analysis.has_value(), c.found) << c.name << " " << answer.dump();
      if (analysis) {
        EXPECT_EQ(analysis->description, "A dialog") << c.name;
        EXPECT_EQ(analysis->visible_text, std::vector<std::string>{"OK"}) << c.name;
        EXPECT_EQ(analysis->details, std::vector<std::string>{"x"}) << c.name;
        EXPECT_TRUE(analysis->uncertainties.empty()) << c.name;
      }
    }
  }
  // A reply that is not an object, and one in the shape of another API, must give none and not
  // throw.
  EXPECT_FALSE(extract_analysis(ApiType::Anthropic, Json("not an answer")));
  EXPECT_FALSE(extract_analysis(ApiType::Gemini, anthropic_answer({kGood})));
}

}  // namespace
}  // namespace qb::server::bridge::resolver
