/*
 * Exercises how an agent's saved choice becomes a connection: the kind tables and defaults, the
 * lookup in an in-memory SavedConnections map, the same lookup fed from disk, and the clean-up of
 * a preference before it is saved. Two more tests cover bridge_model_entries, which draws the
 * bridged models from the preference, the profile or the provider catalog. The helpers build
 * profiles with the id "work"; the saved maps, the file path and the expected error texts depend
 * on that id. The on-disk test has to write the profile before resolving and clear the settings
 * cache after changing the settings.
 */
#include "core/profiles/agent_connection.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/config/settings_test_support.h"
#include "core/profiles/profile_files.h"

namespace qb::profiles {
namespace {

using bridge_launch::BridgeModelEntry;

// Every kind passed in is enabled and gets the model "m-<kind>", so "openai-chat" carries
// "m-openai-chat", a name the on-disk test uses again in its bridge models.
ProfileDef profile_enabling(std::vector<std::string> kinds, std::string provider = "custom") {
  ProfileDef p;
  p.id = "work";
  p.label = "Work";
  p.provider = std::move(provider);
  for (auto& kind : kinds) {
    ProfileApiConfig c;
    c.enabled = true;
    c.model = "m-" + kind;
    p.api_configs[kind] = c;
  }
  return p;
}

// Without a target the entry leaves the choice to the agent's default list, which is how the tests
// reach the default-target path.
ProfileBridgePreference bridge(bool enabled, std::optional<std::string> target = {}) {
  ProfileBridgePreference b;
  b.enabled = enabled;
  b.target_api_type = std::move(target);
  return b;
}

ProfileConnectionPreference pref(std::optional<std::string> selected,
                                 std::map<std::string, ProfileBridgePreference> bridges = {}) {
  return ProfileConnectionPreference{std::move(selected), std::move(bridges)};
}

ContentCapabilities image() {
  ContentCapabilities c;
  c.image_input = true;
  return c;
}

TEST(Connections, AgentKindsAndDefaults) {
  EXPECT_EQ(agent_api_kinds("opencode"),
            (std::vector<std::string>{"openai-responses", "openai-chat", "anthropic"}));
  EXPECT_EQ(agent_api_kinds("qb-agent"),
            (std::vector<std::string>{"anthropic", "openai-responses", "openai-chat"}));
  EXPECT_TRUE(agent_api_kinds("Claude").empty());
  EXPECT_TRUE(agent_api_kinds("kiro").empty());

  ProfileDef p = profile_enabling({"openai-chat", "anthropic"});
  p.api_configs["gemini"] = ProfileApiConfig{};  // present but off
  // The kinds were given with "openai-chat" first, but the keys of the map come back in byte
  // order; "gemini" has a config and is left out because it is off.
  EXPECT_EQ(enabled_api_kinds(p), (std::vector<std::string>{"anthropic", "openai-chat"}));
  EXPECT_TRUE(api_config_for(p, "gemini").has_value());
  // opencode's first kind, "openai-responses", is not enabled here, so its second is taken. codex
  // finds no enabled kind of its own below and falls back to its first, which is therefore no
  // proof that the profile serves it.
  EXPECT_EQ(default_client_api_kind(p, "opencode"), "openai-chat");
  EXPECT_EQ(default_client_api_kind(p, "codex"), "openai-responses");
  EXPECT_EQ(default_client_api_kind(p, "kiro"), std::nullopt);

  // A config that is present but off counts as not exposed, even though api_config_for finds it.
  EXPECT_EQ(validate_bridge_target(p, "gemini").error(),
            "profile 'work' does not expose api kind 'gemini'");
  // The subscript creates the entry. Being enabled, "odd" passes the exposure check and so reaches
  // the second error, for a name outside the known API kinds.
  p.api_configs["odd"].enabled = true;
  EXPECT_EQ(validate_bridge_target(p, "odd").error(),
            "api kind 'odd' cannot be used as a bridge target");
  EXPECT_EQ(profile_path_in("/d", "work"), std::filesystem::path("/d/work.json"));
}

TEST(Connections, ResolutionTable) {
  using Bridges = std::map<std::string, ProfileBridgePreference>;
  struct Case {
    std::string name;
    std::vector<std::string> enabled;
    std::string agent;
    std::optional<ProfileConnectionPreference> saved;
    // none: no connection; else (api_type, bridge target)
    std::optional<std::pair<std::string, std::optional<std::string>>> want;
  };
  // Each row is resolved for the profile "work". With an enabled bridge and no target, codex takes
  // "anthropic", the head of its default list, while claude passes over three kinds that are not
  // enabled and ends at "anthropic". qb-agent has no default list, so its enabled bridge yields no
  // connection at all, although the profile enables a kind it speaks. In the last row "anthropic"
  // is selected but neither enabled nor bridged, so opencode falls back to "openai-chat".
  const std::vector<Case> cases = {
      {"unknown agent", {"anthropic"}, "kiro", std::nullopt, std::nullopt},
      {"first spoken kind the profile enables",
       {"anthropic", "openai-chat"},
       "opencode",
       std::nullopt,
       std::pair{"openai-chat", std::nullopt}},
      {"codex without a spoken kind", {"openai-chat"}, "codex", std::nullopt, std::nullopt},
      {"codex bridged to chat",
       {"openai-chat"},
       "codex",
       pref("openai-responses", Bridges{{"openai-responses", bridge(true, "openai-chat")}}),
       std::pair{"openai-responses", "openai-chat"}},
      {"bridge target the profile lacks",
       {"openai-chat"},
       "codex",
       pref("openai-responses", Bridges{{"openai-responses", bridge(true, "gemini")}}),
       std::nullopt},
      {"default target ends at the agent's own kind",
       {"anthropic"},
       "claude",
       pref(std::nullopt, Bridges{{"anthropic", bridge(true)}}),
       std::pair{"anthropic", "anthropic"}},
      {"default target preference order",
       {"anthropic", "gemini", "openai-chat"},
       "codex",
       pref("openai-responses", Bridges{{"openai-responses", bridge(true)}}),
       std::pair{"openai-responses", "anthropic"}},
      {"enabled bridge without any default target blocks the direct way",
       {"anthropic"},
       "qb-agent",
       pref(std::nullopt, Bridges{{"anthropic", bridge(true)}}),
       std::nullopt},
      {"unspoken selected kind is ignored, bridge still consulted",
       {"anthropic"},
       "claude",
       pref("gemini", Bridges{{"anthropic", bridge(true, "anthropic")}}),
       std::pair{"anthropic", "anthropic"}},
      {"disabled bridge gives the direct connection",
       {"anthropic"},
       "claude",
       pref("anthropic", Bridges{{"anthropic", bridge(false, "anthropic")}}),
       std::pair{"anthropic", std::nullopt}},
      {"selected kind kept only when servable",
       {"openai-chat"},
       "opencode",
       pref("anthropic", Bridges{{"anthropic", bridge(false, "openai-chat")}}),
       std::pair{"openai-chat", std::nullopt}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ProfileDef profile = profile_enabling(c.enabled);
    SavedConnections saved;
    // Rows without a preference leave "work" out of the map, which tests the lookup with nothing
    // saved for the profile.
    if (c.saved) saved["work"][c.agent] = *c.saved;
    // A decoy under another profile's id: a lookup that ignored the id would pick up this
    // preference and its "gemini" target.
    saved["other"][c.agent] = pref("gemini", Bridges{{"anthropic", bridge(true, "gemini")}});
    const auto got = lookup_saved_connection(profile, c.agent, saved);
    // Has to be an ASSERT, because both optionals are dereferenced below; after it, an empty
    // result means that none was wanted.
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (!got) continue;
    EXPECT_EQ(got->api_type, c.want->first);
    EXPECT_EQ(got->bridge_target, c.want->second);
    if (!got->bridge_target) {
      EXPECT_TRUE(got->bridge_models.empty());
    }
  }
}

class ConnectionsOnDisk : public config::testing::TempDataDirTest {};

TEST_F(ConnectionsOnDisk, SavedPreferencesAndImageTargetApply) {
  ProfileDef stored = profile_enabling({"openai-chat"});
  ProfileBridgePreference b = bridge(true, "openai-chat");
  // The first model has no name of its own and comes back under its upstream id; the second keeps
  // "alias".
  b.models = {{"m-openai-chat", std::nullopt, {}}, {"other", "alias", {}}};
  stored.connections["codex"] = pref("openai-responses", {{"openai-responses", b}});
  ASSERT_TRUE(write_profile_file(profile_path("work"), stored.to_pretty_json()));

  // The saved connection counts, whatever the profile value carries itself.
  ProfileDef edited = stored;
  edited.connections.clear();
  auto got = resolve_agent_connection(edited, "codex");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->bridge_target, "openai-chat");
  EXPECT_EQ(got->bridge_models,
            (std::vector<BridgeModelEntry>{{"m-openai-chat", "m-openai-chat", {}},
                                           {"other", "alias", {}}}));
  EXPECT_FALSE(agent_can_use_profile(edited, "kiro"));

  write_settings(R"({"service_side": {"image_input": {"enabled": true, "profile_id": "work",
                     "api_type": " anthropic ", "model": "vision"}}})");
  // The earlier resolve may have left the old settings in the cache, so without this call the new
  // image target might go unseen.
  config::clear_settings_cache();
  got = resolve_agent_connection(edited, "codex");
  ASSERT_TRUE(got);
  // Neither stored model declares image input, so the flag can come only from the settings. The
  // spaces around " anthropic " do not make the target incomplete.
  for (const auto& m : got->bridge_models) EXPECT_TRUE(m.capabilities.image_input);
}

