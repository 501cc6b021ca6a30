/*
 * Runs the profile pass on files in a temporary data directory and checks the plan it returns.
 * Conversion cases put down one old profile, parse the planned text back and compare fields; the
 * same text is then written to disk to show that a second pass plans nothing. Skip cases look at
 * the captured log records instead, including that no key from a file appears in them. The small
 * helpers for URLs, endpoint ids and models are tested directly. Several expectations depend on
 * the catalog in use, for example on its model names and their order.
 */
#include "core/migration/legacy_profiles.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "core/log/log.h"
#include "core/profiles/catalog.h"
#include "core/profiles/profile.h"
#include "core/testing/files.h"
#include "core/testing/temp_dir.h"

namespace qb::migration {
namespace {

using profiles::ProfileDef;

// Gives each test its own data directory. The put methods write the inputs, and pass() runs the
// planner and returns its result in parsed form; it does not apply the plan, so a test that needs
// the new text on disk writes it there itself.
class LegacyProfilesTest : public ::testing::Test {
 protected:
  void put_profile(const std::string& name, std::string_view text) {
    testing::write_file(dir_ / "profiles" / name, text);
  }
  void put_agent_token(std::string_view token) {
    // The token is pasted into the JSON as it is, so it must not contain quotes or backslashes.
    testing::write_file(dir_ / "auth.json", R"({"port": 1, "token": "t", "agent_token": ")" +
                                                std::string(token) + R"("})");
  }
  // The changes of one pass, as (file name, written profile).
  std::vector<std::pair<std::string, ProfileDef>> pass() {
    std::vector<std::pair<std::string, ProfileDef>> out;
    for (const MigrationChange& change : legacy_profile_changes(dir_.path())) {
      const auto* write = std::get_if<MigrationChange::Write>(&change.change);
      // An ASSERT macro returns without a value and so cannot be used in this function; the check
      // is followed by an explicit continue.
      EXPECT_NE(write, nullptr);
      if (write == nullptr) continue;
      EXPECT_EQ(write->path.parent_path(), dir_ / "profiles");
      // Parsing the planned text shows that the profile reader accepts it, and lets the cases
      // compare fields instead of formatting.
      auto profile = ProfileDef::from_json(write->contents);
      EXPECT_TRUE(profile) << write->contents;
      if (profile) out.emplace_back(write->path.filename().native(), *std::move(profile));
    }
    return out;
  }

  testing::TempDir dir_{"legacy-profiles"};
};

