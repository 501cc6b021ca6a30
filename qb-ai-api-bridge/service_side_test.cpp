/*
 * Checks how registered tools and input resolvers act on a bridged request and on a model's
 * answer, using two fakes in place of real capabilities. The fakes are held by shared pointer: a
 * test registers one, runs an operation of the registration, then reads from the same object which
 * inputs or calls reached it and in what order. The cases go from registration rules through
 * finding and replacing attachments to offering tools and running their calls. Failure cases also
 * check what is left behind: replaced attachments stay replaced, while a round of tool calls is
 * lost as a whole.
 */
#include "qb-ai-api-bridge/service_side.h"

#include <gtest/gtest.h>

#include <deque>

namespace qb::api_bridge {
namespace {

using collect::BridgeResponse;
using json::Json;
using neutral::BridgeMessage;
using neutral::BridgeRequest;
using neutral::BridgeStreamEvent;
using neutral::BridgeTool;
using neutral::ContentBlock;
using neutral::ContentBlockStart;
using neutral::ContentBlockStop;
using neutral::Done;
using neutral::FileBlock;
using neutral::Finish;
using neutral::FinishReason;
using neutral::ImageBlock;
using neutral::MessageItem;
using neutral::RawItem;
using neutral::ReasoningItem;
using neutral::ResponseStart;
using neutral::Role;
using neutral::ServiceSideError;
using neutral::TextBlock;
using neutral::TextDelta;
using neutral::ToolCallBlock;
using neutral::ToolCallDelta;
using neutral::ToolCallItem;
using neutral::ToolResultBlock;
using neutral::ToolResultItem;

// A resolver that answers from a script and records what it was given.
class ScriptedResolver : public ServiceSideHandler {
 public:
  // The answers are used from front to back, one per call, and may mix texts with errors. Without
  // a script the resolver still works and gives a fixed text.
  ScriptedResolver(std::string name, InputKind kind,
                   std::deque<std::expected<std::string, ServiceSideError>> answers = {})
      : name_(std::move(name)), kind_(kind), answers_(std::move(answers)) {}
  std::string name() const override { return name_; }
  InputKind input_kind() const override { return kind_; }
  std::expected<std::string, ServiceSideError> call(ServiceSideInput input) override {
    // Recorded before the answer is chosen, so a call that is scripted to fail still counts in
    // `inputs`.
    inputs.push_back(std::move(input));
    // A call beyond the end of the script succeeds instead of failing, so a test that must prove a
    // call was not made has to check the size of `inputs`.
    if (answers_.empty()) return "described";
    auto answer = std::move(answers_.front());
    answers_.pop_front();
    return answer;
  }
  std::vector<ServiceSideInput> inputs;

 private:
  std::string name_;
  InputKind kind_;
  std::deque<std::expected<std::string, ServiceSideError>> answers_;
};

// Returns its arguments as compact JSON text, so a result shows which arguments the tool was run
// with. It can fail in two ways: `fail` makes every call return a ServiceSideError, while the call
// id "bad" gives a normal output that is marked as an error.
class EchoTool : public ServiceSideTool {
 public:
  explicit EchoTool(std::string name, bool fail = false) : name_(std::move(name)), fail_(fail) {}
  // The name is passed on untrimmed, which lets a test tell the key in the registration from the
  // definition that is kept.
  BridgeTool definition() const override { return {name_, "echoes", Json::object(), {}, {}}; }
  std::expected<HostToolOutput, ServiceSideError> call(HostToolCall call) override {
    // Recorded ahead of the failure check, so the number of calls includes the one that broke.
    calls.push_back(call);
    if (fail_) return std::unexpected(ServiceSideError::failed(name_, "broken"));
    // The output is still a value of the expected when the id is "bad": only its `is_error` is
    // set, so the round carries on.
    return HostToolOutput{{TextBlock{json::to_compact(call.arguments)}}, call.id == "bad"};
  }
  std::vector<HostToolCall> calls;

 private:
  std::string name_;
  bool fail_;
};

MessageItem user(std::vector<ContentBlock> content) {
  return MessageItem{Role::User, std::move(content), std::nullopt, {}};
}

// Images made here differ only in their url; the media type and the "detail" extension are there
// to show that both reach the resolver.
ImageBlock image(std::string url) {
  return ImageBlock{"image/png", std::move(url), std::nullopt, {{"detail", "high"}}};
}

TEST(ServiceSideRegistrationTest, RegistrationRules) {
  ServiceSideRegistration registration;
  // The spaces around the name are dropped for the key, but the stored definition keeps them as
  // the tool gave them.
  ASSERT_TRUE(
      registration.register_tool(std::make_shared<EchoTool>("  quillbay_inspect_attachment ")));
  ASSERT_TRUE(registration.tools().contains("quillbay_inspect_attachment"));
  EXPECT_EQ(registration.tools().at("quillbay_inspect_attachment").definition.name,
            "  quillbay_inspect_attachment ");
  auto again =
      registration.register_tool(std::make_shared<EchoTool>("quillbay_inspect_attachment"));
  // Stops the test if the registration succeeded, because error() may only be read from an
  // expected that holds no value.
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind(), ServiceSideError::Kind::InvalidRegistration);
  EXPECT_EQ(again.error().message(),
            "invalid service-side capability registration: host tool "
            "'quillbay_inspect_attachment' is already registered");
  // The name is not empty as given, but trimming " \t" leaves nothing.
  EXPECT_EQ(registration.register_tool(std::make_shared<EchoTool>(" \t")).error().message(),
            "invalid service-side capability registration: host tool name cannot be empty");