TEST(Connections, NormalizingAPreference) {
  ProfileDef p = profile_enabling({"anthropic", "openai-chat"});
  using Bridges = std::map<std::string, ProfileBridgePreference>;

  // A blank selection counts as no selection and becomes claude's default kind; no bridge entry is
  // added.
  auto blank = normalize_connection_preference(p, "claude", pref("  "));
  ASSERT_TRUE(blank);
  EXPECT_EQ(*blank, pref("anthropic"));

  ProfileBridgePreference enabled = bridge(true);
  // The first upstream id is trimmed but keeps its "[1m]" suffix, and its blank name becomes none.
  // The second entry is dropped for its blank upstream id, although it has a name.
  enabled.models = {{" up[1m] ", "  ", image()}, {"   ", "x", {}}};
  enabled.headers = {{" X-A", "1"}, {"X-A", "2"}, {"  ", "dropped"}};
  // A disabled entry may name a target the profile lacks, since the target is discarded and not
  // checked. Its headers go too; only the models survive.
  ProfileBridgePreference disabled_with_models = bridge(false, "gemini");
  disabled_with_models.models = {{"keep", std::nullopt, {}}};
  disabled_with_models.headers = {{"X-B", "1"}};
  const auto normalized = normalize_connection_preference(
      p, "opencode",
      pref(" openai-chat ", Bridges{{" anthropic ", enabled},
                                    {"openai-responses", disabled_with_models},
                                    {"openai-chat", bridge(false, "gemini")}}));
  ASSERT_TRUE(normalized) << normalized.error();
  // For opencode speaking "anthropic" the list starts with "openai-responses" and "gemini", which
  // this profile does not enable, so the third entry, "openai-chat", is filled in.
  ProfileBridgePreference want_enabled = bridge(true, "openai-chat");  // opencode's default
  want_enabled.models = {{"up[1m]", std::nullopt, image()}};
  want_enabled.headers = {{"X-A", "2"}};  // of " X-A" and "X-A", the later name as sent wins
  ProfileBridgePreference want_disabled = bridge(false);
  want_disabled.models = {{"keep", std::nullopt, {}}};
  EXPECT_EQ(normalized->selected_api_type, "openai-chat");
  // The "openai-chat" entry is gone: it was disabled and had no models worth keeping. The key "
  // anthropic " is stored trimmed.
  EXPECT_EQ(normalized->bridge,
            (Bridges{{"anthropic", want_enabled}, {"openai-responses", want_disabled}}));

  struct Failure {
    std::string agent;
    ProfileConnectionPreference input;
    std::string message;
  };
  // The default list for the gemini agent does not contain "gemini", so a profile with that kind
  // alone leaves an enabled bridge without a target.
  ProfileDef gemini_only = profile_enabling({"gemini"});
  // The bridge key "gemini " is rejected even though its entry is disabled, and the message quotes
  // the trimmed key.
  const std::vector<std::pair<ProfileDef, Failure>> failures = {
      {p, {"kiro", pref("anthropic"), "unsupported connection target: 'kiro'"}},
      {p, {"claude", pref("gemini"), "claude does not support api kind 'gemini'"}},
      {p,
       {"claude", pref(std::nullopt, Bridges{{"gemini ", bridge(false)}}),
        "claude does not support api kind 'gemini'"}},
      {p,
       {"claude", pref(std::nullopt, Bridges{{"anthropic", bridge(true, "gemini")}}),
        "profile 'work' does not expose api kind 'gemini'"}},
      {gemini_only,
       {"gemini", pref(std::nullopt, Bridges{{"gemini", bridge(true)}}),
        "profile 'work' has no API kind that can be used as a bridge target"}},
  };
  for (const auto& [profile, f] : failures) {
    const auto r = normalize_connection_preference(profile, f.agent, f.input);
    // Reading error() from a result that holds a value is undefined, so the test must stop here on
    // an unexpected success.
    ASSERT_FALSE(r) << f.message;
    EXPECT_EQ(r.error(), f.message);
  }
}