// One legacy profile per case: what the pass makes of it, checked on the written ProfileDef.
TEST_F(LegacyProfilesTest, RewritesEachLegacyShapeInTodaysForm) {
  // The check runs on the single planned profile, after the loop has made sure that there is
  // exactly one.
  struct Case {
    std::string name;
    std::string text;
    std::function<void(const ProfileDef&)> check;
  };
  const Case cases[] = {
      {"qwen: provider, label and the API kinds from the catalog",
       R"({"id": "q", "label": "Qwen / DashScope", "provider": "qwen", "auth_mode": "api_key",
           "credentials": {"api_key": "k"}, "api_types": ["openai-chat"]})",
       [](const ProfileDef& p) {
         // This profile has no configs and no overrides, so the whole config comes from the
         // catalog. Most expectations are read from the same catalog entry instead of being
         // written out.
         EXPECT_EQ(p.provider, "dashscope");
         EXPECT_EQ(p.label, "Alibaba DashScope");
         ASSERT_EQ(p.api_configs.size(), 1u);
         const profiles::ProfileApiConfig& c = p.api_configs.at("openai-chat");
         const auto* endpoint =
             profiles::catalog::find_provider("dashscope")->find_endpoint("openai-chat");
         EXPECT_TRUE(c.enabled);
         EXPECT_EQ(c.endpoint_id, endpoint->effective_id());
         EXPECT_EQ(c.base_url, endpoint->default_base_url);
         EXPECT_EQ(c.append_v1_path, endpoint->append_v1_path);
         EXPECT_EQ(c.model, endpoint->models.front().id);
         // Equal counts show that no custom model was added. Index 2 needs an endpoint with at
         // least three models.
         ASSERT_EQ(c.models.size(), endpoint->models.size());
         EXPECT_EQ(c.models[2].context_window, endpoint->models[2].context_window);
         EXPECT_EQ(c.models[2].label, endpoint->models[2].label);
         EXPECT_FALSE(c.models[2].custom);
       }},
      {"dashscope: old plan endpoint ids renamed",
       R"({"id": "d", "label": "D", "provider": "dashscope", "auth_mode": "api_key",
           "api_configs": {"anthropic": {"enabled": true, "endpoint_id": "coding-cn"}}})",
       [](const ProfileDef& p) {
         // The label is not the old stock one, so it stays; the old endpoint id alone causes the
         // rewrite.
         EXPECT_EQ(p.label, "D");
         EXPECT_EQ(p.api_configs.at("anthropic").endpoint_id, "coding-plan-cn");
       }},
      {"a kind listed twice gives one config; a custom model goes first",
       R"({"id": "ds", "label": "DS", "provider": "deepseek", "auth_mode": "api_key",
           "api_types": ["anthropic", "anthropic"],
           "overrides": {"anthropic": {"model": " my-model ", "reasoning_effort": "high",
                                       "capabilities": {"image_input": true}}}})",
       [](const ProfileDef& p) {
         // The second "anthropic" finds the config made for the first and is passed over.
         ASSERT_EQ(p.api_configs.size(), 1u);
         const profiles::ProfileApiConfig& c = p.api_configs.at("anthropic");
         EXPECT_EQ(c.endpoint_id, "anthropic");  // an endpoint without id: its kind
         EXPECT_EQ(c.model, " my-model ");       // as written
         EXPECT_EQ(c.reasoning_effort, "high");
         // One custom entry followed by the two models of the catalog endpoint.
         ASSERT_EQ(c.models.size(), 3u);
         // The entry holds the trimmed id, unlike the model field above.
         EXPECT_EQ(c.models[0].id, "my-model");
         EXPECT_TRUE(c.models[0].custom);
         // The custom entry takes its capabilities from the override.
         EXPECT_TRUE(c.models[0].capabilities.image_input);
         EXPECT_EQ(c.models[1].id, "deepseek-v4-pro");
       }},
      {"a catalog model by its bracketed name is no custom model",
       R"({"id": "ds", "label": "DS", "provider": "deepseek", "auth_mode": "api_key",
           "api_types": ["openai-chat"], "overrides": {"openai-chat": {"model": "deepseek-v4-pro[1m]"}}})",
       [](const ProfileDef& p) {
         // The catalog resolves the bracketed name to a model it lists, so the two entries are the
         // catalog's own, while the config keeps the name as written.
         const profiles::ProfileApiConfig& c = p.api_configs.at("openai-chat");
         EXPECT_EQ(c.model, "deepseek-v4-pro[1m]");
         ASSERT_EQ(c.models.size(), 2u);
         EXPECT_FALSE(c.models[0].custom);
       }},
      {"a listed kind that has a config keeps it; the overrides go",
       R"({"id": "ds", "label": "DS", "provider": "deepseek", "auth_mode": "api_key",
           "api_types": ["openai-chat"], "overrides": {"openai-chat": {"model": "x"}},
           "api_configs": {"openai-chat": {"enabled": true, "model": "mine"}}})",
       [](const ProfileDef& p) {
         // The file is rewritten because the old keys are present, but the existing config is not
         // filled up from the catalog: its endpoint id and model list stay absent, and the
         // override's model "x" is lost.
         const profiles::ProfileApiConfig& c = p.api_configs.at("openai-chat");
         EXPECT_EQ(c.model, "mine");
         EXPECT_EQ(c.endpoint_id, std::nullopt);
         EXPECT_TRUE(c.models.empty());
       }},
      {"proxy moves to bridge; an existing bridge wins",
       R"({"id": "ds", "label": "DS", "provider": "deepseek", "auth_mode": "api_key",
           "api_configs": {"anthropic": {"enabled": true}},
           "connections": {
             "claude": {"proxy": {"anthropic": {"enabled": true}}},
             "pi": {"proxy": {"anthropic": {"enabled": true}},
                    "bridge": {"openai-chat": {"targetApiType": "anthropic"}}}}})",
       [](const ProfileDef& p) {
         // Here "proxy" is the only source, so its entry turns up under "bridge".
         EXPECT_TRUE(p.connections.at("claude").bridge.at("anthropic").enabled);
         const auto& pi = p.connections.at("pi").bridge;
         // With both keys present the "proxy" entry for "anthropic" is dropped and not merged in.
         ASSERT_EQ(pi.size(), 1u);
         EXPECT_EQ(pi.at("openai-chat").target_api_type, "anthropic");
       }},
      {"legacy bridge models become model entries",
       R"({"id": "ds", "label": "DS", "provider": "deepseek", "auth_mode": "api_key",
           "api_configs": {"anthropic": {"enabled": true, "model": " deepseek-v4-flash "},
                           "openai-chat": {"enabled": true}},
           "connections": {"claude": {"bridge": {
             "anthropic": {"upstreamModel": " m1 ", "fakeModelId": " "},
             "gemini": {"fakeModelId": "alias", "targetApiType": "openai-chat"},
             "openai-chat": {"fakeModelId": "x", "models": [{"upstreamModel": "kept"}]}}},
           "codex": {"bridge": {"openai-responses": {"fakeModelId": "gpt"}}}}})",
       [](const ProfileDef& p) {
         // The first entry names its upstream, so " m1 " is just trimmed, and the blank fake model
         // becomes none instead of an empty name.
         const auto& claude = p.connections.at("claude").bridge;
         ASSERT_EQ(claude.at("anthropic").models.size(), 1u);
         EXPECT_EQ(claude.at("anthropic").models[0].upstream_model, "m1");
         EXPECT_EQ(claude.at("anthropic").models[0].fake_model_id, std::nullopt);
         // The target's effective model: the catalog's first, as the config names none.
         ASSERT_EQ(claude.at("gemini").models.size(), 1u);
         EXPECT_EQ(claude.at("gemini").models[0].upstream_model, "deepseek-v4-pro");
         EXPECT_EQ(claude.at("gemini").models[0].fake_model_id, "alias");
         EXPECT_EQ(claude.at("gemini").target_api_type, "openai-chat");
         // The entry already has a model list, so its old fake model "x" adds nothing.
         EXPECT_EQ(claude.at("openai-chat").models.size(), 1u);
         // Codex speaking Responses prefers anthropic: its trimmed configured model.
         const auto& codex = p.connections.at("codex").bridge.at("openai-responses");
         // This entry names neither an upstream nor a target, so both the default target kind and
         // that kind's effective model come into play.
         ASSERT_EQ(codex.models.size(), 1u);
         EXPECT_EQ(codex.models[0].upstream_model, "deepseek-v4-flash");
         EXPECT_EQ(codex.models[0].fake_model_id, "gpt");
       }},
      {"a fake model whose target has no effective model stays without models",
       R"({"id": "az", "label": "AZ", "provider": "azure", "auth_mode": "api_key",
           "api_configs": {"openai-responses": {"enabled": true, "base_url": "https://a"}},
           "connections": {"claude": {"bridge": {"anthropic": {"fakeModelId": "alias"}}}}})",
       [](const ProfileDef& p) {
         // The config names no model and no other source gives one, so no mapping is made. The
         // file is still rewritten, since the old key is present.
         EXPECT_TRUE(p.connections.at("claude").bridge.at("anthropic").models.empty());
       }},
      {"kimi without an anthropic kind: only the provider",
       R"({"id": "k", "label": "K", "provider": "kimi", "auth_mode": "api_key",
           "api_configs": {"openai-chat": {"enabled": true, "endpoint_id": "moonshot-cn"}}})",
       [](const ProfileDef& p) {
         // Without an "anthropic" kind the coding plan fix does not run, and the endpoint id is
         // kept.
         EXPECT_EQ(p.provider, "moonshot");
         EXPECT_EQ(p.api_configs.at("openai-chat").endpoint_id, "moonshot-cn");
       }},
      {"kimi coding plan: the anthropic kind on its own endpoint",
       R"({"id": "k", "label": "K", "provider": "kimi", "auth_mode": "api_key",
           "api_types": ["anthropic"],
           "overrides": {"anthropic": {"base_url": "https://api.kimi.com/coding//"}},
           "api_configs": {"openai-chat": {"enabled": true, "base_url": "https://api.kimi.com/coding/"}}})",
       [](const ProfileDef& p) {
         // The override's URL ends in two slashes; once they are cut it equals the old address and
         // is cleared, so the catalog's URL with one slash is filled in.
         const profiles::ProfileApiConfig& c = p.api_configs.at("anthropic");
         EXPECT_EQ(c.endpoint_id, "kimi-coding");
         EXPECT_EQ(c.base_url, "https://api.kimi.com/coding/");  // the catalog's
         // The override names no model, so the first one of the "kimi-coding" endpoint is taken.
         EXPECT_EQ(c.model, "kimi-for-coding");
         // Only the anthropic kind is fixed.
         EXPECT_EQ(p.api_configs.at("openai-chat").base_url, "https://api.kimi.com/coding/");
       }},
      {"gemini: CLI sign-in and the OpenAI-compatible endpoint renamed",
       R"({"id": "g", "label": "G", "provider": "gemini", "auth_mode": "oauth_via_cli",
           "api_configs": {"openai-chat": {"enabled": true, "endpoint_id": "openai-compatible"}}})",
       [](const ProfileDef& p) {
         // Both reasons for the gemini fix are present in this profile, and both fields must
         // change in one pass.
         EXPECT_EQ(p.auth_mode, profiles::AuthMode::GoogleOauth);
         EXPECT_EQ(p.api_configs.at("openai-chat").endpoint_id, "gemini-api");
       }},
      {"azure: chat becomes responses and its override is dropped",
       R"({"id": "az", "label": "AZ", "provider": "azure", "auth_mode": "api_key",
           "api_types": ["openai-chat", "openai-responses"],
           "overrides": {"openai-chat": {"base_url": "https://chat"},
                         "openai-responses": {"base_url": "https://responses"}}})",
       [](const ProfileDef& p) {
         ASSERT_EQ(p.api_configs.size(), 1u);
         EXPECT_EQ(p.api_configs.at("openai-responses").base_url, "https://responses");
       }},
      {"azure: a chat-only profile takes its override and config to responses",
       R"({"id": "az", "label": "AZ", "provider": "azure", "auth_mode": "api_key",
           "api_types": ["openai-chat"], "overrides": {"openai-chat": {"base_url": "https://c"}}})",
       [](const ProfileDef& p) {
         // Only chat is listed, so its override moves to the new kind first and is then converted
         // into a config with the same URL.
         ASSERT_EQ(p.api_configs.size(), 1u);
         EXPECT_EQ(p.api_configs.at("openai-responses").base_url, "https://c");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes the previous case's output, so that the plan can only concern this case's file.
    std::filesystem::remove_all(dir_ / "profiles");
    put_profile("p.json", c.text);
    log::CaptureSink sink;
    auto changes = pass();
    // A successful conversion must not log a warning on the way.
    EXPECT_TRUE(sink.records().empty());
    // Ends the test here if it fails, since the next line reads the first element.
    ASSERT_EQ(changes.size(), 1u);
    c.check(changes[0].second);
    // The pass over its own output plans nothing.
    testing::write_file(dir_ / "profiles" / "p.json", changes[0].second.to_pretty_json());
    // Without this property the migration would rewrite the same file on each run.
    EXPECT_TRUE(pass().empty());
  }
}

