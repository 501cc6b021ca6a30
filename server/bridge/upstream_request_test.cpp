/*
 * Checks how a profile and a request body become an upstream call. The target_api_config tests
 * store profiles and load them back by id, so they cover the catalog lookup as well; the URL,
 * model, header and provider rule tests work on values built in memory. Several are tables of
 * input and expected result run through one loop, with the input or case name printed on a
 * failure. A new case belongs in the table of the function that decides it: a model form in
 * RouteModel, a URL form in EndpointUrl.
 */
#include "server/bridge/upstream_request.h"

#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

#include "core/config/settings_test_support.h"
#include "core/json/parse.h"
#include "core/profiles/profile_test_support.h"

namespace qb::server::bridge::upstream {
namespace {

using Compat = api_bridge::providers::ProviderCompat;

// Sets just the enabled flag of each kind; base URL, endpoint id and the v1 choice stay unset, so
// the catalog's values apply unless a test fills them in.
profiles::ProfileDef profile_of(std::string id, std::string provider,
                                std::vector<std::string> kinds) {
  profiles::ProfileDef p;
  p.id = std::move(id);
  p.label = p.id;
  p.provider = std::move(provider);
  for (auto& kind : kinds) p.api_configs[kind].enabled = true;
  return p;
}

class TargetApiConfigTest : public config::testing::TempDataDirTest {};

TEST_F(TargetApiConfigTest, RefusalsInTheirOrderWithTheirStatus) {
  // Both kinds are enabled but one alone gets a base URL, so this profile serves three checks: the
  // refusal of a kind it lacks, the refusal for an empty base URL, and the success at the end.
  auto custom = profile_of("custom1", "custom", {"anthropic", "openai-chat"});
  custom.api_configs["anthropic"].base_url = "https://a.test/";
  profiles::testing::store_profile(custom);
  profiles::testing::store_profile(profile_of("ghost", "no-such-provider", {"anthropic"}));
  auto odd = profile_of("odd", "gemini", {"gemini"});
  odd.api_configs["gemini"].endpoint_id = "nope";
  profiles::testing::store_profile(odd);

  struct Case {
    std::string profile;
    std::string kind;
    BridgeHttpError error;
  };
  // The rows follow the order of the checks. "missing" appears twice to pin it: with an unknown
  // kind the answer is 400, and the 404 comes once the kind is valid.
  const std::vector<Case> cases = {
      {"missing", "openai", {400, "unsupported bridge target api kind 'openai'"}},
      {"missing", "anthropic", {404, "profile 'missing' not found"}},
      {"custom1", "gemini", {400, "profile 'custom1' does not expose api kind 'gemini'"}},
      {"ghost", "anthropic", {400, "unknown provider 'no-such-provider'"}},
      {"odd",
       "gemini",
       {400, "provider 'gemini' does not expose api kind 'gemini' endpoint_id 'nope'"}},
      // The custom provider's endpoints have no default base URL.
      {"custom1",
       "openai-chat",
       {400, "profile 'custom1' has no base URL for api kind 'openai-chat'"}},
  };
  for (const auto& c : cases) {
    const auto result = target_api_config(c.profile, c.kind);
    ASSERT_FALSE(result.has_value()) << c.profile << " " << c.kind;
    EXPECT_EQ(result.error(), c.error);
  }
  const auto ok = target_api_config("custom1", "anthropic");
  ASSERT_TRUE(ok.has_value()) << ok.error().message;
  EXPECT_EQ(ok->base_url, "https://a.test");
  EXPECT_EQ(ok->upstream_kind, ApiType::Anthropic);
  EXPECT_FALSE(ok->google_code_assist);
  EXPECT_EQ(ok->profile.id, "custom1");
}

TEST_F(TargetApiConfigTest, CatalogEndpointsGiveCodeAssistHeadersAndTheV1Choice) {
  // No base URL is set on either profile, so the ones checked below come from the catalog endpoint
  // that endpoint_id selects.
  auto google = profile_of("g", "gemini", {"gemini"});
  google.api_configs["gemini"].endpoint_id = "google-accounts";
  profiles::testing::store_profile(google);
  auto kimi = profile_of("k", "moonshot", {"anthropic"});
  kimi.api_configs["anthropic"].endpoint_id = "kimi-coding";
  kimi.api_configs["anthropic"].append_v1_path = false;
  profiles::testing::store_profile(kimi);

  const auto assist = target_api_config("g", "gemini");
  ASSERT_TRUE(assist.has_value()) << assist.error().message;
  EXPECT_TRUE(assist->google_code_assist);
  EXPECT_EQ(assist->upstream_kind, ApiType::Gemini);
  EXPECT_EQ(assist->base_url, "https://cloudcode-pa.googleapis.com");

  const auto coding = target_api_config("k", "anthropic");
  ASSERT_TRUE(coding.has_value()) << coding.error().message;
  EXPECT_EQ(coding->base_url, "https://api.kimi.com/coding");
  EXPECT_FALSE(coding->append_v1_path);  // the profile's own choice over the catalog's
  EXPECT_EQ(coding->headers.at("User-Agent"), "claude-code/0.1.0");
}

// Skips the profile and the catalog. The base goes in as written, so a trailing slash tests the
// trimming in endpoint_path itself.
TargetApiConfig config_of(ApiType kind, std::string base, bool append_v1 = true,
                          bool code_assist = false) {
  TargetApiConfig c;
  c.base_url = std::move(base);
  c.upstream_kind = kind;
  c.append_v1_path = append_v1;
  c.google_code_assist = code_assist;
  return c;
}

TEST(EndpointUrl, VersionSegmentsPathsAndGeminiModels) {
  struct Case {
    TargetApiConfig config;
    std::string body;
    std::string url;  // empty: refused
  };
  // The base's last segment steers the result. For the OpenAI and Anthropic kinds v1 and v2beta
  // both count as versions and no /v1 is added, but /api is none and gets one. Gemini knows just
  // v1, v1beta and v1alpha, so v2beta is followed by /v1beta. The Code Assist row with the body {}
  // succeeds because that URL holds no model.
  const std::vector<Case> cases = {
      {config_of(ApiType::OpenAiChat, "https://h.test/v1/"), "{}",
       "https://h.test/v1/chat/completions"},
      {config_of(ApiType::OpenAiChat, "https://h.test"), "{}",
       "https://h.test/v1/chat/completions"},
      {config_of(ApiType::OpenAiChat, "https://h.test", false), "{}",
       "https://h.test/chat/completions"},
      {config_of(ApiType::Anthropic, "https://h.test/v2beta"), "{}",
       "https://h.test/v2beta/messages"},
      {config_of(ApiType::OpenAiResponses, "https://h.test/api"), "{}",
       "https://h.test/api/v1/responses"},
      {config_of(ApiType::Gemini, "https://g.test"),
       R"({"__qb_model":"models/gemini-2.5-pro","__qb_stream":true})",
       "https://g.test/v1beta/models/gemini-2.5-pro:streamGenerateContent?alt=sse"},
      {config_of(ApiType::Gemini, "https://g.test/v2beta"), R"({"model":"m"})",
       "https://g.test/v2beta/v1beta/models/m:generateContent"},
      {config_of(ApiType::Gemini, "https://g.test/v1/", false), R"({"model":"m","stream":true})",
       "https://g.test/v1/models/m:streamGenerateContent?alt=sse"},
      // A text "true" is no stream flag, and "stream" is not consulted then.
      {config_of(ApiType::Gemini, "https://g.test/v1alpha"),
       R"({"__qb_model":"m","__qb_stream":"true","stream":true})",
       "https://g.test/v1alpha/models/m:generateContent"},
      {config_of(ApiType::Gemini, "https://g.test"), R"({"__qb_model":"models/a:b"})", ""},
      {config_of(ApiType::Gemini, "https://g.test"), R"({"__qb_model":"a/b"})", ""},
      {config_of(ApiType::Gemini, "https://g.test"), R"({"contents":[]})", ""},
      {config_of(ApiType::Gemini, "https://cloudcode.test/", false, true),
       R"({"__qb_model":"m","__qb_stream":true})",
       "https://cloudcode.test/v1internal:streamGenerateContent?alt=sse"},
      {config_of(ApiType::Gemini, "https://cloudcode.test", false, true), "{}",
       "https://cloudcode.test/v1internal:generateContent"},
  };
  for (const auto& c : cases) {
    const auto url = endpoint_path(c.config, *json::parse(c.body));
    // An empty url marks a refusal; these rows all lack a usable model, and the loop moves on
    // because there is no URL to compare.
    if (c.url.empty()) {
      ASSERT_FALSE(url.has_value()) << c.body;
      EXPECT_EQ(url.error(), kMissingRouteModel);
      continue;
    }
    ASSERT_TRUE(url.has_value()) << c.body << ": " << url.error();
    EXPECT_EQ(*url, c.url);
  }
}

TEST(RouteModel, ModelKeysAndTheirForm) {
  // A present "__qb_model" hides "model" even when unusable, so the number 7 gives no model
  // instead of "other". "Models/a" keeps its prefix, as the match is case-sensitive, and is
  // refused for the slash.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {R"({"model":" gpt-x "})", "gpt-x"},
      {R"({"__qb_model":"models/gemini","model":"other"})", "gemini"},
      {R"({"__qb_model":7,"model":"other"})", std::nullopt},
      {R"({"__qb_model":"models/"})", ""},
      {R"({"model":"   "})", std::nullopt},
      {R"({"model":"a?b"})", std::nullopt},
      {R"({"model":"a#b"})", std::nullopt},
      {R"({"model":"Models/a"})", std::nullopt},
      {R"({})", std::nullopt},
      {R"([])", std::nullopt},
  };
  for (const auto& [body, model] : cases) EXPECT_EQ(route_model(*json::parse(body)), model) << body;
}

TEST(ResolveCall, StreamFlagAndModelByUpstreamKind) {
  // The two flags disagree on purpose, so the result tells which one was read.
  const auto chat =
      resolve_call(config_of(ApiType::OpenAiChat, "https://h.test"),
                   *json::parse(R"({"model":"m","stream":true,"__qb_stream":false})"));
  ASSERT_TRUE(chat.has_value());
  EXPECT_TRUE(chat->stream);  // only Gemini bodies carry the route keys
  EXPECT_EQ(chat->model, std::nullopt);
  const auto gemini = resolve_call(config_of(ApiType::Gemini, "https://g.test"),
                                   *json::parse(R"({"__qb_model":"m","__qb_stream":true})"));
  ASSERT_TRUE(gemini.has_value());
  EXPECT_TRUE(gemini->stream);
  EXPECT_EQ(gemini->model, "m");
  const auto refused =
      resolve_call(config_of(ApiType::Gemini, "https://g.test"), *json::parse(R"({})"));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), (BridgeHttpError{422, std::string(kMissingRouteModel)}));
}

