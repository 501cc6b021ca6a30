/*
 * Fixes the JSON form of a profile: which texts are read, which bytes come out and how errors are
 * worded. A full document goes from text to ProfileDef and back, in the pretty and the compact
 * form. Two tables then cover what is dropped or normalised on writing and what is refused on
 * reading, both leaning on a shared opening text. The last test takes the other way in, from a
 * parsed JSON value through a ProfileDraft that becomes a profile when it is given an id.
 */
#include "core/profiles/profile.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qb::profiles {
namespace {

// Every member set, in the canonical file form: reading it and writing it again must give the
// same bytes.
constexpr std::string_view kFullProfile = R"({
  "id": "kimi-work",
  "label": "Kimi – 工作\n\"main\"",
  "provider": "moonshot",
  "auth_mode": "api_key",
  "credentials": {
    "api_key": "sk-1",
    "region": "cn"
  },
  "api_configs": {
    "anthropic": {
      "enabled": true,
      "endpoint_id": "cn",
      "base_url": "https://api.moonshot.cn/anthropic",
      "append_v1_path": false,
      "model": "kimi-k2",
      "reasoning_effort": "",
      "capabilities": {},
      "headers": [
        {
          "name": "User-Agent",
          "value": "x/1",
          "locked": true
        },
        {
          "name": "X-Off",
          "value": "",
          "enabled": false
        }
      ],
      "models": [
        {
          "id": "kimi-k2",
          "label": "Kimi K2",
          "context_window": 18446744073709551615,
          "capabilities": {
            "image_input": true,
            "web_search": true
          }
        },
        {
          "id": "old",
          "enabled": false,
          "context_window": 0,
          "custom": true
        }
      ]
    },
    "openai-responses": {}
  },
  "use_settings_proxy": true,
  "provider_settings": {
    "deepseek": {
      "replay_reasoning_content": true
    }
  },
  "connections": {
    "claude": {
      "selectedApiType": "anthropic"
    },
    "codex": {
      "selectedApiType": "openai-responses",
      "bridge": {
        "openai-responses": {
          "enabled": true,
          "targetApiType": "anthropic",
          "models": [
            {
              "upstreamModel": "kimi-k2",
              "fakeModelId": "gpt-5",
              "capabilities": {
                "file_input": true
              }
            }
          ],
          "headers": {
            "A": "1"
          }
        }
      }
    }
  }
})";

TEST(ProfilesRecord, FullProfileRoundTripsThroughTheFileForm) {
  auto read = ProfileDef::from_json(kFullProfile);
  ASSERT_TRUE(read) << read.error().message();
  // Compares bytes, so member order, two-space indentation, the unescaped non-ASCII label and the
  // escaped line break in it are part of the file form.
  EXPECT_EQ(read->to_pretty_json(), kFullProfile);

  const ProfileApiConfig& anthropic = read->api_configs.at("anthropic");
  // A stored false differs from an absent value here: it is kept and written back, whereas a
  // model's false "custom" would be left out. The empty reasoning_effort and the empty
  // capabilities object stay present in the same way.
  EXPECT_EQ(anthropic.append_v1_path, false);
  EXPECT_EQ(anthropic.reasoning_effort, "");
  EXPECT_EQ(anthropic.capabilities, ContentCapabilities{});
  // DefaultOn converts to bool explicitly, so the cast is needed outside a condition.
  EXPECT_FALSE(static_cast<bool>(anthropic.headers[1].enabled));
  // The largest unsigned 64-bit value, 2^64 - 1. A detour through a double would round it to 2^64,
  // so the reader must keep integers as integers.
  EXPECT_EQ(anthropic.models[0].context_window, 18446744073709551615ULL);
  EXPECT_TRUE(read->provider_settings.deepseek.replay_reasoning_content);
  // An empty object still makes an entry: the key stays in the map with a default config and is
  // written back as {}.
  EXPECT_EQ(read->api_configs.at("openai-responses"), ProfileApiConfig{});

  // The compact form carries the same members without white space and reads back equal.
  std::string compact = read->serialize();
  // The expected text comes from a generic parse, so the match depends on json::Json keeping
  // members in document order: "id" stands before "api_configs", which sorted keys would reverse.
  EXPECT_EQ(compact, json::to_compact(json::Json::parse(kFullProfile)));
  auto again = ProfileDef::from_json(compact);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *read);
}

// Left open: the text joined to it must supply the closing brace, after a comma and further
// members where there are some. No other member is required, since closing it at once reads
// without error.
constexpr std::string_view kHead = R"({"id":"a","label":"A","provider":"p","auth_mode":"api_key")";

// Reads `kHead` + `rest` and writes it compact.
std::string rewrite(std::string_view rest) {
  // Errors come back as text too, which lets one table hold both written documents and refusals.
  auto read = ProfileDef::from_json(std::string(kHead) + std::string(rest));
  if (!read) return "error: " + read.error().message();
  return read->serialize();
}