TEST_F(LegacyProfilesTest, KeepsTheLocalAgentKeyEqualToTheAgentToken) {
  // The same 64 characters in both cases, to show that the stored token is used in lower case.
  const std::string upper(64, 'A');
  const std::string lower(64, 'a');
  // The two URLs cover an upper-case host with a port and a host without one, each with a
  // different path prefix. Two local configs must still give a single change.
  put_profile("local.json", R"({"id": "local", "label": "L", "provider": "custom",
    "auth_mode": "api_key", "credentials": {"api_key": "old"},
    "api_configs": {"anthropic": {"enabled": true, "base_url": "http://LOCALHOST:12358/qb/local-agent/claude"},
                    "openai-chat": {"enabled": true, "base_url": "http://127.0.0.1/local-agent/x"}}})");
  // The host is local but the path is not that of the agent API, so the old key must stay and the
  // file must not appear in the plan.
  put_profile("remote.json", R"({"id": "remote", "label": "R", "provider": "custom",
    "auth_mode": "api_key", "credentials": {"api_key": "old"},
    "api_configs": {"anthropic": {"enabled": true, "base_url": "http://localhost/qb/other"}}})");

  EXPECT_TRUE(pass().empty());  // no stored token: nothing to keep equal

  put_agent_token(upper);
  auto changes = pass();
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_EQ(changes[0].first, "local.json");
  // The key is written in lower case although the token file holds upper case.
  EXPECT_EQ(changes[0].second.credentials.at("api_key"), lower);
  EXPECT_EQ(changes[0].second.api_configs.size(), 2u);

  testing::write_file(dir_ / "profiles" / "local.json", changes[0].second.to_pretty_json());
  // The token file still holds upper case, so this also shows that the comparison uses the
  // lower-case form; otherwise the file would be planned again.
  EXPECT_TRUE(pass().empty());
  put_agent_token(std::string(64, 'b'));
  ASSERT_EQ(pass().size(), 1u);  // a rotated token is taken again
  // With 63 characters the token is not valid and counts as absent, so the key written earlier is
  // left alone.
  put_agent_token(std::string(63, 'b'));
  EXPECT_TRUE(pass().empty());
}