TEST(AuthHeaders, TheProfilesKeyGoesUpstreamAndTheClientsNever) {
  // Three credential headers hold the bridge's own token, so a forwarded one would show up as an
  // extra header in the result.
  const http::Headers client = {{"Authorization", "Bearer bridge-token"},
                                {"x-api-key", "bridge-token"},
                                {"x-goog-api-key", "bridge-token"},
                                {"anthropic-version", "2024-01-01"}};
  struct Case {
    const char* name;
    ApiType kind;
    bool auth_header;
    bool supplied;
    http::Headers client;
    std::optional<std::string> key;
    http::Headers sent;
  };
  // The key " sk-1 " goes out trimmed, and two blanks count as no key. With supplied set the
  // profile's key is left out, yet anthropic-version is still added. A present but empty version
  // is kept, while the one with a control character is replaced by the default.
  const std::vector<Case> cases = {
      {"chat",
       ApiType::OpenAiChat,
       false,
       false,
       client,
       " sk-1 ",
       {{"Authorization", "Bearer sk-1"}}},
      {"responses",
       ApiType::OpenAiResponses,
       false,
       false,
       client,
       "sk-1",
       {{"Authorization", "Bearer sk-1"}}},
      {"anthropic native",
       ApiType::Anthropic,
       false,
       false,
       client,
       "sk-1",
       {{"x-api-key", "sk-1"}, {"anthropic-version", "2024-01-01"}}},
      {"anthropic with auth_header",
       ApiType::Anthropic,
       true,
       false,
       {},
       "sk-1",
       {{"Authorization", "Bearer sk-1"}, {"anthropic-version", "2023-06-01"}}},
      {"gemini native",
       ApiType::Gemini,
       false,
       false,
       client,
       "sk-1",
       {{"x-goog-api-key", "sk-1"}}},
      {"gemini with auth_header",
       ApiType::Gemini,
       true,
       false,
       client,
       "sk-1",
       {{"Authorization", "Bearer sk-1"}}},
      {"no key: no credential", ApiType::OpenAiChat, false, false, client, std::nullopt, {}},
      {"blank key: no credential", ApiType::Gemini, false, false, client, "  ", {}},
      {"custom headers carry it",
       ApiType::Anthropic,
       false,
       true,
       client,
       "sk-1",
       {{"anthropic-version", "2024-01-01"}}},
      {"empty version kept",
       ApiType::Anthropic,
       false,
       false,
       {{"anthropic-version", ""}},
       std::nullopt,
       {{"anthropic-version", ""}}},
      {"unreadable version replaced",
       ApiType::Anthropic,
       false,
       false,
       {{"anthropic-version", "2024\x01"}},
       std::nullopt,
       {{"anthropic-version", "2023-06-01"}}},
  };
  for (const auto& c : cases) {
    http::Request request;
    request.headers = {{"Content-Type", "application/json"}};
    const auto out =
        auth_headers(std::move(request), c.kind, c.auth_header, c.supplied, c.client, c.key);
    http::Headers expected = {{"Content-Type", "application/json"}};
    expected.insert(expected.end(), c.sent.begin(), c.sent.end());
    // Checked first with ASSERT: it catches a forwarded client header and keeps the index loop
    // within bounds.
    ASSERT_EQ(out.headers.size(), expected.size()) << c.name;
    for (std::size_t i = 0; i < expected.size(); ++i) {
      EXPECT_EQ(out.headers[i].name, expected[i].name) << c.name;
      EXPECT_EQ(out.headers[i].value, expected[i].value) << c.name;
    }
  }
}