  ASSERT_TRUE(registration.register_input_resolver(
      std::make_shared<ScriptedResolver>("quillbay_image_description", InputKind::Image)));
  EXPECT_EQ(
      registration
          .register_input_resolver(std::make_shared<ScriptedResolver>("other", InputKind::Image))
          .error()
          .message(),
      "invalid service-side capability registration: input kind Image is already owned by "
      "resolver 'quillbay_image_description'");
  EXPECT_EQ(
      registration.register_input_resolver(std::make_shared<ScriptedResolver>(" ", InputKind::File))
          .error()
          .message(),
      "invalid service-side capability registration: input resolver id cannot be empty");
  // The refused blank id just before this left the File kind free, so a valid resolver can still
  // take it.
  EXPECT_TRUE(registration.register_input_resolver(
      std::make_shared<ScriptedResolver>("files", InputKind::File)));
  // Refused registrations leave no trace: three tools were tried and one is held, four resolvers
  // were tried and two are held.
  EXPECT_EQ(registration.tools().size(), 1u);
  EXPECT_EQ(registration.resolvers().size(), 2u);
}

TEST(ServiceSideInputTest, AttachmentsFoundWhereTheyCount) {
  // The image lies two tool results deep, so looking only at the direct content of "c" would miss
  // it.
  ToolResultBlock nested{"c", {ToolResultBlock{"d", {image("deep")}, {}, false}}, {}, false};
  struct Case {
    std::string_view what;
    BridgeRequest request;
    bool image, file;
  } cases[] = {
      {"empty", {}, false, false},
      {"system",
       [] {
         BridgeRequest r;
         r.system = {FileBlock{}};
         return r;
       }(),
       false, true},
      {"nested tool result of a tool result message",
       [&] {
         BridgeRequest r;
         r.messages = {ToolResultItem{"t", {nested}, {}, false}};
         return r;
       }(),
       true, false},
      {"tool result block of a message",
       [&] {
         BridgeRequest r;
         r.messages = {user({TextBlock{"x"}, nested})};
         return r;
       }(),
       true, false},
      {"not looked into",
       [] {
         BridgeRequest r;
         // The raw item's JSON is the text "image", which must not be taken for an attachment.
         r.messages = {ToolCallItem{"c", "f", Json(), {}}, ReasoningItem{}, RawItem{Json("image")}};
         return r;
       }(),
       false, false},
  };
  for (const auto& c : cases) {
    // Both kinds are asked of every case, so an image that also counted as a file would be
    // noticed.
    EXPECT_EQ(service_side::request_has_input(c.request, InputKind::Image), c.image) << c.what;
    EXPECT_EQ(service_side::request_has_input(c.request, InputKind::File), c.file) << c.what;
  }
}

TEST(ServiceSideInputTest, ResolversReplaceAttachmentsInPlace) {
  // The script follows the order of the visit: the system image, images "1" and "2" of the
  // message, then image "3" inside the nested tool result.
  auto resolver =
      std::make_shared<ScriptedResolver>("quillbay_image_description", InputKind::Image,
                                         std::deque<std::expected<std::string, ServiceSideError>>{
                                             " a cat ", "a dog", "a bird", "nested"});
  ServiceSideRegistration registration;
  ASSERT_TRUE(registration.register_input_resolver(resolver));

  BridgeRequest request;
  request.system = {image("s")};
  request.messages = {
      user({TextBlock{"a"}, image("1"), TextBlock{"b"}, image("2"), FileBlock{}}),
      ToolCallItem{"c", "f", Json{{"image", "never"}}, {}},
      ToolResultItem{
          "t", {ToolResultBlock{"u", {image("3")}, {}, false}, TextBlock{"outer"}}, {}, false},
  };
  auto counts = registration.resolve_inputs(request);
  ASSERT_TRUE(counts);
  // Four images and no files: with no resolver for File, the file block is neither replaced nor
  // counted.
  EXPECT_EQ(*counts, (InputResolutionCounts{4, 0}));
  ASSERT_EQ(resolver->inputs.size(), 4u);
  // The context comes from the image's own list, and the system list holds no text block.
  EXPECT_EQ(resolver->inputs[0].context, "");
  EXPECT_EQ(resolver->inputs[0].url, "s");
  // The whole input is compared, so the url must not land in `data`, and the extensions must
  // arrive unchanged.
  EXPECT_EQ(resolver->inputs[1], (ServiceSideInput{"a\nb",
                                                   "image/png",
                                                   std::nullopt,
                                                   "1",
                                                   std::nullopt,
                                                   {{"detail", "high"}},
                                                   InputKind::Image}));
  EXPECT_EQ(resolver->inputs[2].context, "a\nb");  // computed before the first replacement
  EXPECT_EQ(resolver->inputs[3].context, "");      // the nested list's own texts
  // The spaces around " a cat " survive: the resolver's text goes in untrimmed.
  EXPECT_EQ(request.system, (std::vector<ContentBlock>{TextBlock{" a cat "}}));
  EXPECT_EQ(std::get<MessageItem>(request.messages[0]).content,
            (std::vector<ContentBlock>{TextBlock{"a"}, TextBlock{"a dog"}, TextBlock{"b"},
                                       TextBlock{"a bird"}, FileBlock{}}));
  EXPECT_EQ(std::get<ToolResultItem>(request.messages[2]).content[0],
            (ContentBlock{ToolResultBlock{"u", {TextBlock{"nested"}}, {}, false}}));
  EXPECT_TRUE(service_side::request_has_input(request, InputKind::File));
  EXPECT_FALSE(service_side::request_has_input(request, InputKind::Image));
}

TEST(ServiceSideInputTest, FirstFailureStopsAndKeepsEarlierReplacements) {
  struct Case {
    // The answer to the second file. The first case is not an empty string but only white space,
    // and it is refused with the same message as an empty text would suggest.
    std::expected<std::string, ServiceSideError> second;
    std::string message;
  } cases[] = {
      {" \n ",
       "service-side capability 'describer' failed: input resolver returned empty replacement "
       "text"},
      {std::unexpected(ServiceSideError::rejected_input("describer", "too large")),
       "service-side capability 'describer' rejected input: too large"},
  };
  for (auto& c : cases) {
    auto resolver = std::make_shared<ScriptedResolver>(
        "describer", InputKind::File,
        std::deque<std::expected<std::string, ServiceSideError>>{"first", c.second});
    ServiceSideRegistration registration;
    ASSERT_TRUE(registration.register_input_resolver(resolver));
    BridgeRequest request;
    FileBlock file{"text/plain", "a.txt", std::nullopt, "ZGF0YQ==", {}};
    // Three files but only two scripted answers: the first message succeeds, the second fails at
    // its first file, and its other file must not be tried.
    request.messages = {user({file}), user({file, file})};
    auto result = registration.resolve_inputs(request);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), c.message);
    // A third call would have been answered "described", so this size is what shows that the work
    // stopped.
    EXPECT_EQ(resolver->inputs.size(), 2u);
    EXPECT_EQ(resolver->inputs[0].filename, "a.txt");
    EXPECT_EQ(std::get<MessageItem>(request.messages[0]).content[0],
              ContentBlock{TextBlock{"first"}});
    // The file whose resolver failed is kept as it was, and so is the one after it.
    EXPECT_EQ(std::get<MessageItem>(request.messages[1]).content,
              (std::vector<ContentBlock>{file, file}));
  }
}

