/*
 * Pins the accepted forms, the refusal texts and the exact rewritten bodies of the route value
 * helpers. Most tests run a table of inputs through one function and print the input when a case
 * fails. The catalog test instead passes in a counting callback, which shows when capabilities are
 * asked for at all. It reads the real catalog, so its expected numbers depend on the entries
 * there.
 */
#include "server/bridge/route_values.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/json/parse.h"

namespace qb::server::bridge {
namespace {

// The one refusal text for every non-empty scope that fails, whether by length or by character.
const std::string kScopeForm =
    "manual bridge scope must be 1-128 characters and contain only ASCII letters, digits, '.', "
    "'_' or '-'";

// Covers both sides of the length limit, 128 and 129 bytes, and a UTF-8 letter whose bytes fall
// outside the ASCII ranges. The empty scope has a message of its own.
TEST(ManualScope, LengthAndCharacters) {
  struct Case {
    std::string scope;
    // No value means the scope must be accepted.
    std::optional<std::string> refusal;
  };
  const std::vector<Case> cases = {
      {"work", std::nullopt},
      {"a.b_c-D9", std::nullopt},
      {std::string(128, 'x'), std::nullopt},
      {"", "manual bridge scope must not be empty"},
      {std::string(129, 'x'), kScopeForm},
      {"with space", kScopeForm},
      {"a/b", kScopeForm},
      {"caf\xc3\xa9", kScopeForm},
  };
  for (const auto& c : cases) {
    const auto result = validate_manual_scope(c.scope);
    if (!c.refusal) {
      EXPECT_TRUE(result.has_value()) << c.scope;
      continue;
    }
    ASSERT_FALSE(result.has_value()) << c.scope;
    EXPECT_EQ(result.error(), (BridgeHttpError{400, *c.refusal})) << c.scope;
  }
}

// Compares compact JSON text rather than parsed values, so the order of the keys is checked too:
// new keys go to the end, model before stream flag, and existing ones are overwritten in place.
TEST(GeminiModelAction, SplitAtTheLastColonIntoModelAndStreamFlag) {
  struct Case {
    std::string segment;
    std::string body;
    std::optional<std::string> result;  // none: refused
  };
  const std::vector<Case> cases = {
      {"gemini-2.5-pro:streamGenerateContent", "{}",
       R"({"__qb_model":"gemini-2.5-pro","__qb_stream":true})"},
      {"gemini-2.5-pro:generateContent", R"({"contents":[]})",
       R"({"contents":[],"__qb_model":"gemini-2.5-pro","__qb_stream":false})"},
      // The model keeps its own colon; the action is the part after the last one.
      {"tuned:v2:generateContent", "{}", R"({"__qb_model":"tuned:v2","__qb_stream":false})"},
      {":generateContent", "{}", R"({"__qb_model":"","__qb_stream":false})"},
      // Keys the body already has keep their place.
      {"m:generateContent", R"({"__qb_stream":true,"x":1,"__qb_model":"old"})",
       R"({"__qb_stream":false,"x":1,"__qb_model":"m"})"},
      {"m:countTokens", "{}", std::nullopt},
      {"m:GenerateContent", "{}", std::nullopt},
      {"gemini-2.5-pro", "{}", std::nullopt},
  };
  for (const auto& c : cases) {
    // Parsed anew for each case because the call changes the body in place.
    auto body = *json::parse(c.body);
    const auto result = parse_gemini_model_action(c.segment, body);
    if (!c.result) {
      ASSERT_FALSE(result.has_value()) << c.segment;
      EXPECT_EQ(result.error(),
                "Gemini route must end with {model}:generateContent or "
                "{model}:streamGenerateContent");
      // A refusal must not leave a half-written body behind.
      EXPECT_EQ(json::to_compact(body), c.body) << c.segment;
      continue;
    }
    ASSERT_TRUE(result.has_value()) << c.segment;
    EXPECT_EQ(json::to_compact(body), *c.result) << c.segment;
  }
  // A body that is no object still counts as a success: the segment is valid, and
  // insert_route_model simply has nowhere to write.
  auto array = *json::parse("[1]");
  ASSERT_TRUE(parse_gemini_model_action("m:generateContent", array).has_value());
  EXPECT_EQ(json::to_compact(array), "[1]");
}

// "claude-desktop-work" must give "work", not "desktop-work", which depends on the order of the
// agent list. "codex-desktop-" gives an empty rest, which differs from no match. A bare "claude"
// has no "-" after it, and the comparison is case-sensitive.
TEST(AgentScopePrefix, DesktopAgentsBeforeTheirShortNames) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"claude-desktop-work", "work"},
      {"claude-work", "work"},
      {"codex-desktop-", ""},
      {"pi-x-y", "x-y"},
      {"opencode-a", "a"},
      {"claude", std::nullopt},
      {"Claude-work", std::nullopt},
      {"claudex-work", std::nullopt},
      {"work", std::nullopt},
  };
  for (const auto& [scope, rest] : cases) EXPECT_EQ(strip_agent_scope_prefix(scope), rest) << scope;
}

