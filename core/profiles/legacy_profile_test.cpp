/*
 * Feeds JSON texts through one small helper to the reader of older profiles and checks three
 * outcomes: the smallest accepted forms, a profile that uses the older members, and rejections
 * with their messages. Accepted texts are compared with a default-built record or member by
 * member, which pins what absent, null and empty values become. The rejection table pins which
 * problem is reported.
 */
#include "core/profiles/legacy_profile.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace qb::profiles {
namespace {

// The texts in these tests are well-formed JSON, so an error comes from reading the record and not
// from parsing.
std::expected<MigrationProfile, json::ReadError> read(std::string_view text) {
  return MigrationProfile::from_json_value(json::Json::parse(text));
}

// auth_mode is left at its default, ApiKey, which is what "api_key" reads as. Equality covers
// every member, so a single value away from its default fails the comparison.
MigrationProfile minimal() {
  MigrationProfile p;
  p.id = "p1";
  p.label = "P";
  p.provider = "deepseek";
  return p;
}

TEST(LegacyProfileTest, MinimalFormsReadWithEveryOtherMemberAtItsDefault) {
  // An object, an array of just the four required values and an object with unknown keys must all
  // give the same record; the null nested in "notes" does no harm because that value is skipped.
  for (std::string_view text : {
           R"({"id": "p1", "label": "P", "provider": "deepseek", "auth_mode": "api_key"})",
           R"(["p1", "P", "deepseek", "api_key"])",
           R"({"id": "p1", "label": "P", "provider": "deepseek", "auth_mode": "api_key",
               "notes": {"any": [1, null]}, "version": 3})",
       }) {
    auto p = read(text);
    // The text after << is built only when the assertion fails, so error() is not called on a
    // successful read.
    ASSERT_TRUE(p) << text << ": " << p.error().message();
    EXPECT_EQ(*p, minimal()) << text;
  }
}

TEST(LegacyProfileTest, ReadsTheOlderMembers) {
  auto p = read(R"({
    "id": "p1", "label": "P", "provider": "deepseek",
    "auth_mode": {"oauth_via_cli": null},
    "api_types": ["openai-chat", "openai-chat", "made-up"],
    "credentials": {"api_key": "k"},
    "overrides": {
      "openai-chat": {"model": null, "capabilities": null, "extra": 1},
      "anthropic": {"capabilities": {}, "model": ""},
      "gemini": ["e1", "https://x"]
    },
    "provider_settings": {"deepseek": {"thinking": true}, "other": 1},
    "connections": {
      "claude": {"bridge": {"anthropic": {"upstreamModel": "m1", "fakeModelId": "alias",
                                          "target_api_type": "gemini", "fake_model_id": "x"}}},
      "codex": {"selectedApiType": null, "proxy": {"openai-chat": {"enabled": true}}},
      "pi": {"bridge": {"openai-chat": {"enabled": true, "headers": {"User-Agent": "a"},
                                        "models": [{"upstreamModel": "u"}]}}}
    }
  })");
  ASSERT_TRUE(p) << p.error().message();
  // The mode may be a plain string or, as here, an object whose one key names it.
  EXPECT_EQ(p->auth_mode, AuthMode::OauthViaCli);
  EXPECT_EQ(p->api_types, (std::vector<std::string>{"openai-chat", "openai-chat", "made-up"}));
  EXPECT_EQ(p->credentials.at("api_key"), "k");
  // Only `thinking` is given, so the other switch keeps its default, and the unknown key "other"
  // is skipped.
  EXPECT_TRUE(p->provider_settings.deepseek.thinking);
  EXPECT_FALSE(p->provider_settings.deepseek.replay_reasoning_content);

  ASSERT_EQ(p->overrides.size(), 3u);
  // Null members read as absent and "extra" is skipped, so the entry stays in the map but equals
  // an empty record.
  EXPECT_EQ(p->overrides.at("openai-chat"), LegacyApiTypeOverrides{});
  const LegacyApiTypeOverrides& anthropic = p->overrides.at("anthropic");
  // An empty optional never equals a value, so these two comparisons also prove presence.
  EXPECT_EQ(anthropic.capabilities, ContentCapabilities{});  // present, all switches off
  EXPECT_EQ(anthropic.model, "");                            // an empty text is present
  // The array form fills members by position: "e1" is endpoint_id, the second element base_url,
  // and the three trailing members are left out.
  EXPECT_EQ(p->overrides.at("gemini").base_url, "https://x");

  const MigrationProfileBridgePreference& entry =
      p->connections.at("claude").bridge.at("anthropic");
  EXPECT_FALSE(entry.enabled);
  EXPECT_EQ(entry.target_api_type, std::nullopt);  // snake_case keys are no members
  EXPECT_EQ(entry.upstream_model, "m1");
  EXPECT_EQ(entry.fake_model_id, "alias");
  EXPECT_TRUE(entry.models.empty());
  EXPECT_TRUE(entry.headers.empty());

  const MigrationProfileConnectionPreference& codex = p->connections.at("codex");
  EXPECT_EQ(codex.selected_api_type, std::nullopt);
  EXPECT_TRUE(codex.bridge.empty());  // "proxy" is no member of this record

  const MigrationProfileBridgePreference& pi = p->connections.at("pi").bridge.at("openai-chat");
  EXPECT_EQ(pi.headers.at("User-Agent"), "a");
  ASSERT_EQ(pi.models.size(), 1u);
  EXPECT_EQ(pi.models[0].upstream_model, "u");
}

