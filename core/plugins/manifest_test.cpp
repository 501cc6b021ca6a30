/*
 * Exercises the manifest reader and the capability writer through their public functions, on texts
 * held in the tests themselves. The cases go from the smallest manifest and its defaults, through
 * unusual but accepted input, to a table of rejected texts. Written JSON is compared as compact
 * text, so the order of keys is checked along with the values.
 */
#include "core/plugins/manifest.h"

#include <gtest/gtest.h>

#include <string>

namespace qb::plugins {
namespace {

// Only the three required fields are given, so the remaining members must show their defaults. The
// last check also fixes the written form of a default record, with auth as null.
TEST(PluginsManifest, MinimalManifestTakesDefaults) {
  auto m = parse_manifest(R"({"id": "x", "name": "X", "version": "1"})");
  ASSERT_TRUE(m) << m.error();
  EXPECT_EQ(m->id, "x");
  EXPECT_EQ(m->kind, "");
  EXPECT_EQ(m->runtime, "");
  EXPECT_EQ(m->entry, "");
  EXPECT_FALSE(m->build);
  EXPECT_FALSE(m->min_host_version);
  EXPECT_FALSE(m->config_schema);
  EXPECT_EQ(m->capabilities, PluginCapabilities{});
  EXPECT_EQ(m->capabilities.topic_scope, TopicScope::Topic);
  EXPECT_EQ(json::to_compact(capabilities_to_json(m->capabilities)),
            R"({"interactiveCards":false,"streaming":false,"reactions":false,)"
            R"("editMessage":false,"media":false,"auth":null,"topicScope":"topic"})");
}

TEST(PluginsManifest, AcceptedVariants) {
  // Stops after a comma: each use below appends its own members and the closing brace.
  const std::string base = R"({"id": " telegram ", "name": "T", "version": "1", )";
  // "homepage" comes twice with different types and still passes, because repeats are refused for
  // known keys only. The schema keys are out of alphabetical order, so a reader that sorted them
  // would be caught below.
  auto typed = parse_manifest(base + R"("type": "channel", "build": null, "description": [1,{}],
      "homepage": "h", "homepage": 2, "configSchema": {"z": 1, "a": {"y": 2, "b": 3}}})");
  ASSERT_TRUE(typed) << typed.error();
  EXPECT_EQ(typed->id, " telegram ");
  EXPECT_EQ(typed->kind, "channel");
  EXPECT_FALSE(typed->build);
  ASSERT_TRUE(typed->config_schema);
  EXPECT_EQ(json::to_compact(*typed->config_schema), R"({"z":1,"a":{"y":2,"b":3}})");

  // An empty capabilities object equals an absent one, and a null schema equals no schema.
  auto empty_caps = parse_manifest(base + R"("capabilities": {}, "configSchema": null})");
  ASSERT_TRUE(empty_caps) << empty_caps.error();
  EXPECT_EQ(empty_caps->capabilities, PluginCapabilities{});
  EXPECT_FALSE(empty_caps->config_schema);

  auto null_auth = parse_manifest(base + R"("capabilities": {"auth": null}})");
  ASSERT_TRUE(null_auth);
  EXPECT_FALSE(null_auth->capabilities.auth);

  auto caps = parse_manifest(base + R"("capabilities": {"interactiveCards": true,
      "auth": {"methods": ["qrcode_login"], "extra": 1}, "topicScope": "chat"}})");
  ASSERT_TRUE(caps) << caps.error();
  EXPECT_EQ(caps->capabilities.topic_scope, TopicScope::Chat);
  // The scope read from the text has been checked by now; changing it shows that the writer
  // follows the record. The extra key inside auth must not reappear in the output.
  caps->capabilities.topic_scope = TopicScope::Topic;
  EXPECT_EQ(json::to_compact(capabilities_to_json(caps->capabilities)),
            R"({"interactiveCards":true,"streaming":false,"reactions":false,"editMessage":false,)"
            R"("media":false,"auth":{"methods":["qrcode_login"]},"topicScope":"topic"})");

  // An empty auth object gives a present record without methods, unlike the null above.
  auto empty_auth = parse_manifest(base + R"("capabilities": {"auth": {}}})");
  ASSERT_TRUE(empty_auth);
  ASSERT_TRUE(empty_auth->capabilities.auth);
  EXPECT_TRUE(empty_auth->capabilities.auth->methods.empty());
}

TEST(PluginsManifest, RejectedManifestsNameTheFaultAndPosition) {
  // `fault` is a fragment that must occur somewhere in the message, so the wording around it may
  // change without breaking a case.
  struct Case {
    std::string text;
    std::string fault;
  };
  const std::string base = R"({"id": "x", "name": "X", "version": "1", )";
  // The first three texts fail before or at the root object, the others on a member. Pairing
  // "kind" with "type" must name `kind`, and null is wrong for version, capabilities and media
  // alike. The last text lacks both name and version, and name must be reported.
  const Case cases[] = {
      {"{\"id\": ", "EOF"},
      {"[]", "expected struct PluginManifest"},
      {R"({"id": "x", "name": "X", "version": "1"} x)", "trailing characters"},
      {base + R"("kind": "channel", "type": "channel"})", "duplicate field `kind`"},
      {base + R"("entry": "a", "entry": "a"})", "duplicate field `entry`"},
      {R"({"id": "x", "name": "X", "version": null})", "expected a string"},
      {R"({"id": "x", "name": "X", "version": 2})", "expected a string"},
      {base + R"("build": 1})", "expected a string or null"},
      {base + R"("capabilities": null})", "PluginCapabilities"},
      {base + R"("capabilities": {"media": null}})", "expected a boolean"},
      {base + R"("capabilities": {"media": true, "media": true}})", "duplicate field `media`"},
      {base + R"("capabilities": {"topicScope": "CHAT"}})", "expected `chat` or `topic`"},
      {base + R"("capabilities": {"auth": {"methods": [1]}}})", "expected a string"},
      {R"({"version": "1", "name": "X"})", "missing field `id`"},
      {R"({"id": "x"})", "missing field `name`"},
  };
  for (const Case& c : cases) {
    auto m = parse_manifest(c.text);
    ASSERT_FALSE(m) << c.text;
    EXPECT_NE(m.error().find(c.fault), std::string::npos) << m.error();
    // Checks that a position is present, not which one; this holds for syntax errors as well as
    // for field errors.
    EXPECT_NE(m.error().find(" at line "), std::string::npos) << m.error();
  }
}

}  // namespace
}  // namespace qb::plugins