TEST(ConnectionsBridgeModels, ListsFromPreferenceProfileAndCatalog) {
  ProfileDef p = profile_enabling({"anthropic"});
  auto& config = p.api_configs["anthropic"];
  config.model = "M";
  config.models.resize(3);
  config.models[0].id = "M";
  config.models[0].capabilities = image();
  config.models[1].id = "X";
  config.models[1].enabled = false;
  config.models[2].id = "N";
  // "M" is both the config's main model and a listed one, yet it appears once, with the
  // capabilities of the listed entry. "X" is switched off and left out.
  EXPECT_EQ(bridge_launch::bridge_model_entries(p, nullptr, "anthropic"),
            (std::vector<BridgeModelEntry>{{"M", "M", image()}, {"N", "N", {}}}));

  config.model.reset();
  config.models.erase(config.models.begin());
  EXPECT_EQ(bridge_launch::bridge_model_entries(p, nullptr, "anthropic"),
            (std::vector<BridgeModelEntry>{{"N", "N", {}}}));

  // Preference models replace every other source; suffixes and fake ids map to the upstream.
  config.models[0].id = "M[x]";
  // After the erase, index 0 is the former "X", which was off and must be switched on to count.
  config.models[0].enabled = true;
  ProfileBridgePreference b = bridge(true);
  // " N[1m] " is trimmed and served by "N" under its full name. "M[x][1m]" loses only the final
  // suffix, giving "M[x]" under the name "F". Of the two entries named "F" the first stays, an
  // entry without an upstream id is dropped, and "[1m]" alone is kept whole because nothing would
  // remain without the suffix.
  b.models = {{" N[1m] ", std::nullopt, {}},
              {"M[x][1m]", " F ", image()},
              {"unknown", "F", {}},
              {std::nullopt, "lost", {}},
              {"  [1m]", std::nullopt, {}}};
  EXPECT_EQ(bridge_launch::bridge_model_entries(p, &b, "anthropic"),
            (std::vector<BridgeModelEntry>{
                {"N", "N[1m]", {}}, {"M[x]", "F", image()}, {"[1m]", "[1m]", {}}}));

  // A preference list whose entries are all blank gives an empty result; it does not fall back to
  // the profile's own models.
  ProfileBridgePreference blank = bridge(true);
  blank.models = {{"   ", std::nullopt, {}}};
  EXPECT_TRUE(bridge_launch::bridge_model_entries(p, &blank, "anthropic").empty());

  EXPECT_TRUE(bridge_launch::bridge_model_entries(profile_enabling({}, "no-such-provider"), nullptr,
                                                  "anthropic")
                  .empty());
}