TEST(ProviderCompatForProfile, KimiCodingAndTheChatReasoningSwitch) {
  auto kimi = profile_of("k", "moonshot", {"anthropic"});
  kimi.api_configs["anthropic"].endpoint_id = "kimi-coding";
  EXPECT_TRUE(std::holds_alternative<Compat::Kimi>(
      provider_compat_for_profile(kimi, ApiType::Anthropic, "anthropic").rules));
  // The same profile under openai-chat gets no rules, so the Kimi ones hang on the target kind and
  // not on the profile as a whole.
  EXPECT_TRUE(std::holds_alternative<Compat::None>(
      provider_compat_for_profile(kimi, ApiType::OpenAiChat, "openai-chat").rules));

  auto qwen = profile_of("q", "qwen", {"anthropic", "openai-chat"});
  // The effort is written to the openai-chat config while the call is for anthropic, which shows
  // that the chat setting governs thinking for another target kind too. std::get throws if the
  // rules are not DashScope's.
  auto thinking = [&](std::optional<std::string> effort) {
    qwen.api_configs["openai-chat"].reasoning_effort = std::move(effort);
    const auto compat = provider_compat_for_profile(qwen, ApiType::Anthropic, "anthropic");
    return std::get<Compat::DashScope>(compat.rules).thinking_enabled;
  };
  // Case and surrounding blanks are ignored in the words that turn thinking off; an empty or
  // absent effort leaves it on.
  EXPECT_FALSE(thinking("Disabled"));
  EXPECT_FALSE(thinking(" off "));
  EXPECT_TRUE(thinking(""));
  EXPECT_TRUE(thinking("high"));
  EXPECT_TRUE(thinking(std::nullopt));

  auto deepseek = profile_of("d", "deepseek", {"openai-chat"});
  deepseek.provider_settings.deepseek = {true, true};
  const auto compat = provider_compat_for_profile(deepseek, ApiType::OpenAiChat, "openai-chat");
  EXPECT_EQ(std::get<Compat::DeepSeek>(compat.rules).flags,
            (api_bridge::providers::deepseek::DeepSeekFlags{true, true}));
}

