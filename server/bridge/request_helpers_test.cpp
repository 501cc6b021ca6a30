/*
 * Pins down the helpers that read and rewrite bridge requests: picking and overriding the model,
 * finding the saved bridge preference for a scope, resolving a requested model to an offered
 * entry, merging content capabilities and adding service-side tools. Where one helper has many
 * input forms, a table of cases runs through it and the assertion message names the failing input.
 * Preferences are looked up both in a connections map built by hand and in profiles stored under a
 * temporary data directory. The model resolution tests share a fixture whose provider id has no
 * models of its own, so the offered entries come from the preference alone.
 */
#include "server/bridge/request_helpers.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/profiles/profile_test_support.h"
#include "core/testing/env.h"
#include "core/testing/temp_dir.h"

namespace qb::server::bridge {
namespace {

using json::Json;
namespace neutral = api_bridge::neutral;

Json parsed(std::string_view text) {
  return Json::parse(text);
}

TEST(RequestedModel, ModelDecidesBeforeThePrivateKey) {
  struct Case {
    const char* body;
    std::optional<std::string> expected;
  };
  const std::vector<Case> cases = {
      {R"({"model": 5, "__qb_model": "m"})", std::nullopt},
      {R"({"__qb_model": " m "})", "m"},
      {R"({"model": "  "})", std::nullopt},
      {R"({"model": "\u3000gpt-5\n", "__qb_model": "other"})", "gpt-5"},
      {R"(["model"])", std::nullopt},
      {R"({})", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(requested_model(parsed(c.body)), c.expected) << c.body;
  }
}

// Keys already present are overwritten where they stand; comparing compact text checks the member
// order too, so `stream` must stay ahead of `model`. A body with only `__qb_model` gains no
// `model`; that key is appended only when both are missing. A body that is not an object comes
// back unchanged.
TEST(ApplyModelOverride, WritesOnlyTheKeysTheBodyUses) {
  struct Case {
    const char* body;
    const char* expected;
  };
  const std::vector<Case> cases = {
      {R"({"__qb_model":"a"})", R"({"__qb_model":"x"})"},
      {R"({"model":"a","__qb_model":"b"})", R"({"model":"x","__qb_model":"x"})"},
      {R"({"stream":true,"model":"a"})", R"({"stream":true,"model":"x"})"},
      {R"({})", R"({"model":"x"})"},
      {R"({"messages":[]})", R"({"messages":[],"model":"x"})"},
      {R"(["a"])", R"(["a"])"},
  };
  for (const auto& c : cases) {
    Json body = parsed(c.body);
    apply_model_override(body, "x");
    EXPECT_EQ(json::to_compact(body), c.expected) << c.body;
  }
}

profiles::ProfileBridgePreference preference(bool enabled, std::optional<std::string> target) {
  profiles::ProfileBridgePreference p;
  p.enabled = enabled;
  p.target_api_type = std::move(target);
  return p;
}

// A scope is the agent, a hyphen and the client kind, and agents and kinds may contain hyphens
// themselves. `claude-desktop-anthropic` has to reach the agent `claude-desktop`; the entry saved
// for `claude` names the target anthropic and would not fit the first case, which asks for gemini.
TEST(BridgePreference, ScopeNamesAgentAndClientKindExactly) {
  profiles::ProfileDef profile;
  profile.id = "p1";
  profiles::SavedConnections saved;
  saved["p1"]["claude-desktop"].bridge["anthropic"] = preference(true, std::nullopt);
  saved["p1"]["codex"].bridge["openai-responses"] = preference(false, std::nullopt);
  saved["p1"]["gemini"].bridge["gemini"] = preference(true, "openai-chat");
  saved["p1"]["claude"].bridge["anthropic"] = preference(true, "anthropic");

  struct Case {
    std::optional<std::string> scope;
    const char* client;
    const char* target;
    bool found;
  };
  // The second case fails on the scope alone: an anthropic preference is saved for
  // `claude-desktop`, but the scope names openai-chat while the client kind passed in is
  // anthropic.
  const std::vector<Case> cases = {
      {"claude-desktop-anthropic", "anthropic", "gemini", true},  // no target kind: any fits
      {"claude-desktop-openai-chat", "anthropic", "gemini", false},
      {"Claude-Desktop-anthropic", "anthropic", "gemini", false},       // letter case counts
      {"codex-openai-responses", "openai-responses", "gemini", false},  // disabled
      {"gemini-gemini", "gemini", "openai-chat", true},
      {"gemini-gemini", "gemini", "anthropic", false},  // names another target kind
      {"claude-anthropic", "anthropic", "anthropic", true},
      {"opencode-anthropic", "anthropic", "anthropic", false},  // nothing saved
      {std::nullopt, "anthropic", "anthropic", false},
  };
  for (const auto& c : cases) {
    const auto got = bridge_preference_in(saved, profile, c.scope, c.client, c.target);
    EXPECT_EQ(got.has_value(), c.found) << c.scope.value_or("(none)") << " " << c.target;
  }
  // Saved connections are keyed by profile id first. The preference under "p1" names no target
  // kind and would accept this one, so only the changed id can make the lookup fail.
  profile.id = "other";
  EXPECT_FALSE(
      bridge_preference_in(saved, profile, "claude-desktop-anthropic", "anthropic", "anthropic"));
}

TEST(BridgePreference, StoredProfilesAreReadOnEveryCall) {
  // The directory is declared before the variable that names it, so it is destroyed after it. Both
  // must exist before the first store_profile, or the profile would be written to the data
  // directory in use outside the test.
  testing::TempDir data("bridge-preference");
  testing::ScopedEnv env("QUILLBAY_DATA_DIR", data.path().string());
  auto profile = profiles::testing::anthropic_profile("p1", "P1", "sk");
  profile.connections["claude"].bridge["anthropic"] = preference(true, std::nullopt);
  profiles::testing::store_profile(profile);
  EXPECT_TRUE(route_bridge_preference(profile, "claude-anthropic", "anthropic", "openai-chat"));

  // Stores the same id again, now without connections. An answer remembered from the first call
  // would still be a preference, so the check below also rules out caching.
  profile.connections.clear();
  profiles::testing::store_profile(profile);
  // The caller's copy still has the connection; only the stored profiles count.
  auto stale = profile;
  stale.connections["claude"].bridge["anthropic"] = preference(true, std::nullopt);
  EXPECT_FALSE(route_bridge_preference(stale, "claude-anthropic", "anthropic", "openai-chat"));
}

// A family word counts when it is the whole name, when it starts the name and a hyphen follows, or
// when it stands between two hyphens. The padded ` Opus-4[1m] ` shows that outer blanks and letter
// case do not matter, and that the family comes back in lower case.
TEST(ClaudeModelFamily, WordAloneWithHyphenOrInside) {
  struct Case {
    const char* name;
    std::optional<std::string> family;
  };
  const std::vector<Case> cases = {
      {"opus", "opus"},
      {" Opus-4[1m] ", "opus"},
      {"claude-sonnet-4-5", "sonnet"},
      {"claude-haiku-4-5-20251001", "haiku"},
      {"claude-3-opus", std::nullopt},  // the word ends the name: no "-opus-"
      {"opusx", std::nullopt},
      {"gpt-5", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(claude_model_family(c.name), c.family) << c.name;
}

// Offers two models, and their order matters: the sonnet entry is first and therefore the
// fallback, while the opus entry carries the suffix `[1m]` that the suffix cases need. googletest
// builds a fresh fixture for each test, so a test may change `pref_` without affecting the others.
class ResolveBridgeModel : public ::testing::Test {
 protected:
  ResolveBridgeModel() {
    profile_.id = "p";
    profile_.provider = "no-such-provider";
    pref_.enabled = true;
    for (const char* id : {"claude-sonnet-4-5", "claude-opus-4-1[1m]"}) {
      profiles::ProfileBridgeModelPreference model;
      model.upstream_model = id;
      pref_.models.push_back(model);
    }
  }
  std::optional<BridgeModelEntry> resolve(std::optional<std::string_view> requested) {
    return resolve_bridge_model(profile_, pref_, "anthropic", requested);
  }
  profiles::ProfileDef profile_;
  profiles::ProfileBridgePreference pref_;
};

// Letter case is ignored when names are compared. `claude-opus-4-1[200k]` shares its base name and
// family with the offered opus entry, yet 200k against 1m rules that entry out and the first one
// answers. "Default", no name and a blank name ask for nothing in particular and get the first
// entry as well.
TEST_F(ResolveBridgeModel, PicksTheEntryThatAnswersTheRequestedModel) {
  struct Case {
    std::optional<std::string_view> requested;
    const char* client_model;
  };
  const std::vector<Case> cases = {
      {"CLAUDE-SONNET-4-5", "claude-sonnet-4-5"},
      {"claude-opus-4-1", "claude-opus-4-1[1m]"},      // entry's part before its suffix
      {"claude-opus-4-5[1m]", "claude-opus-4-1[1m]"},  // same family, equal suffixes
      {"claude-haiku-4-5", "claude-sonnet-4-5"},       // family fallback: the first entry
      {"claude-opus-4-1[200k]", "claude-sonnet-4-5"},  // conflicting suffix, then fallback
      {"Default", "claude-sonnet-4-5"},
      {std::nullopt, "claude-sonnet-4-5"},
      {"  ", "claude-sonnet-4-5"},
  };
  for (const auto& c : cases) {
    const auto entry = resolve(c.requested);
    ASSERT_TRUE(entry) << c.requested.value_or("(none)");
    EXPECT_EQ(entry->model_id, c.client_model) << c.requested.value_or("(none)");
  }
}

// A name without a Claude family does not fall back to the first entry. It is trimmed and becomes
// both the client's and the upstream id, with no capabilities.
TEST_F(ResolveBridgeModel, UnknownModelGetsAnEntryOfItsOwn) {
  const auto entry = resolve(" gpt-5 ");
  ASSERT_TRUE(entry);
  EXPECT_EQ(*entry, (BridgeModelEntry{"gpt-5", "gpt-5", {}}));
}

TEST_F(ResolveBridgeModel, NoPreferenceOrNothingOfferedGivesNone) {
  // Without a preference even a named model gives none; the same name resolves below, where a
  // preference exists but offers nothing.
  EXPECT_FALSE(resolve_bridge_model(profile_, std::nullopt, "anthropic", "claude-opus-4-1"));
  pref_.models.clear();
  // Without models the connection offers what the profile has: nothing for this profile.
  EXPECT_FALSE(resolve(std::nullopt));
  // With an empty offer there is no first entry to fall back to, so a named Claude model is passed
  // through under its own name instead of giving none.
  const auto entry = resolve("claude-opus-4-1");
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->upstream_model, "claude-opus-4-1");
}

TEST(ResolveBridgeModelUpstream, EnabledModelConfigNamesTheUpstreamId) {
  profiles::ProfileDef profile;
  profile.id = "p";
  profile.provider = "deepseek";
  auto& config = profile.api_configs["anthropic"];
  config.enabled = true;
  profiles::ProfileModelConfig off;
  off.id = "my-model";
  off.enabled = false;
  profiles::ProfileModelConfig on;
  on.id = "my-model";
  // Both configs have the same id and the disabled one comes first, so a lookup that stopped at
  // the first equal id would miss the enabled one. `on` leaves `enabled` at its default.
  config.models = {off, on};
  profiles::ProfileBridgePreference pref;
  pref.enabled = true;
  profiles::ProfileBridgeModelPreference offered;
  offered.upstream_model = "deepseek-v4-pro";
  pref.models.push_back(offered);
  // The config is found by the name without its suffix: "my-model[1m]" goes upstream as
  // "my-model", while `model_id` keeps what the client asked for. The offered deepseek model is
  // not chosen, although it is the first entry.
  const auto entry = resolve_bridge_model(profile, pref, "anthropic", "my-model[1m]");
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->upstream_model, "my-model");
  EXPECT_EQ(entry->model_id, "my-model[1m]");
  EXPECT_TRUE(entry->capabilities.empty());
}

TEST(ModelCapabilities, ConfigCapabilitiesOrCatalogThenExtra) {
  profiles::ProfileDef profile;
  profile.id = "p";
  profile.provider = "deepseek";
  // A reference into the profile, so switching `enabled` further down changes what the later calls
  // see.
  auto& config = profile.api_configs["anthropic"];
  config.enabled = true;
  config.capabilities = profiles::ContentCapabilities{false, true, false};
  // The extra flags are added to the result one by one and take nothing away: {false, true, false}
  // with {true, false, false} gives {true, true, false}.
  const profiles::ContentCapabilities extra{true, false, false};

  // The enabled config's own capabilities, the catalog not consulted (it says web search).
  EXPECT_EQ(model_capabilities(profile, "anthropic", std::nullopt, extra),
            (profiles::ContentCapabilities{true, true, false}));
  // A disabled config is ignored: the catalog endpoint decides.
  config.enabled = false;
  // The third flag is set neither in the config nor in `extra`, so it must come from the catalog;
  // the config's second flag is gone.
  EXPECT_EQ(model_capabilities(profile, "anthropic", std::nullopt, extra),
            (profiles::ContentCapabilities{true, false, true}));
  // A provider the catalog does not know gives nothing but the extra capabilities.
  profile.provider = "no-such-provider";
  EXPECT_EQ(model_capabilities(profile, "anthropic", "m", std::nullopt),
            profiles::ContentCapabilities{});
  EXPECT_EQ(model_capabilities(profile, "anthropic", "m", extra), extra);
}

// A stand-alone tool with a name of the test's choosing; the injection test looks at nothing else.
struct FixedTool : api_bridge::ServiceSideTool {
  explicit FixedTool(std::string name) : name_(std::move(name)) {}
  neutral::BridgeTool definition() const override {
    neutral::BridgeTool tool;
    tool.name = name_;
    return tool;
  }
  std::expected<api_bridge::HostToolOutput, neutral::ServiceSideError> call(
      api_bridge::HostToolCall) override {
    return api_bridge::HostToolOutput{};
  }
  std::string name_;
};

TEST(InjectServiceSideTools, StreamingStopsOnlyWhenAToolWasAdded) {
  api_bridge::ServiceSideRegistration registration;
  ASSERT_TRUE(registration.register_tool(std::make_shared<FixedTool>("inspect")).has_value());
  neutral::BridgeRequest request;
  request.stream = true;
  neutral::BridgeTool own;
  own.name = "inspect";
  request.tools.push_back(own);
  // The request already has a tool called "inspect". The registered one of that name is not added
  // beside it, so the result is false and the stream flag stays as it was.
  EXPECT_FALSE(inject_service_side_tools(registration, request));
  EXPECT_TRUE(request.stream);

  request.tools.clear();
  // With the clash gone the tool is added, and adding it is what clears `stream`. The registration
  // serves both calls, so injecting does not use it up.
  EXPECT_TRUE(inject_service_side_tools(registration, request));
  EXPECT_FALSE(request.stream);
  ASSERT_EQ(request.tools.size(), 1U);
  EXPECT_EQ(request.tools[0].name, "inspect");
}

// Hosted tools are judged by kind, and one fitting tool is enough. push_back stores a copy, so
// changing `tool.kind` afterwards leaves the FileSearch entry in the list and the last check sees
// both kinds.
TEST(ProviderWebSearch, OnlyTheWebSearchKindsCount) {
  neutral::BridgeRequest request;
  EXPECT_FALSE(has_provider_web_search(request));
  neutral::HostedTool tool;
  tool.kind = neutral::HostedToolKind::FileSearch;
  request.hosted_tools.push_back(tool);
  EXPECT_FALSE(has_provider_web_search(request));
  tool.kind = neutral::HostedToolKind::XSearch;
  request.hosted_tools.push_back(tool);
  EXPECT_TRUE(has_provider_web_search(request));
}

}  // namespace
}  // namespace qb::server::bridge
