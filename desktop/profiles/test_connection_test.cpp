/*
 * Checks the connection probe: which URL and JSON body belong to an API kind, and which model id
 * is used. The first two tests run tables of cases through probe_url and probe_body, then check
 * that an unknown kind gives an error instead of a value. The last test builds one profile and
 * changes it step by step, so its checks depend on their order.
 */
#include "desktop/profiles/test_connection.h"

#include <gtest/gtest.h>

#include <string>

#include "core/json/json.h"

namespace qb::desktop::profiles {
namespace {

namespace pf = ::qb::profiles;

pf::EndpointDef endpoint(bool append_v1) {
  pf::EndpointDef e;
  e.append_v1_path = append_v1;
  return e;
}

TEST(ConnectionProbe, UrlsFollowTheKindAndTheVersionSegments) {
  struct Case {
    const char* kind;
    const char* base;
    bool append_v1;
    std::string url;
  };
  const Case cases[] = {
      {"openai-chat", "https://h/v1", true, "https://h/v1/chat/completions"},
      {"openai-chat", "https://h", true, "https://h/v1/chat/completions"},
      {"openai-chat", "https://h/api/v2beta", true, "https://h/api/v2beta/chat/completions"},
      {"openai-chat", "https://h", false, "https://h/chat/completions"},
      {"openai-responses", "https://h", true, "https://h/v1/responses"},
      {"anthropic", "https://h/anthropic", true, "https://h/anthropic/v1/messages"},
      {"gemini", "https://h", true, "https://h/v1beta/models/m-1:generateContent"},
      {"gemini", "https://h/v1", true, "https://h/v1/models/m-1:generateContent"},
      {"gemini", "https://h/v2", true, "https://h/v2/v1beta/models/m-1:generateContent"},
  };
  for (const auto& c : cases) {
    auto url = probe_url(c.kind, c.base, endpoint(c.append_v1), "m-1");
    ASSERT_TRUE(url.has_value()) << c.kind;
    EXPECT_EQ(*url, c.url) << c.kind << " " << c.base;
  }
  EXPECT_EQ(probe_url("cohere", "https://h", endpoint(true), "m").error(),
            "unsupported API kind 'cohere'");
}

TEST(ConnectionProbe, BodiesAreTinyAndTheGeminiBodyNamesNoModel) {
  // The bodies are compared as compact text, so the order of the members counts as well as their
  // values.
  const std::pair<const char*, std::string> cases[] = {
      {"openai-responses",
       R"({"model":"m","input":"hello. Reply with only: world","max_output_tokens":32,"stream":false})"},
      {"openai-chat",
       R"({"model":"m","messages":[{"role":"user","content":"hello. Reply with only: world"}],"max_tokens":8,"stream":false})"},
      {"anthropic",
       R"({"model":"m","max_tokens":8,"messages":[{"role":"user","content":"hello. Reply with only: world"}],"stream":false})"},
      {"gemini",
       R"({"contents":[{"role":"user","parts":[{"text":"hello. Reply with only: world"}]}],"generationConfig":{"maxOutputTokens":8}})"},
  };
  for (const auto& [kind, text] : cases) {
    auto body = probe_body(kind, "m");
    ASSERT_TRUE(body.has_value()) << kind;
    EXPECT_EQ(json::to_compact(*body), text) << kind;
  }
  EXPECT_EQ(probe_body("other", "m").error(), "unsupported API kind 'other'");
}

TEST(ConnectionProbe, TheModelFallsBackFromConfigToEntriesToTheCatalog) {
  pf::EndpointDef e;
  pf::ModelDef catalog_model;
  catalog_model.id = "cat-1";
  e.models.push_back(catalog_model);
  pf::ProfileDef profile;
  auto& config = profile.api_configs["openai-chat"];
  // A model of blanks alone counts as unset, so the entries are searched next, and the disabled
  // off-1 is passed over although it comes first.
  config.model = "  ";
  pf::ProfileModelConfig off;
  off.id = "off-1";
  off.enabled = false;
  pf::ProfileModelConfig on;
  on.id = "on-1";
  config.models = {off, on};
  EXPECT_EQ(resolve_model(profile, e, "openai-chat"), "on-1");
  config.model = " mine ";
  EXPECT_EQ(resolve_model(profile, e, "openai-chat"), "mine");
  // The profile has no anthropic config, so the endpoint's catalog decides; with an empty endpoint
  // nothing is left to choose.
  EXPECT_EQ(resolve_model(profile, e, "anthropic"), "cat-1");
  EXPECT_EQ(resolve_model(profile, pf::EndpointDef{}, "anthropic").error(), "Model is required.");
}

}  // namespace
}  // namespace qb::desktop::profiles