TEST(ServiceSideToolsTest, InjectAddsMissingDefinitionsOnce) {
  ServiceSideRegistration registration;
  ASSERT_TRUE(registration.register_tool(std::make_shared<EchoTool>("zeta")));
  ASSERT_TRUE(registration.register_tool(std::make_shared<EchoTool>("alpha")));
  BridgeRequest request;
  // The request already has a tool named like a registered one, with a different description.
  request.tools = {BridgeTool{"zeta", "client's own", std::nullopt, {}, {}}};
  // Only "alpha" is missing, so one is added; the second run finds both names and adds nothing, so
  // repeating the call does no harm.
  EXPECT_EQ(registration.inject_tools(request), 1u);
  EXPECT_EQ(registration.inject_tools(request), 0u);
  ASSERT_EQ(request.tools.size(), 2u);
  // On a name clash the request's own definition wins and keeps its place; the added one goes to
  // the end.
  EXPECT_EQ(request.tools[0].description, "client's own");
  EXPECT_EQ(request.tools[1], (BridgeTool{"alpha", "echoes", Json::object(), {}, {}}));
}

TEST(ServiceSideToolsTest, RunsRegisteredCallsOncePerId) {
  auto echo = std::make_shared<EchoTool>("echo");
  ServiceSideRegistration registration;
  ASSERT_TRUE(registration.register_tool(echo));
  BridgeResponse response;
  // The id "c1" comes twice with different arguments, "c2" sits in a tool result block inside a
  // message and names no registered tool, and "bad" sits in a tool result item.
  response.output = {
      ToolCallItem{"c1", "echo", Json{{"n", 1}}, {}},
      MessageItem{Role::Assistant,
                  {TextBlock{"t"}, ToolCallBlock{"c1", "echo", Json{{"n", 9}}, {}},
                   ToolResultBlock{"r", {ToolCallBlock{"c2", "other", Json(), {}}}, {}, false}},
                  std::nullopt,
                  {}},
      ReasoningItem{},
      ToolResultItem{"r2", {ToolCallBlock{"bad", "echo", Json::array(), {}}}, {}, false},
  };
  // For "c1" the first appearance counts, so n is 1 and not 9.
  EXPECT_EQ(service_side::collect_tool_calls(response),
            (std::vector<HostToolCall>{{"c1", "echo", Json{{"n", 1}}},
                                       {"c2", "other", Json()},
                                       {"bad", "echo", Json::array()}}));
  auto round = registration.run_tool_calls(response);
  ASSERT_TRUE(round);
  EXPECT_EQ(round->unhandled, (std::vector<HostToolCall>{{"c2", "other", Json()}}));
  ASSERT_EQ(round->items.size(), 2u);
  // The echoed text shows that "c1" ran with its first arguments; the result carries the id of the
  // call it answers.
  EXPECT_EQ(round->items[0],
            (BridgeMessage{ToolResultItem{"c1", {TextBlock{R"({"n":1})"}}, {}, false}}));
  // An output marked as an error becomes a result with the same mark instead of ending the round.
  EXPECT_EQ(round->items[1], (BridgeMessage{ToolResultItem{"bad", {TextBlock{"[]"}}, {}, true}}));

  BridgeRequest request;
  request.messages = {user({TextBlock{"q"}})};
  // apply() can only be called on an rvalue, hence the move; the round is not read after this.
  std::move(*round).apply(request);
  // One message from before and two results: the unhandled "c2" adds nothing.
  ASSERT_EQ(request.messages.size(), 3u);
  EXPECT_TRUE(std::holds_alternative<ToolResultItem>(request.messages[2]));
}

