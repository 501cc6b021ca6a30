/*
 * Checks how a target kind and a request body turn into a URL, a model and a stream flag, and
 * which parts of the result reach the log fields. No request is sent: the functions under test
 * only compute values, so a default configuration with a base URL and a kind is enough.
 */
#include "server/bridge/upstream_call.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace qb::server::bridge::upstream {
namespace {

using api_bridge::neutral::ApiType;
using json::Json;

// The default base ends in "/" so that the expected URLs also show the slash being dropped before
// the path is joined.
TargetApiConfig config_for(ApiType kind, std::string base = "https://up.example/") {
  TargetApiConfig config;
  config.base_url = std::move(base);
  config.upstream_kind = kind;
  return config;
}

TEST(ResolveCall, StreamFlagAndUrlByTargetKind) {
  struct Case {
    ApiType kind;
    const char* body;
    bool stream;
    const char* url;
  };
  const std::vector<Case> cases = {
      // A present "__qb_stream" decides for Gemini, also when it is no boolean.
      {ApiType::Gemini, R"({"__qb_model":"g","__qb_stream":"yes","stream":true})", false,
       "https://up.example/v1beta/models/g:generateContent"},
      {ApiType::Gemini, R"({"model":"models/gemini-2.5-pro","stream":true})", true,
       "https://up.example/v1beta/models/gemini-2.5-pro:streamGenerateContent?alt=sse"},
      // Other targets read only "stream".
      {ApiType::OpenAiChat, R"({"__qb_stream":true})", false,
       "https://up.example/v1/chat/completions"},
      {ApiType::Anthropic, R"({"stream":true})", true, "https://up.example/v1/messages"},
      {ApiType::OpenAiResponses, R"({"stream":"true"})", false, "https://up.example/v1/responses"},
  };
  for (const auto& c : cases) {
    const auto call = resolve_call(config_for(c.kind), Json::parse(c.body));
    ASSERT_TRUE(call.has_value()) << c.body;
    EXPECT_EQ(call->stream, c.stream) << c.body;
    EXPECT_EQ(call->url, c.url) << c.body;
    // Only Gemini calls carry a model; the other kinds leave it unset, since their URL does not
    // need it.
    EXPECT_EQ(call->model.has_value(), c.kind == ApiType::Gemini) << c.body;
  }
}

// The four bodies stand for no model at all, a "/" inside the name, a "__qb_model" that is no
// string and blocks the fallback to "model", and a name that is empty once trimmed.
TEST(ResolveCall, GeminiWithoutUsableRouteModelIs422) {
  for (const char* body :
       {R"({})", R"({"model":"a/b"})", R"({"__qb_model":5,"model":"m"})", R"({"model":"  "})"}) {
    const auto call = resolve_call(config_for(ApiType::Gemini), Json::parse(body));
    ASSERT_FALSE(call.has_value()) << body;
    EXPECT_EQ(call.error(),
              (BridgeStatusError{422, "Gemini upstream request is missing route model metadata"}))
        << body;
  }
}

// The model, the stream flag and the scope must arrive unchanged; only the URL is shortened, at
// its first "?".
TEST(UpstreamLogContext, UpstreamLosesItsQuery) {
  UpstreamCall call{"https://up.example/v1beta/models/g:streamGenerateContent?alt=sse", "g", true};
  const auto context =
      UpstreamLogContext::make("r1", "p1", "gemini-gemini", "gemini", ApiType::Anthropic, call);
  EXPECT_EQ(context.upstream, "https://up.example/v1beta/models/g:streamGenerateContent");
  EXPECT_EQ(context.model, std::optional<std::string>("g"));
  EXPECT_TRUE(context.stream);
  EXPECT_EQ(context.route_scope, std::optional<std::string>("gemini-gemini"));
  EXPECT_EQ(context.client_protocol, ApiType::Anthropic);

  // This text does not parse as a URL, so even the part after "?" stays.
  call.url = "not a url?x=1";
  EXPECT_EQ(
      UpstreamLogContext::make("r", "p", std::nullopt, "openai-chat", ApiType::OpenAiChat, call)
          .upstream,
      "not a url?x=1");
}

}  // namespace
}  // namespace qb::server::bridge::upstream
