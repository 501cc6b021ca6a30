#include "core/profiles/connection.h"

#include <gtest/gtest.h>

#include <string>

#include "core/profiles/profile.h"

namespace qb::profiles {
namespace {

TEST(ProfilesConnection, ReadsMissingAndNullMembersAsDefaults) {
  struct Case {
    const char* text;
    const char* written;  // the record written back
  };
  const Case cases[] = {
      {"{}", "{}"},
      {R"({"selectedApiType":null,"bridge":{}})", "{}"},
      {R"({"bridge":{"openai-chat":{}}})", R"({"bridge":{"openai-chat":{"enabled":false}}})"},
      // Unknown members are skipped; a repeated bridge kind or header takes its last value.
      {R"({"x":1,"bridge":{"b":{"enabled":true},"a":{"targetApiType":null,"models":[{}]},)"
       R"("b":{"headers":{"H":"1","H":"2"}}}})",
       R"({"bridge":{"a":{"enabled":false,"models":[{}]},"b":{"enabled":false,)"
       R"("headers":{"H":"2"}}}})"},
      {R"({"selectedApiType":"anthropic","bridge":{"anthropic":{"models":[{"upstreamModel":)"
       R"("m","fakeModelId":null,"capabilities":{"web_search":true,"image_input":false}}]}}})",
       R"({"selectedApiType":"anthropic","bridge":{"anthropic":{"enabled":false,"models":[)"
       R"({"upstreamModel":"m","capabilities":{"web_search":true}}]}}})"},
  };
  for (const auto& c : cases) {
    auto read = json::read_record<ProfileConnectionPreference>(c.text);
    ASSERT_TRUE(read) << c.text << ": " << read.error().message();
    EXPECT_EQ(json::write_record_compact(*read), c.written) << c.text;
  }
}

TEST(ProfilesConnection, RejectsWrongTypesAndRepeatedMembers) {
  struct Case {
    const char* text;
    const char* error;
  };
  const Case cases[] = {
      {R"({"bridge":{"a":{"enabled":"yes"}}})",
       R"(invalid type: string "yes", expected a boolean)"},
      {R"({"bridge":{"a":{"enabled":true,"enabled":false}}})", "duplicate field `enabled`"},
      {R"({"bridge":{"a":{"headers":{"H":1}}}})", "invalid type: integer `1`, expected a string"},
      {R"({"selectedApiType":1})", "invalid type: integer `1`, expected a string"},
      {R"({"bridge":[]})", "invalid type: sequence, expected a map"},
  };
  for (const auto& c : cases) {
    auto read = json::read_record<ProfileConnectionPreference>(c.text);
    ASSERT_FALSE(read) << c.text;
    EXPECT_EQ(read.error().message(), c.error) << c.text;
  }
}

TEST(ProfilesConnection, EmptyPreferencesAreRemovedInsteadOfStored) {
  struct Case {
    const char* text;
    bool empty;
  };
  const Case cases[] = {
      {"{}", true},
      {R"({"bridge":{}})", true},
      {R"({"selectedApiType":" \u3000\t"})", true},
      {R"({"bridge":{"anthropic":{},"gemini":{"targetApiType":"  ","models":[]}}})", true},
      {R"({"selectedApiType":""})", true},
      {R"({"selectedApiType":"anthropic"})", false},
      {R"({"bridge":{"anthropic":{"enabled":true}}})", false},
      {R"({"bridge":{"anthropic":{"targetApiType":"gemini"}}})", false},
      {R"({"bridge":{"anthropic":{"models":[{}]}}})", false},
      {R"({"bridge":{"anthropic":{"headers":{"User-Agent":"claude-code/0.1.0"}}}})", false},
  };
  for (const auto& c : cases) {
    auto pref = json::read_record<ProfileConnectionPreference>(c.text);
    ASSERT_TRUE(pref) << c.text;
    EXPECT_EQ(pref->is_empty(), c.empty) << c.text;

    ProfileDef profile;
    profile.connections["claude"].selected_api_type = "gemini";
    profile.set_connection("claude", *pref);
    profile.set_connection("codex", *pref);
    if (c.empty) {
      EXPECT_TRUE(profile.connections.empty()) << c.text;
    } else {
      EXPECT_EQ(profile.connections.at("claude"), *pref) << c.text;
      EXPECT_EQ(profile.connections.at("codex"), *pref) << c.text;
    }
  }
}

}  // namespace
}  // namespace qb::profiles