TEST_F(LegacyProfilesTest, SkipsFilesItCannotReadOrConvertAndLeavesCurrentOnesAlone) {
  struct Case {
    std::string name;
    std::string text;
    std::string message;  // empty: not listed and nothing logged
    // A part of the logged error text, so the cases do not depend on the full wording.
    std::string error;
  };
  // The cases follow the stages of the pass: a current profile and names the listing leaves out,
  // then syntax, a field of the wrong type, bad UTF-8, an unknown provider, a missing endpoint and
  // a result the catalog check refuses. The syntax and wrong-type cases hold a key-like value that
  // an error message might quote.
  const Case cases[] = {
      {"current.json",
       R"({"id": "current", "label": "C", "provider": "deepseek", "auth_mode": "api_key",
           "api_configs": {"anthropic": {"enabled": true}}})",
       "", ""},
      {"caps.JSON", R"({"id": "x", "api_types": ["anthropic"]})", "", ""},
      {"later.json.bak", "not json", "", ""},
      {"syntax.json", R"({"credentials": {"api_key": "sk-secret)",
       "skipping invalid profile during migration", "parse error"},
      {"record.json",
       R"({"id": "r", "label": "R", "provider": "deepseek", "auth_mode": "api_key",
           "use_settings_proxy": "sk-secret"})",
       "skipping invalid profile during migration", "invalid type: string, expected a boolean"},
      {"text.json", "{\"id\": \"\xff\"}", "skipping unreadable profile during migration",
       "stream did not contain valid UTF-8"},
      {"unknown.json", R"({"id": "u", "label": "U", "provider": "nope", "auth_mode": "api_key"})",
       "skipping incomplete profile migration", "unknown provider 'nope'"},
      {"endpoint.json",
       R"({"id": "e", "label": "E", "provider": "deepseek", "auth_mode": "api_key",
           "api_types": ["anthropic", "gemini"]})",
       "skipping incomplete profile migration",
       "provider 'deepseek' has no endpoint for legacy api type 'gemini'"},
      {"blank.json",
       R"({"id": "b", "label": " ", "provider": "deepseek", "auth_mode": "api_key",
           "api_types": ["anthropic"]})",
       "skipping invalid profile migration", "profile label must not be empty"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(dir_ / "profiles");
    put_profile(c.name, c.text);
    log::CaptureSink sink;
    // Calls the planner directly, as no planned text is expected that pass() could parse.
    EXPECT_TRUE(legacy_profile_changes(dir_.path()).empty());
    const auto records = sink.records();
    if (c.message.empty()) {
      EXPECT_TRUE(records.empty());
      continue;
    }
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, log::Level::Warn);
    EXPECT_EQ(records[0].message, c.message);
    // The fields are read by position below, so their number is checked first.
    ASSERT_EQ(records[0].fields.size(), 2u);
    EXPECT_EQ(records[0].fields[0].key, "path");
    EXPECT_EQ(records[0].fields[0].value, (dir_ / "profiles" / c.name).native());
    EXPECT_EQ(records[0].fields[1].key, "error");
    EXPECT_NE(records[0].fields[1].value.find(c.error), std::string::npos)
        << records[0].fields[1].value;
    // No part of the key-like values from the inputs may reach the log.
    EXPECT_EQ(records[0].fields[1].value.find("sk-"), std::string::npos);
  }
}

