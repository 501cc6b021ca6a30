#include "core/migration/settings.h"

#include <gtest/gtest.h>

#include <string>

namespace qb::migration {
namespace {

using json::Json;

// Each case: the document before, after (compact, member order significant) and whether it
// counts as changed.
TEST(NormalizeSettingsTest, BringsLegacyKeysToTheirCurrentNamesAndPlaces) {
  struct Case {
    std::string before;
    std::string after;
    bool changed;
  };
  const Case cases[] = {
      // The last member moves into the gap; the renamed value goes last.
      {R"({"bridge":{"port":1},"x":1,"y":2})", R"({"y":2,"x":1,"api_bridge":{"port":1}})", true},
      // An existing current member wins; the legacy one is dropped and still counts.
      {R"({"bridge":{"port":1},"api_bridge":{"port":2}})", R"({"api_bridge":{"port":2}})", true},
      // Among several legacy keys the first present wins.
      {R"({"local_api":{"a":2},"localAgentApi":{"a":1}})", R"({"local_agent_api":{"a":1}})", true},
      {R"({"working_dir":"/w","serviceSide":{},"im_remote":{}})",
       R"({"remote":{},"service_side":{}})", true},
      // Nested steps see the objects as the renames left them.
      {R"({"searchTool":{"maxResults":3,"num_results":9,"command":"qb","sources":{
           "brave":{"key":"k","apiKey":"K","keyEnv":"E","url":"u"},"off":false}}})",
       R"({"search_tool":{"stdio_path":"qb","max_results":3,"sources":{"brave":{"api_key":"K",
           "api_key_env":"E","base_url":"u"},"off":false}}})",
       true},
      {R"({"bridge":{"rate_limit_retry":{"delay":2,"retries":3},"replaceProviderWebSearch":true}})",
       R"({"api_bridge":{"retry_429":{"delay_seconds":2,"max_retries":3},
           "replace_provider_web_search":true}})",
       true},
      {R"({"api_bridge":{"retry_429":5,"rate_limit_retry":{"delay":1}}})",
       R"({"api_bridge":{"retry_429":5}})", true},
      {R"({"service_side":{"imageInput":{"profileId":"p","apiType":"gemini"}}})",
       R"({"service_side":{"image_input":{"profile_id":"p","api_type":"gemini"}}})", true},
      {R"({"im_remote":{"channels":{"wecom":{"agentId":"claude","agent":"codex","profile":"p",
           "workspace":"/w","workspacePath":"/w"},"bad":1}}})",
       R"({"remote":{"channels":{"wecom":{"profile_id":"p","agent_id":"claude"},"bad":1}}})", true},
      {R"({"proxy":{"url":"http://p","other":1}})",
       R"({"proxy":{"other":1,"http_proxy":"http://p"}})", true},
      // The launcher's workspace moves to the top unless a default workspace exists.
      {R"({"launcher":{"workspace":"/a","x":1}})",
       R"({"launcher":{"x":1},"default_workspace":"/a"})", true},
      {R"({"default_workspace":"/b","launcher":{"workspace":"/a"}})",
       R"({"default_workspace":"/b","launcher":{}})", true},
      {R"({"startkit":{"toolchain_mode":"managed"}})",
       R"({"startkit":{"toolchain_mode":"managed","portable_toolchain":true}})", true},
      {R"({"startkit":{"portableToolchain":false,"toolchain_mode":"managed"}})",
       R"({"startkit":{"toolchain_mode":"managed","portable_toolchain":false}})", true},
      {R"({"startkit":{"toolchain_mode":"Managed"}})",
       R"({"startkit":{"toolchain_mode":"Managed"}})", false},
      {R"({"startkit":{"toolchain_mode":" managed"}})",
       R"({"startkit":{"toolchain_mode":" managed"}})", false},
      {R"({"integrations":{"mcp_auto_install":true},"z":0})", R"({"z":0})", true},
      {R"({"integrations":{"auto_install_skills":true,"keep":1}})",
       R"({"integrations":{"keep":1}})", true},
      // An empty integrations object goes, but alone is no reason to rewrite the file.
      {R"({"integrations":{},"z":0})", R"({"z":0})", false},
      // Members that are no objects are left alone.
      {R"({"launcher":"x","startkit":[1],"search_tool":{"sources":[{"apiKey":"k"}]}})",
       R"({"launcher":"x","startkit":[1],"search_tool":{"sources":[{"apiKey":"k"}]}})", false},
      {R"({"api_bridge":{"retry_429":{"delay_seconds":1}},"workspaces":[]})",
       R"({"api_bridge":{"retry_429":{"delay_seconds":1}},"workspaces":[]})", false},
      {"[1,2]", "[1,2]", false},
  };
  for (const Case& c : cases) {
    Json doc = Json::parse(c.before);
    EXPECT_EQ(normalize_settings(doc), c.changed) << c.before;
    EXPECT_EQ(doc.dump(), Json::parse(c.after).dump()) << c.before;
  }
}

}  // namespace
}  // namespace qb::migration
