/*
 * Runs the model profile handlers against a data directory and compares their answers with what
 * ends up on disk. Small helpers build a request body, parse a successful answer and read a
 * profile's JSON file, so a test can follow a value from the request into storage and back out
 * through the lists. The tests cover credential masking, the derived summaries and launch targets,
 * the refusals with their exact texts, and the stored order. Calls within a test share the
 * directory, so later checks rely on what earlier calls stored.
 */
#include "server/api/profiles.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "core/fs/read.h"
#include "core/json/parse.h"
#include "server/api/answers_test_support.h"
#include "server/api/settings_secrets.h"

namespace qb::server::api {
namespace {

namespace stdfs = std::filesystem;

class ProfilesApi : public testing::HandlerTest {
 protected:
  // A status other than 200 is recorded with the body as its message, but the test goes on; a body
  // that is not JSON comes back as a null value.
  json::Json ok_json(const web_server::Response& answer) {
    EXPECT_EQ(answer.status, 200u) << answer.body;
    auto doc = json::parse(answer.body);
    return doc ? *doc : json::Json();
  }
  // Reads the file directly instead of asking the API, because the answers mask the key and could
  // not show what was really stored. A missing or unparsable file gives a null value.
  json::Json stored_profile(const std::string& id) {
    auto text = fs::read_file(data() / "profiles" / (id + ".json"));
    if (!text) return {};
    auto doc = json::parse(*text);
    return doc ? *doc : json::Json();
  }
  // The pieces are pasted in without escaping, so `label` and `key` must hold no quotes or
  // backslashes, and `configs` must itself be JSON text.
  static std::string draft(const std::string& label, const std::string& key,
                           const std::string& configs = R"({"openai-chat":{"enabled":true}})") {
    return R"({"label":")" + label +
           R"(","provider":"deepseek","auth_mode":"api_key","credentials":{"api_key":")" + key +
           R"("},"api_configs":)" + configs + "}";
  }
  // Keeps the list's order, so comparing the result checks the sequence as well as the membership.
  static std::vector<std::string> ids(const json::Json& list) {
    std::vector<std::string> out;
    for (const auto& item : list) out.push_back(item["id"]);
    return out;
  }
};

TEST_F(ProfilesApi, CreateReadAndEditKeepCredentialsHidden) {
  EXPECT_EQ(call(profiles::list_model_profiles).body, "[]");
  EXPECT_EQ(call(profiles::list_profiles).body, "[]");

  json::Json created = ok_json(call(profiles::create_model_profile, draft("Deep", "sk-live-1")));
  const std::string id = created["id"];
  EXPECT_TRUE(id.starts_with("deepseek-"));
  // The generated id is the provider, a dash and 12 more characters: 9 + 12 = 21 in all.
  EXPECT_EQ(id.size(), std::string("deepseek-").size() + 12);
  EXPECT_EQ(created["credentials"]["api_key"], kSecretMask);
  EXPECT_EQ(stored_profile(id)["credentials"]["api_key"], "sk-live-1");
  struct stat info {};
  ASSERT_EQ(::stat((data() / "profiles" / (id + ".json")).c_str(), &info), 0);
  // The mask drops the file type bits and leaves the permissions: only the owner may read or write
  // a file that holds a key in plain text.
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  json::Json read = ok_json(call(profiles::get_model_profile, {}, {{"id", id}}));
  // Searches the whole answer, so the key turning up under any field would fail the test.
  EXPECT_EQ(read.dump().find("sk-live-1"), std::string::npos);
  EXPECT_FALSE(read.contains("use_settings_proxy"));

  // A draft sent back with the mask keeps the stored key; a new key replaces it.
  ok_json(call(profiles::update_model_profile, draft("Renamed", std::string(kSecretMask)),
               {{"id", id}}));
  EXPECT_EQ(stored_profile(id)["credentials"]["api_key"], "sk-live-1");
  EXPECT_EQ(stored_profile(id)["label"], "Renamed");
  ok_json(call(profiles::update_model_profile, draft("Renamed", "sk-live-2"), {{"id", id}}));
  EXPECT_EQ(stored_profile(id)["credentials"]["api_key"], "sk-live-2");

  std::string summaries = call(profiles::list_model_profiles).body;
  std::string launches = call(profiles::list_profiles).body;
  // The shared prefix catches both the first key and its replacement.
  EXPECT_EQ(summaries.find("sk-live"), std::string::npos);
  EXPECT_EQ(launches.find("sk-live"), std::string::npos);
}