TEST(ConnectionsBridgeModels, CatalogModelsWhenTheProfileHasNone) {
  // Any shipped provider whose first endpoint of a kind lists two or more models.
  const ProviderCatalog* provider = nullptr;
  const EndpointDef* endpoint = nullptr;
  // Bound by reference, because the addresses of the provider and its endpoint are used after the
  // loop. The !endpoint test keeps the first match.
  for (const auto& candidate : catalog::all_providers()) {
    for (std::string_view kind : {"anthropic", "openai-chat", "openai-responses", "gemini"}) {
      const auto* e = candidate.find_endpoint(kind);
      if (e && e->models.size() >= 2 && !endpoint) {
        provider = &candidate;
        endpoint = e;
      }
    }
  }
  // provider is set together with endpoint, so this check also guards the use of provider->id
  // below.
  ASSERT_NE(endpoint, nullptr);
  const ProfileDef p = profile_enabling({}, provider->id);
  std::vector<BridgeModelEntry> want;
  for (const auto& m : endpoint->models) want.push_back({m.id, m.id, {}});
  EXPECT_EQ(bridge_launch::bridge_model_entries(p, nullptr, endpoint->api_type), want);
  // Compares pointers: the result must be the catalog's own endpoint object, not an equal copy.
  EXPECT_EQ(catalog_endpoint_for(p, endpoint->api_type), endpoint);
  EXPECT_EQ(enabled_model_configs(p, endpoint->api_type), std::nullopt);
}

}  // namespace
}  // namespace qb::profiles