TEST(LegacyProfileTest, RejectsTheWholeProfileOnTheFirstProblem) {
  // These four members are valid by themselves, so in a text built by `with` the added member is
  // the cause of the rejection.
  constexpr std::string_view kHead =
      R"("id": "p1", "label": "P", "provider": "deepseek", "auth_mode": "api_key")";
  auto with = [&](std::string_view members) {
    return "{" + std::string(kHead) + ", " + std::string(members) + "}";
  };
  struct Case {
    std::string text;
    std::string error;
  };
  // The array rows sit on both sides of the accepted lengths: 3 values lack auth_mode, the fourth
  // and last required member, and 12 are one more than the record has. Headers are an object in a
  // bridge entry but a list in an API config, so each place rejects the other's form.
  const Case cases[] = {
      {R"({"id": "p1", "provider": "deepseek", "auth_mode": "api_key"})", "missing field `label`"},
      {R"({"id": "p1", "label": "P", "provider": "deepseek"})", "missing field `auth_mode`"},
      {R"({"id": "p1", "label": "P", "provider": "deepseek", "auth_mode": null})",
       "invalid type: null, expected string or map"},
      {R"({"id": "p1", "label": "P", "provider": "deepseek", "auth_mode": "API_KEY"})",
       "unknown variant `API_KEY`"},
      {with(R"("api_types": "openai-chat")"), "expected a sequence"},
      {with(R"("api_types": ["openai-chat", null])"), "invalid type: null, expected a string"},
      {with(R"("api_types": ["openai-chat", 5])"), "invalid type: integer `5`"},
      {with(R"("credentials": null)"), "invalid type: null, expected a map"},
      {with(R"("use_settings_proxy": null)"), "expected a boolean"},
      {with(R"("provider_settings": null)"), "expected struct ProviderSettings"},
      {with(R"("overrides": {"openai-chat": null})"), "expected struct LegacyApiTypeOverrides"},
      {with(R"("overrides": [])"), "invalid type: sequence, expected a map"},
      {with(R"("connections": {"claude": "x"})"),
       "expected struct MigrationProfileConnectionPreference"},
      {with(R"("connections": {"claude": {"bridge": null}})"), "expected a map"},
      {with(R"("connections": {"claude": {"bridge": {"anthropic": 1}}})"),
       "expected struct MigrationProfileBridgePreference"},
      {with(R"("connections": {"claude": {"bridge": {"anthropic": {"enabled": null}}}})"),
       "expected a boolean"},
      {with(R"("connections": {"claude": {"bridge": {"anthropic": {"upstreamModel": "m",
                                                                  "models": null}}}})"),
       "invalid type: null, expected a sequence"},
      {with(R"("connections": {"c": {"bridge": {"anthropic": {"headers": [{"name": "U",
                                                                      "value": "a"}]}}}})"),
       "invalid type: sequence, expected a map"},
      // An API config keeps today's form: its headers are a list, never an object.
      {with(R"("api_configs": {"anthropic": {"headers": {"U": "a"}}})"),
       "invalid type: map, expected a sequence"},
      {R"(["p1", "P", "deepseek"])",
       "invalid length 3, expected struct MigrationProfile with 11 elements"},
      {R"(["p1", "P", "deepseek", "api_key", [], {}, {}, {}, false, {}, {}, 0])",
       "invalid length 12, expected fewer elements in array"},
      {R"("p1")", "expected struct MigrationProfile"},
      {"null", "invalid type: null, expected struct MigrationProfile"},
  };
  for (const Case& c : cases) {
    auto p = read(c.text);
    // error() may be called only on a failed read, so this check has to stop the test first.
    ASSERT_FALSE(p) << c.text;
    // A substring search lets a row hold just the telling part of the message.
    EXPECT_NE(p.error().message().find(c.error), std::string::npos)
        << c.text << "\n  got: " << p.error().message();
  }
}

}  // namespace
}  // namespace qb::profiles