TEST(ContentRiskError, OnlyTheExactMessageWithALabel) {
  // The extra code member shows that the upstream's error is carried over whole, not just its
  // message.
  const std::string risk = R"({"error":{"message":"Content Exists Risk","code":"x"}})";
  const std::optional<std::string> label = "Web search fallback failed";
  const auto replaced = content_risk_error(risk, label);
  ASSERT_TRUE(replaced);
  // Compared as text, so the order of the members is pinned too.
  EXPECT_EQ(
      json::to_compact(*replaced),
      R"({"error":{"message":"Web search fallback failed: DeepSeek rejected the request with Content Exists Risk. This usually means the prompt or injected web search result triggered DeepSeek content moderation.","type":"quillbay_bridge_upstream_content_risk","code":"upstream_content_risk","upstream_error":{"message":"Content Exists Risk","code":"x"}}})");

  // Near misses, one condition each: other case, an added character, no error object around the
  // message, an error that is a string, and a body that is not JSON.
  for (const std::string& body : {
           std::string(R"({"error":{"message":"content exists risk"}})"),
           std::string(R"({"error":{"message":"Content Exists Risk!"}})"),
           std::string(R"({"message":"Content Exists Risk"})"),
           std::string(R"({"error":"Content Exists Risk"})"),
           std::string("Content Exists Risk"),
       }) {
    EXPECT_FALSE(content_risk_error(body, label)) << body;
  }
  EXPECT_FALSE(content_risk_error(risk, std::nullopt));
}

}  // namespace
}  // namespace qb::server::bridge::upstream
