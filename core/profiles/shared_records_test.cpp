// The reading and writing rules that the records of several subsystems share: enumeration names,
// fixed-width numbers, lists and maps, and the member rules of the launch-session and connection
// records, pinned on the real records.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/auth/auth.h"
#include "core/json/record.h"
#include "core/launch_sessions/archive_store.h"
#include "core/launch_sessions/observed_store.h"
#include "core/plugins/registry.h"
#include "core/profiles/catalog.h"
#include "core/profiles/connection.h"
#include "core/profiles/profile.h"
#include "core/resources/agent_def.h"
#include "core/resources/catalog_read.h"

namespace qb::profiles {
namespace {

using launch_sessions::ObservedLaunchSession;
using launch_sessions::ObservedLaunchSessionStore;

// A read's error message, or "ok".
template <class T>
std::string outcome(std::string_view text) {
  auto got = json::read_record<T>(text);
  return got ? "ok" : got.error().message();
}

// The given members are spliced in after a comma and before the closing brace, so they must not be
// empty or end in a comma.
std::string profile_with(std::string_view members) {
  return R"({"id":"p","label":"P","provider":"x",)" + std::string(members) + "}";
}

TEST(SharedRecordRules, EnumerationNamesAreExact) {
  auto cli = ProfileDef::from_json(profile_with(R"("auth_mode":"oauth_via_cli")"));
  ASSERT_TRUE(cli) << cli.error().message();
  EXPECT_EQ(cli->auth_mode, AuthMode::OauthViaCli);
  // Wrong case, a trailing blank and the camel-case spelling are all refused, and the message
  // repeats the name as it was given.
  for (const char* name : {"OAuth_via_cli", "oauth_via_cli ", "apiKey"}) {
    auto got = ProfileDef::from_json(profile_with(R"("auth_mode":")" + std::string(name) + "\""));
    ASSERT_FALSE(got) << name;
    EXPECT_EQ(got.error().message(),
              "unknown variant `" + std::string(name) +
                  "`, expected one of `api_key`, `oauth_via_cli`, `google_oauth`");
  }
  EXPECT_EQ(json::to_json(plugins::PluginSource::User), "user");
  EXPECT_EQ(json::to_json(plugins::PluginSource::Project), "project");
}

TEST(SharedRecordRules, FixedWidthNumbers) {
  struct Case {
    std::string text;
    std::string want;
  };
  // The port is pasted in as raw text, so that spellings which are no plain integer can be tried
  // too.
  const auto auth_text = [](std::string_view port) {
    return R"({"port":)" + std::string(port) + R"(,"token":"t"})";
  };
  // auth.json is read silently: a port it refuses makes the whole file unreadable.
  for (const auto& [port, reads] : std::vector<std::pair<std::string, bool>>{{"65535", true},
                                                                             {"0", true},
                                                                             {"65536", false},
                                                                             {"-1", false},
                                                                             {"8080.0", false},
                                                                             {"1e3", false}}) {
    // The spelling decides, not the amount: 8080.0 and 1e3 are whole numbers within 0 to 65535,
    // yet they are refused because they are written as floating point.
    EXPECT_EQ(auth::parse_auth_file(auth_text(port)).has_value(), reads) << port;
  }

  // updatedAt is always the largest u64, 18446744073709551615, so the "ok" case also shows that
  // the full range is read.
  const auto session = [](std::string_view created) {
    return R"({"launchId":"l","agentId":"a","sessionId":"s","workspace":"w","source":"mcp",)"
           R"("createdAt":)" +
           std::string(created) + R"(,"updatedAt":18446744073709551615})";
  };
  // The message shows the parsed number and not the source text, which is why 2e0 is reported as
  // 2.0.
  for (const Case& c : std::vector<Case>{
           {session("0"), "ok"},
           {session("-5"), "invalid value: integer `-5`, expected u64"},
           {session("1.5"), "invalid type: floating point `1.5`, expected u64"},
           {session("2e0"), "invalid type: floating point `2.0`, expected u64"},
       }) {
    EXPECT_EQ(outcome<ObservedLaunchSession>(c.text), c.want) << c.text;
  }

  const auto model = [](std::string_view window) {
    return R"({"id":"m","context_window":)" + std::string(window) + "}";
  };
  auto null_window = json::read_record<ProfileModelConfig>(model("null"));
  ASSERT_TRUE(null_window);
  EXPECT_EQ(null_window->context_window, std::nullopt);
  // A double cannot hold this number exactly, so it would come back changed if it were read
  // through floating point.
  EXPECT_EQ(json::read_record<ModelDef>(model("18446744073709551615"))->context_window,
            18446744073709551615ull);
  EXPECT_EQ(outcome<ModelDef>(model("-1")), "invalid value: integer `-1`, expected u64");
  EXPECT_EQ(outcome<ProfileModelConfig>(model("1.0")),
            "invalid type: floating point `1.0`, expected u64");
}

TEST(SharedRecordRules, SortedMapsAndLists) {
  // The same key twice is allowed inside a map, where the later value wins. The two API kinds are
  // given out of alphabetical order, so that the sorted order in the written text is not just the
  // input order.
  auto p = ProfileDef::from_json(profile_with(
      R"("auth_mode":"api_key","credentials":{"k":"first","k":"second"},)"
      R"("api_configs":{"openai-chat":{"enabled":true},"anthropic":{"enabled":true}})"));
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(p->credentials.at("k"), "second");
  const std::string written = p->serialize();
  EXPECT_LT(written.find("\"anthropic\""), written.find("\"openai-chat\"")) << written;

  EXPECT_EQ(outcome<std::vector<resources::AgentDef>>("[]"), "ok");
  EXPECT_EQ(outcome<std::vector<resources::AgentDef>>("{}"),
            "invalid type: map, expected a sequence");
  // The same read error as above, now with the name of the catalog file put in front.
  EXPECT_EQ(resources::read_catalog<std::vector<resources::AgentDef>>("agents.json", "{}").error(),
            "Failed to parse agents.json: invalid type: map, expected a sequence");
}

TEST(SharedRecordRules, ObservedLaunchSessionMembers) {
  // workspace is left out on purpose: each use below adds it or tests its absence.
  const std::string base =
      R"("launchId":"l","agentId":"a","sessionId":"s","source":"mcp","createdAt":1,"updatedAt":2)";
  auto absent = json::read_record<ObservedLaunchSession>("{" + base + R"(,"workspace":"w"})");
  auto null_profile = json::read_record<ObservedLaunchSession>(
      "{" + base + R"(,"workspace":"w","profileId":null})");
  ASSERT_TRUE(absent && null_profile);
  EXPECT_EQ(absent->profile_id, std::nullopt);
  // Whole records are compared, so null and absent must leave no difference at all.
  EXPECT_EQ(*absent, *null_profile);
  // An unknown member is skipped whatever its value; a known one twice is refused.
  auto extra = json::read_record<ObservedLaunchSession>(
      "{" + base + R"(,"workspace":"w","note":{"deep":[1,{"x":null}]}})");
  ASSERT_TRUE(extra);
  EXPECT_EQ(*extra, *absent);

  struct Case {
    std::string text;
    std::string want;
  };
  // base already has source, so a second one is a duplicate. A text of the wrong shape is reported
  // with its position: "x" with its quotes is three characters long, hence column 3.
  for (
      const Case& c : std::vector<Case>{
          {"{" + base + "}", "missing field `workspace`"},
          {"{" + base + R"(,"workspace":"w","source":"x"})", "duplicate field `source`"},
          {"{" + base + R"(,"workspace":1})", "invalid type: integer `1`, expected a string"},
          {R"("x")",
           R"(invalid type: string "x", expected struct ObservedLaunchSession at line 1 column 3)"},
      }) {
    EXPECT_EQ(outcome<ObservedLaunchSession>(c.text), c.want) << c.text;
  }

  // A missing list reads as empty, but an explicit null is refused, unlike the optional profileId
  // above.
  EXPECT_TRUE(json::read_record<ObservedLaunchSessionStore>("{}")->sessions.empty());
  EXPECT_EQ(outcome<ObservedLaunchSessionStore>(R"({"sessions":null})"),
            "invalid type: null, expected a sequence");
}

TEST(SharedRecordRules, ConnectionRecordMembers) {
  // An empty object is valid and equals a default-constructed record, so none of its members is
  // required.
  auto empty_bridge = json::read_record<ProfileBridgePreference>("{}");
  ASSERT_TRUE(empty_bridge);
  EXPECT_EQ(*empty_bridge, ProfileBridgePreference{});
  EXPECT_EQ(outcome<ProfileBridgePreference>(R"({"enabled":"true"})"),
            R"(invalid type: string "true", expected a boolean)");

  // Just upstreamModel is given; the members checked below take their defaults.
  auto model = json::read_record<ProfileBridgeModelPreference>(R"({"upstreamModel":"u"})");
  ASSERT_TRUE(model);
  EXPECT_EQ(model->capabilities, ContentCapabilities{});
  EXPECT_EQ(model->fake_model_id, std::nullopt);

  // bridge is a map, so the repeated "b" replaces the earlier entry as a whole: enabled goes back
  // to false instead of staying true. headers follows the same rule and keeps "2". targetApiType
  // accepts arbitrary text.
  auto connection = json::read_record<ProfileConnectionPreference>(
      R"({"selectedApiType":null,"x":1,"bridge":{"b":{"enabled":true},"a":{},)"
      R"("b":{"targetApiType":"anything","headers":{"H":"1","H":"2"}}}})");
  ASSERT_TRUE(connection);
  EXPECT_EQ(connection->selected_api_type, std::nullopt);
  ASSERT_EQ(connection->bridge.size(), 2u);
  // The map is sorted by key, so a comes first although b was read first.
  EXPECT_EQ(connection->bridge.begin()->first, "a");
  const ProfileBridgePreference& b = connection->bridge.at("b");
  EXPECT_FALSE(b.enabled);  // the later "b" replaced the earlier one whole
  EXPECT_EQ(b.target_api_type, "anything");
  EXPECT_EQ(b.headers.at("H"), "2");

  EXPECT_EQ(outcome<ProfileConnectionPreference>("true"),
            "invalid type: boolean `true`, expected struct ProfileConnectionPreference at line 1 "
            "column 4");
  // The repeated name is refused here, as bridge is a member of the record and not a key of a map.
  EXPECT_EQ(outcome<ProfileConnectionPreference>(R"({"bridge":{},"bridge":{}})"),
            "duplicate field `bridge`");
}

// archived_at is 0 here and is still written, so a zero is not left out. The expected text also
// fixes the member order and the indent of two blanks.
TEST(SharedRecordRules, ArchivedSessionIsWrittenInFull) {
  const launch_sessions::ArchivedSession s{"codex", "/w", "abc", 0};
  EXPECT_EQ(json::to_pretty(json::to_json(s)),
            "{\n  \"agent_id\": \"codex\",\n  \"workspace\": \"/w\",\n  \"session_id\": \"abc\",\n"
            "  \"archived_at\": 0\n}");
  auto back = json::read_record<launch_sessions::ArchivedSession>(
      R"({"agent_id":"codex","workspace":"/w","session_id":"abc","archived_at":18446744073709551615})");
  ASSERT_TRUE(back);
  EXPECT_EQ(back->archived_at, 18446744073709551615ull);
}

}  // namespace
}  // namespace qb::profiles