TEST(ProfilesRecord, DefaultsAreReadAndLeftOutOnWriting) {
  // Ends in an empty credentials object although kHead has none: credentials are written even when
  // empty, unlike api_configs and connections.
  const std::string head =
      R"({"id":"a","label":"A","provider":"p","auth_mode":"api_key","credentials":{})";
  struct Case {
    const char* rest;
    std::string written;
  };
  // The default of "enabled" depends on where it stands. For an API config it is off, so true is
  // written and false dropped; for a model or header it is on, so true is dropped.
  // provider_settings disappears whole when nothing in it is set, while an API config's empty
  // capabilities stay. In a map like credentials a repeated key is allowed, but a repeated record
  // member such as auth_mode is an error. In the array form, ["m3",null,false,7] fills id, label,
  // enabled and context_window in that order.
  const std::vector<Case> cases = {
      {"}", head + "}"},
      {R"(,"use_settings_proxy":false,"provider_settings":{"deepseek":{}},"api_configs":{},)"
       R"("connections":{}})",
       head + "}"},
      {R"(,"provider_settings":{"deepseek":{"thinking":true,"replay_reasoning_content":false}}})",
       head + R"(,"provider_settings":{"deepseek":{"thinking":true}}})"},
      // Unknown keys are skipped at every level; maps come out in byte order of their keys.
      {R"(,"notes":{"x":[1]},"api_configs":{"openai-responses":{"enabled":true,"notes":1},)"
       R"("anthropic":{"enabled":false,"append_v1_path":false}}})",
       head + R"(,"api_configs":{"anthropic":{"append_v1_path":false},)"
              R"("openai-responses":{"enabled":true}}})"},
      // Null reads as none for the optional members; an absent or null capabilities is none.
      {R"(,"api_configs":{"x":{"endpoint_id":null,"base_url":null,"append_v1_path":null,)"
       R"("model":null,"reasoning_effort":null,"capabilities":null}}})",
       head + R"(,"api_configs":{"x":{}}})"},
      {R"(,"api_configs":{"x":{"capabilities":{"file_input":false}}}})",
       head + R"(,"api_configs":{"x":{"capabilities":{}}}})"},
      // A map key given twice keeps its later value.
      {R"(,"credentials":{"api_key":"k1","api_key":"k2"}})",
       R"({"id":"a","label":"A","provider":"p","auth_mode":"api_key","credentials":{"api_key":"k2"}})"},
      {R"(,"auth_mode":1})", "error: duplicate field `auth_mode`"},
      // Models and headers: defaults and the array form.
      {R"(,"api_configs":{"x":{"models":[{"id":"m","enabled":true,"custom":false,)"
       R"("capabilities":{"image_input":false},"note":1},["m2"],["m3",null,false,7]],)"
       R"("headers":[["h","v"],{"name":"A","value":"b","enabled":true,"locked":false}]}}})",
       head +
           R"(,"api_configs":{"x":{"headers":[{"name":"h","value":"v"},{"name":"A","value":"b"}],)"
           R"("models":[{"id":"m"},{"id":"m2"},{"id":"m3","enabled":false,"context_window":7}]}}})"},
      {R"(,"connections":{"codex":["openai-chat"],"claude":{"bridge":{"anthropic":[true]}}}})",
       head + R"(,"connections":{"claude":{"bridge":{"anthropic":{"enabled":true}}},)"
              R"("codex":{"selectedApiType":"openai-chat"}}})"},
  };
  for (const auto& c : cases) EXPECT_EQ(rewrite(c.rest), c.written) << c.rest;
}