TEST_F(ProfilesApi, SummaryShowsModelsHeadersAndTargets) {
  // Updating an id that was never stored creates the profile. The draft mixes a padded model name,
  // a padded, a blank and a disabled header, and a disabled api kind, to show below what the
  // summary trims and what it drops.
  ok_json(call(profiles::update_model_profile, draft("A", "k", R"({
                 "openai-chat":{"enabled":true,"model":"  mine  ",
                   "headers":[{"name":" X-A ","value":"1"},{"name":" ","value":"2"},
                              {"name":"X-B","value":"3","enabled":false}]},
                 "anthropic":{"enabled":false}})"),
               {{"id", "alpha"}}));
  json::Json list = ok_json(call(profiles::list_model_profiles));
  ASSERT_EQ(list.size(), 1u);
  const json::Json& s = list[0];
  std::vector<std::string> keys;
  for (auto it = s.begin(); it != s.end(); ++it) keys.push_back(it.key());
  // Compares the exact key list in order, so an added, missing or moved key fails.
  EXPECT_EQ(keys,
            (std::vector<std::string>{"id", "label", "provider", "providerLabel", "providerIcon",
                                      "authMode", "apiTypes", "launchTargets", "apiTypeModels",
                                      "apiTypeModelOptions", "apiTypeHeaders"}));
  EXPECT_EQ(s["providerLabel"], "DeepSeek");
  EXPECT_EQ(s["apiTypes"], json::Json::array({"openai-chat"}));
  EXPECT_EQ(s["apiTypeModels"]["openai-chat"], "mine");
  // The typed model comes first, before the catalog's models.
  ASSERT_GE(s["apiTypeModelOptions"]["openai-chat"].size(), 2u);
  EXPECT_EQ(s["apiTypeModelOptions"]["openai-chat"][0],
            (json::Json{{"id", "mine"}, {"label", nullptr}}));
  // " X-A " is trimmed and kept; the header with the blank name and the disabled X-B are gone.
  EXPECT_EQ(s["apiTypeHeaders"], (json::Json{{"openai-chat", {{"X-A", "1"}}}}));
  EXPECT_EQ(ids(s["launchTargets"]), (std::vector<std::string>{"qb-agent", "pi", "opencode"}));
  for (const auto& target : s["launchTargets"]) EXPECT_EQ(target["apiType"], "openai-chat");

  json::Json launch = ok_json(call(profiles::list_profiles));
  ASSERT_EQ(launch.size(), 1u);
  EXPECT_EQ(ids(launch[0]["launch_targets"]),
            (std::vector<std::string>{"qb-agent", "pi", "opencode"}));
  EXPECT_TRUE(launch[0]["launch_targets"][0]["bridge_target_api_type"].is_null());
}

TEST_F(ProfilesApi, StoreRefusalsAndIdRules) {
  struct Case {
    web_server::Response answer;
    unsigned status;
    std::string text;
  };
  // The initializers run from top to bottom, so all requests are finished before the loop compares
  // anything. Reading the id "Upper" is a plain 404, while writing or deleting it is a 400;
  // deleting a valid id that was never stored still succeeds.
  const Case cases[] = {
      {call(profiles::get_model_profile, {}, {{"id", "Upper"}}), 404, "profile 'Upper' not found"},
      {call(profiles::delete_model_profile, {}, {{"id", "Upper"}}), 400,
       "invalid profile id 'Upper'"},
      {call(profiles::update_model_profile, draft("A", "k"), {{"id", "Upper"}}), 400,
       "invalid profile id 'Upper': must match ^[a-z0-9_-]{1,64}$"},
      {call(profiles::update_model_profile, draft(" ", "k"), {{"id", "ok"}}), 400,
       "profile label must not be empty"},
      {call(profiles::update_model_profile, draft("A", "k", "{}"), {{"id", "ok"}}), 400,
       "profile must declare at least one api kind"},
      {call(profiles::create_model_profile,
            R"({"label":"A","provider":" deepseek ","auth_mode":"api_key",
                "api_configs":{"openai-chat":{"enabled":true}}})"),
       400, "unknown provider ' deepseek '"},
      {call(profiles::create_model_profile,
            R"({"label":"A","provider":"Deep Seek","auth_mode":"api_key"})"),
       400,
       "invalid provider id 'Deep Seek': generated profile ids require ^[a-z0-9_-]{1,64}$ "
       "provider ids"},
      {call(profiles::update_model_profile, draft("A", "k", R"({"gemini":{"enabled":true}})"),
            {{"id", "ok"}}),
       400, "provider 'deepseek' does not support api kind 'gemini'"},
      {call(profiles::delete_model_profile, {}, {{"id", "never-stored"}}), 200,
       R"({"deleted":"never-stored"})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.answer.status, c.status) << c.text;
    EXPECT_EQ(c.answer.body, c.text);
  }
  // Three of the refused updates named this id, and none of them may leave a file behind.
  EXPECT_FALSE(stdfs::exists(data() / "profiles" / "ok.json"));
}

TEST_F(ProfilesApi, OrderAndDeleteReadBack) {
  for (const char* id : {"a", "b", "c"}) {
    ok_json(call(profiles::update_model_profile, draft(std::string("L-") + id, "k"), {{"id", id}}));
  }
  EXPECT_EQ(ids(ok_json(call(profiles::list_model_profiles))),
            (std::vector<std::string>{"a", "b", "c"}));
  // The repeated "b" counts once, "unknown" is ignored and " c " is trimmed, which gives b, c; the
  // unlisted "a" then follows at the end.
  json::Json ordered =
      ok_json(call(profiles::order_model_profiles, R"({"profile_ids":["b","b","unknown"," c "]})"));
  EXPECT_EQ(ids(ordered), (std::vector<std::string>{"b", "c", "a"}));
  // With no ids listed, every profile counts as unlisted and the earlier order stands.
  EXPECT_EQ(ids(ok_json(call(profiles::order_model_profiles, R"({"profile_ids":[]})"))),
            (std::vector<std::string>{"b", "c", "a"}));

  EXPECT_EQ(call(profiles::delete_model_profile, {}, {{"id", "c"}}).body, R"({"deleted":"c"})");
  EXPECT_EQ(ids(ok_json(call(profiles::list_profiles))), (std::vector<std::string>{"b", "a"}));
  // Deleting also removes the id from the order kept in the settings, not just the profile.
  EXPECT_EQ(stored_settings()["profile_order"], json::Json::array({"b", "a"}));
  EXPECT_EQ(call(profiles::get_model_profile, {}, {{"id", "c"}}).status, 404u);
}

}  // namespace
}  // namespace qb::server::api