// The arguments arrive in two pieces, neither of them valid JSON alone, and the second delta has
// no name, only the id. The folded answer must therefore join them to {"path":"a.png"} before the
// tool sees them.
TEST(ServiceSideToolsTest, CallsOfAFoldedAnswer) {
  std::vector<BridgeStreamEvent> events{
      ResponseStart{"r1", "m", {}},
      ContentBlockStart{0, TextBlock{}},
      TextDelta{0, "checking"},
      ContentBlockStop{0, std::nullopt},
      ContentBlockStart{1, ToolCallBlock{"call_1", "echo", Json(), {}}},
      ToolCallDelta{"echo", "call_1", R"({"path":)"},
      ToolCallDelta{std::nullopt, "call_1", R"("a.png"})"},
      ContentBlockStop{1, std::nullopt},
      Finish{FinishReason::ToolCall, std::nullopt, {}},
      Done{}};
  auto echo = std::make_shared<EchoTool>("echo");
  ServiceSideRegistration registration;
  ASSERT_TRUE(registration.register_tool(echo));
  auto round = registration.run_tool_calls(collect::collect_response(events));
  ASSERT_TRUE(round);
  ASSERT_EQ(echo->calls.size(), 1u);
  EXPECT_EQ(echo->calls[0].id, "call_1");
  EXPECT_EQ(echo->calls[0].arguments, (Json{{"path", "a.png"}}));
  // The text block "checking" yields no call, so there is a single result.
  EXPECT_EQ(round->items.size(), 1u);
}

TEST(ServiceSideToolsTest, ToolErrorDiscardsTheRound) {
  auto broken = std::make_shared<EchoTool>("broken", true);
  ServiceSideRegistration registration;
  ASSERT_TRUE(registration.register_tool(broken));
  BridgeResponse response;
  // The first call names no registered tool and does not stop the round, the second fails, and the
  // third must not run.
  response.output = {ToolCallItem{"a", "other", Json(), {}},
                     ToolCallItem{"b", "broken", Json(), {}},
                     ToolCallItem{"c", "broken", Json(), {}}};
  auto round = registration.run_tool_calls(response);
  ASSERT_FALSE(round);
  // The tool's error comes through unchanged: the first "broken" is the tool's name, the second
  // its failure text.
  EXPECT_EQ(round.error().message(), "service-side capability 'broken' failed: broken");
  // One recorded call shows that "b" ran and "c" was never reached.
  EXPECT_EQ(broken->calls.size(), 1u);
}

}  // namespace
}  // namespace qb::api_bridge