TEST_F(LegacyProfilesTest, TheProfilesFolderMissingIsSilentAndUnlistableIsReported) {
  // One sink serves the whole test, so its record count adds up over the steps: none, then one,
  // then two.
  log::CaptureSink sink;
  EXPECT_TRUE(legacy_profile_changes(dir_.path()).empty());
  EXPECT_TRUE(sink.records().empty());

  // A regular file in place of the folder makes listing fail with an error other than "not found",
  // which must be reported.
  testing::write_file(dir_ / "profiles", "a file");
  EXPECT_TRUE(legacy_profile_changes(dir_.path()).empty());
  ASSERT_EQ(sink.records().size(), 1u);
  EXPECT_EQ(sink.records()[0].message, "skipping unreadable profiles directory during migration");

  std::filesystem::remove(dir_ / "profiles");
  // A folder passes the listing, which looks at names only, and then fails when it is read as a
  // file. The warning is therefore the one for a profile, not the one for the directory.
  std::filesystem::create_directories(dir_ / "profiles" / "folder.json");
  EXPECT_TRUE(legacy_profile_changes(dir_.path()).empty());
  ASSERT_EQ(sink.records().size(), 2u);
  EXPECT_EQ(sink.records()[1].message, "skipping unreadable profile during migration");
}

TEST(LegacyProfileHelpersTest, LocalAgentApiAddresses) {
  struct Case {
    std::string url;
    bool local;
  };
  // The false cases each miss one condition: the path must begin with the prefix, the scheme must
  // be lower case, a path must follow the host, the prefix needs its final slash, and the host
  // must match as a whole, so "user@localhost" fails.
  const Case cases[] = {
      {"http://LocalHost:12358/qb/local-agent/claude", true},
      {"https://127.0.0.1/local-agent/", true},
      {"http://localhost/qb/local-agent/", true},
      {"http://localhost:1/qb/other/local-agent/", false},
      {"HTTP://localhost/qb/local-agent/", false},
      {"http://localhost", false},
      {"http://localhost/qb/local-agent", false},
      {"http://127.0.0.2/local-agent/", false},
      {"http://example.com/qb/local-agent/", false},
      {"http://user@localhost/local-agent/", false},
      {"ftp://localhost/local-agent/", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_local_agent_api_url(c.url), c.local) << c.url;
}

TEST(LegacyProfileHelpersTest, LegacyEndpointIdsAndEffectiveModels) {
  EXPECT_EQ(rename_legacy_endpoint_id("coding-cn"), "coding-plan-cn");
  EXPECT_EQ(rename_legacy_endpoint_id("standard-cn"), "token-plan-cn");
  EXPECT_EQ(rename_legacy_endpoint_id("coding-global"), "coding-plan");
  EXPECT_EQ(rename_legacy_endpoint_id("standard-global"), "token-plan");
  // Ids are compared with their case, so this one is passed through unchanged.
  EXPECT_EQ(rename_legacy_endpoint_id("Coding-CN"), "Coding-CN");
  EXPECT_EQ(rename_legacy_endpoint_id(std::nullopt), std::nullopt);

  const profiles::ProviderCatalog& deepseek = *profiles::catalog::find_provider("deepseek");
  // Builds a config from JSON text, so that absent fields get the values a real file would give
  // them; value() throws if the text does not convert.
  auto config = [](std::string_view text) {
    return json::from_json<profiles::ProfileApiConfig>(json::Json::parse(text)).value();
  };
  EXPECT_EQ(effective_kind_model(deepseek, "anthropic", config(R"({"model": " m "})")), "m");
  // The blank model is ignored, the first list entry is disabled and the second has a blank id, so
  // the third is used and trimmed to "on".
  EXPECT_EQ(effective_kind_model(deepseek, "anthropic", config(R"({"model": " ", "models": [
                {"id": "off", "enabled": false}, {"id": " "}, {"id": " on "}]})")),
            "on");
  // With nothing configured, the first model of the catalog endpoint is used.
  EXPECT_EQ(effective_kind_model(deepseek, "anthropic", config("{}")), "deepseek-v4-pro");
  // An unknown endpoint id must not fall back to the default endpoint's model.
  EXPECT_EQ(effective_kind_model(deepseek, "anthropic", config(R"({"endpoint_id": "other"})")),
            std::nullopt);
  // The provider has no endpoint for this kind, so there is no model either.
  EXPECT_EQ(effective_kind_model(deepseek, "gemini", config("{}")), std::nullopt);
}

}  // namespace
}  // namespace qb::migration