TEST(ProfilesRecord, BadDocumentsAreRejectedWithTheReadersText) {
  struct Case {
    std::string text;
    std::string error;
  };
  // Copied into a std::string so that + can join it to the literals below.
  const std::string h(kHead);
  // A context window must be written as an integer: 1e6 counts as floating point despite its whole
  // value, and 18446744073709551616, one above the 64-bit limit, turns into a double and is
  // refused as such. An array that ends too early reports the full member count, so ["h"] asks for
  // 4 elements although two would do. In the trailing text case the closing brace is character 59
  // and the space 60, which puts "x" at column 61. A byte order mark is refused, not skipped.
  const std::vector<Case> cases = {
      {R"({"id":"a","provider":"p","auth_mode":"api_key"})", "missing field `label`"},
      {h + R"(,"label":"B"})", "duplicate field `label`"},
      {R"({"id":"a","label":null,"provider":"p","auth_mode":"api_key"})",
       "invalid type: null, expected a string"},
      {R"({"id":"a","label":"A","provider":"p","auth_mode":"API_KEY"})",
       "unknown variant `API_KEY`, expected one of `api_key`, `oauth_via_cli`, `google_oauth`"},
      {R"({"id":"a","label":"A","provider":"p","auth_mode":0})",
       "invalid type: integer `0`, expected string or map"},
      {h + R"(,"credentials":{"api_key":5}})", "invalid type: integer `5`, expected a string"},
      {h + R"(,"credentials":{"api_key":null}})", "invalid type: null, expected a string"},
      {h + R"(,"credentials":null})", "invalid type: null, expected a map"},
      {h + R"(,"use_settings_proxy":null})", "invalid type: null, expected a boolean"},
      {h + R"(,"provider_settings":{"deepseek":{"thinking":null}}})",
       "invalid type: null, expected a boolean"},
      {h + R"(,"connections":[]})", "invalid type: sequence, expected a map"},
      {h + R"(,"api_configs":{"x":{"enabled":null}}})", "invalid type: null, expected a boolean"},
      {h + R"(,"api_configs":{"x":{"headers":null}}})", "invalid type: null, expected a sequence"},
      {h + R"(,"api_configs":{"x":{"headers":[{"name":"h"}]}}})", "missing field `value`"},
      {h + R"(,"api_configs":{"x":{"headers":[["h"]]}}})",
       "invalid length 1, expected struct ProfileHeaderConfig with 4 elements"},
      {h + R"(,"api_configs":{"x":{"models":[{"id":"m","capabilities":null}]}}})",
       "invalid type: null, expected struct ContentCapabilities"},
      {h + R"(,"api_configs":{"x":{"models":[{"id":"m","context_window":-1}]}}})",
       "invalid value: integer `-1`, expected u64"},
      {h + R"(,"api_configs":{"x":{"models":[{"id":"m","context_window":1.5}]}}})",
       "invalid type: floating point `1.5`, expected u64"},
      {h + R"(,"api_configs":{"x":{"models":[{"id":"m","context_window":1e6}]}}})",
       "invalid type: floating point `1000000.0`, expected u64"},
      {h + R"(,"api_configs":{"x":{"models":[{"id":"m","context_window":18446744073709551616}]}}})",
       "invalid type: floating point `1.8446744073709552e19`, expected u64"},
      {h + R"(,"api_configs":{"x":{"capabilities":{"web_search":1}}}})",
       "invalid type: integer `1`, expected a boolean"},
      {h + R"(,"connections":{"c":{"bridge":{"a":{"headers":{"A":null}}}}}})",
       "invalid type: null, expected a string"},
      {h + R"(,"connections":{"c":{"bridge":{"a":{"models":{"m":{}}}}}}})",
       "invalid type: map, expected a sequence"},
      {h + "} x", "trailing characters at line 1 column 61"},
      {"\xEF\xBB\xBF" + h + "}", "expected value at line 1 column 1"},
      {R"(["a","A","p"])", "invalid length 3, expected struct ProfileDef with 9 elements"},
      {"7", "invalid type: integer `7`, expected struct ProfileDef at line 1 column 1"},
  };
  for (const auto& c : cases) {
    auto read = ProfileDef::from_json(c.text);
    // Ends the test before error() is asked of a result that holds a value.
    ASSERT_FALSE(read) << c.text;
    EXPECT_EQ(read.error().message(), c.error) << c.text;
  }
  // The array form: required members present, trailing ones left out.
  auto array = ProfileDef::from_json(R"(["a","A","p","google_oauth",{"k":"v"}])");
  // Five of the nine members are given, and position alone decides their meaning: the fourth is
  // the auth mode, the fifth the credentials.
  ASSERT_TRUE(array) << array.error().message();
  EXPECT_EQ(array->auth_mode, AuthMode::GoogleOauth);
  EXPECT_EQ(array->credentials.at("k"), "v");
  // An auth mode may also be an object with the variant as its one key and null as the value,
  // which is why the error for 0 above says "string or map".
  auto unit = ProfileDef::from_json(
      R"({"id":"a","label":"A","provider":"p","auth_mode":{"oauth_via_cli":null}})");
  ASSERT_TRUE(unit);
  EXPECT_EQ(unit->auth_mode, AuthMode::OauthViaCli);
}

TEST(ProfilesRecord, DraftIsReadFromAParsedValueAndTakesAnId) {
  // The value carries an id, but the draft does not pass it on: the id handed to into_profile is
  // the one written.
  json::Json value = json::Json::parse(
      R"({"id":"ignored","label":"L","provider":"deepseek","auth_mode":"api_key",)"
      R"("api_configs":{"anthropic":{"enabled":true}},"use_settings_proxy":true})");
  auto draft = ProfileDraft::from_json_value(value);
  ASSERT_TRUE(draft) << draft.error().message();
  // into_profile is called on an rvalue, so treat the draft as spent afterwards and do not read it
  // again.
  ProfileDef profile = std::move(*draft).into_profile("deepseek-abc");
  EXPECT_EQ(profile.serialize(),
            R"({"id":"deepseek-abc","label":"L","provider":"deepseek","auth_mode":"api_key",)"
            R"("credentials":{},"api_configs":{"anthropic":{"enabled":true}},)"
            R"("use_settings_proxy":true})");

  // A draft does without an id but still needs a label, and reports its absence in the same words
  // as a full profile.
  json::Json no_label = {{"provider", "p"}, {"auth_mode", "api_key"}};
  auto rejected = ProfileDraft::from_json_value(no_label);
  ASSERT_FALSE(rejected);
  EXPECT_EQ(rejected.error().message(), "missing field `label`");
}

}  // namespace
}  // namespace qb::profiles
