/*
 * Covers the envelope, the choice of project and the header rendering without a network: the
 * account check is a local coroutine that returns a prepared answer. A runtime drives the
 * asynchronous part to its end, so each result can be compared directly.
 */
#include "server/bridge/code_assist.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "core/rt/runtime.h"

namespace qb::server::bridge::code_assist {
namespace {

TEST(CodeAssistRequests, EachWrapHasAFreshVersionFourPromptId) {
  // The fixed 4 is the UUID version digit, and the [89ab] after the next hyphen holds the variant
  // bits.
  const std::regex uuid("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  auto first = wrap_request(json::Json::object(), "m", std::nullopt);
  auto second = wrap_request(json::Json::object(), "m", std::nullopt);
  ASSERT_TRUE(first && second);
  const auto& a = first->at("user_prompt_id").get_ref<const std::string&>();
  const auto& b = second->at("user_prompt_id").get_ref<const std::string&>();
  EXPECT_TRUE(std::regex_match(a, uuid)) << a;
  EXPECT_TRUE(std::regex_match(b, uuid)) << b;
  EXPECT_NE(a, b);

  EXPECT_EQ(wrap_request(json::Json::array(), "m", "p").error(),
            (Failure{422, "Gemini Code Assist request must be a JSON object"}));
}

TEST(CodeAssistRequests, ProjectFromTheProfileAndTheAccountCheck) {
  profiles::ProfileDef profile;
  // The spaces show the trimming: both the body sent and the fallback project must read
  // "configured".
  profile.credentials = {{"google_cloud_project", " configured "}, {"api_key", "k"}};
  rt::Runtime runtime;

  json::Json sent;
  struct Case {
    std::expected<json::Json, Failure> answer;
    std::expected<std::optional<std::string>, Failure> project;
  } cases[] = {
      {json::Json{{"cloudaicompanionProject", "from-check"}}, "from-check"},
      {json::Json{{"currentTier", json::Json::object()}}, "configured"},
      {std::unexpected(Failure{403, "Google Code Assist account check failed: no"}),
       std::unexpected(Failure{403, "Google Code Assist account check failed: no"})},
  };
  for (const auto& c : cases) {
    AccountCheck check =
        [&](json::Json body) -> boost::asio::awaitable<std::expected<json::Json, Failure>> {
      sent = std::move(body);
      co_return c.answer;
    };
    EXPECT_EQ(runtime.block_on(load_project(profile, check)), c.project);
    EXPECT_EQ(sent.at("cloudaicompanionProject"), "configured");
  }

  EXPECT_EQ(render_custom_headers({{"x-key", "$apiKey"}}, profile), (HeaderMap{{"x-key", "k"}}));
}

}  // namespace
}  // namespace qb::server::bridge::code_assist