// A missing key leaves the text around the placeholder, including the trailing space of "Bearer ".
// The placeholder is matched with its exact case, so "$apikey" stays.
TEST(HeaderValueRendering, ApiKeyPlaceholder) {
  const std::map<std::string, std::string> with_key{{"api_key", "sk-1"}};
  const std::map<std::string, std::string> without_key{{"other", "x"}};
  EXPECT_EQ(render_header_value("Bearer $apiKey", with_key), "Bearer sk-1");
  EXPECT_EQ(render_header_value("Bearer $apiKey", without_key), "Bearer ");
  EXPECT_EQ(render_header_value("$apiKey/$apiKey", with_key), "sk-1/sk-1");
  EXPECT_EQ(render_header_value("$apikey stays", with_key), "$apikey stays");
  EXPECT_EQ(render_header_value("", with_key), "");
}

TEST(CatalogModelFacts, UnknownProviderOrEndpointGivesNothingEvenWithAnOverride) {
  // Counts the callback's calls, so the test can tell "never asked" from "asked and got nothing".
  int asked = 0;
  const ModelCapabilitiesFn capabilities_of =
      [&](const profiles::ProfileDef&, std::string_view, std::string_view,
          const std::optional<profiles::ContentCapabilities>& override_capabilities) {
        ++asked;
        return override_capabilities.value_or(profiles::ContentCapabilities{});
      };
  // The entry carries a full override on purpose: it must not show up in the facts while the
  // provider or the endpoint is unknown.
  profiles::bridge_launch::BridgeModelEntry entry{
      "gemini-2.5-flash", "gemini-2.5-flash", {true, true, true}};
  profiles::ProfileDef unknown_provider;
  unknown_provider.provider = "no-such-provider";
  EXPECT_EQ(catalog_model_facts(unknown_provider, "gemini", entry, capabilities_of), ModelFacts{});

  profiles::ProfileDef no_endpoint;
  no_endpoint.provider = "gemini";
  no_endpoint.api_configs["gemini"].endpoint_id = "no-such-endpoint";
  EXPECT_EQ(catalog_model_facts(no_endpoint, "gemini", entry, capabilities_of), ModelFacts{});
  EXPECT_EQ(asked, 0);

  // No endpoint id is set here, so the lookup goes by API kind alone and still finds an endpoint.
  profiles::ProfileDef known;
  known.provider = "gemini";
  const auto facts = catalog_model_facts(known, "gemini", entry, capabilities_of);
  EXPECT_EQ(asked, 1);
  EXPECT_EQ(facts.context_window, 1048576u);
  EXPECT_EQ(facts.capabilities, (profiles::ContentCapabilities{true, true, true}));
  // The endpoint is known but the model is not, so the window stays unset while the callback is
  // still asked. With the override cleared it returns empty capabilities, hence equal to a default
  // ModelFacts.
  entry.upstream_model = "not-in-the-catalog";
  entry.capabilities = {};
  EXPECT_EQ(catalog_model_facts(known, "gemini", entry, capabilities_of), ModelFacts{});
}

}  // namespace
}  // namespace qb::server::bridge
