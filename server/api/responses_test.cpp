/*
 * Pins the exact JSON text that write_json produces for the API response records, so a renamed
 * key, a changed field order or a different treatment of absent values fails a string comparison.
 * Records are built by position, serialised through one shared helper and compared as whole
 * bodies. Absent values follow two conventions: some records keep the key and write null, others
 * drop the key. The last test also covers the failing path, where the write returns an error.
 */
#include "server/api/responses.h"

#include <gtest/gtest.h>

namespace qb::server::api {
namespace {

// Serialises into a fresh string. The check is non-fatal, so after a failed write the caller still
// compares whatever the string holds; the error text is read only when the write did fail.
template <class T>
std::string body(const T& record) {
  std::string out;
  auto written = write_json(record, out);
  EXPECT_TRUE(written.has_value()) << written.error();
  return out;
}

// Each case pairs a produced body with its full expected text. Empty lists must appear as [] and
// not vanish, and the largest 64-bit upload size must come out as 18446744073709551615, with no
// rounding through a floating-point number.
TEST(ApiBodies, ServiceWorkspaceAndUploadBodies) {
  const ServiceInfoResponse info{"quillbay-server",
                                 "0.7.25",
                                 12358,
                                 "server",
                                 "token",
                                 "/home/u/.quillbay",
                                 "/home/u/.quillbay/settings.json",
                                 "/opt/qb/dist",
                                 true,
                                 false};
  const WorkspaceItem builtin{"/home/u/.quillbay/workspaces", true, true};
  // A path with a non-ASCII letter and quotes: the letter must pass through as UTF-8, while each
  // quote gets a backslash in the JSON text.
  const WorkspaceItem proj{"/src/ä \"q\"", false, false};
  struct Case {
    std::string got;
    std::string want;
  };
  // A launch target without a bridge type still carries bridge_target_api_type, as null. The
  // filled sync response keeps wecom before qq, so the writer does not sort lists.
  const Case cases[] = {
      {body(ServiceHealthResponse{true, "quillbay-server", "0.7.25"}),
       R"({"ok":true,"service":"quillbay-server","version":"0.7.25"})"},
      {body(info),
       R"({"service":"quillbay-server","version":"0.7.25","port":12358,"mode":"server",)"
       R"("auth_mode":"token","data_dir":"/home/u/.quillbay",)"
       R"("settings_path":"/home/u/.quillbay/settings.json","web_dist_path":"/opt/qb/dist",)"
       R"("host_search_available":true,"replace_provider_web_search":false})"},
      {body(WorkspacesResponse{{}, "/w"}), R"({"workspaces":[],"default_workspace":"/w"})"},
      {body(WorkspaceCreateResponse{proj, {builtin, proj}, builtin.path}),
       R"({"workspace":{"path":"/src/ä \"q\"","is_default":false,"is_builtin":false},)"
       R"("workspaces":[{"path":"/home/u/.quillbay/workspaces","is_default":true,"is_builtin":true},)"
       R"({"path":"/src/ä \"q\"","is_default":false,"is_builtin":false}],)"
       R"("default_workspace":"/home/u/.quillbay/workspaces"})"},
      {body(ChatUploadResponse{"u1", "a.png", "image/png", UINT64_MAX, "qb-upload://u1"}),
       R"({"id":"u1","name":"a.png","mime_type":"image/png","size":18446744073709551615,)"
       R"("uri":"qb-upload://u1"})"},
      {body(std::vector<ProfileListItem>{{"kimi",
                                          "Kimi",
                                          "moonshot",
                                          {{"claude", "Claude Code", "anthropic", std::nullopt},
                                           {"codex", "Codex", "openai-responses", "openai-chat"}}},
                                         {"bare", "Bare", "custom", {}}}),
       R"([{"id":"kimi","label":"Kimi","provider":"moonshot","launch_targets":[)"
       R"({"id":"claude","label":"Claude Code","api_type":"anthropic","bridge_target_api_type":null},)"
       R"({"id":"codex","label":"Codex","api_type":"openai-responses",)"
       R"("bridge_target_api_type":"openai-chat"}]},)"
       R"({"id":"bare","label":"Bare","provider":"custom","launch_targets":[]}])"},
      {body(ChannelsSyncResponse{}),
       R"({"registered":[],"restarted":[],"started":[],"stopped":[],"missing":[]})"},
      {body(ChannelsSyncResponse{{"wecom"}, {}, {"wecom", "qq"}, {}, {"x"}}),
       R"({"registered":["wecom"],"restarted":[],"started":["wecom","qq"],"stopped":[],)"
       R"("missing":["x"]})"},
      {body(TmuxSessionsResponse{false, {}}), R"({"available":false,"sessions":[]})"},
  };
  // Non-fatal comparison, so one wrong body does not hide the others.
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

// Two rules meet in this record: the top-level defaultProfileId is written as null when absent,
// whereas absent members of the nested preferences and connections are left out.
TEST(ApiBodies, LauncherPreferencesSortMapsAndWriteNullDefaultProfile) {
  LauncherPreferencesResponse empty{"claude", "claude", std::nullopt, {}, {}, false, {}, {}};
  EXPECT_EQ(body(empty),
            R"({"selectedAgent":"claude","defaultAgent":"claude","defaultProfileId":null,)"
            R"("enabledAgents":[],"agentPreferences":{},"localAgentApiEnabled":false,)"
            R"("localAgentApiAgents":[],"profileConnections":{}})");

  LauncherPreferencesResponse prefs{"codex", "claude", "kimi",    {"claude", "codex"},
                                    {},      true,     {"codex"}, {}};
  // Filled in reverse order; written in byte order.
  prefs.agent_preferences["codex"] = {};
  // Only the terminal arguments are set, so the entry shrinks to launchArgs with a terminal list;
  // the empty acp list is dropped instead of being written as [].
  prefs.agent_preferences["claude"] = {std::nullopt, std::nullopt, std::nullopt, {{"--x"}, {}}};
  // The capital letter matters: Z is byte 0x5A and c is 0x63, so Zed must come before claude and
  // codex. An order that ignores case would put it last.
  prefs.agent_preferences["Zed"] = {"kimi", "/w", "/bin/zed", {{"-a"}, {"--acp", "1"}}};
  profiles::ProfileBridgePreference bridge;
  bridge.enabled = true;
  bridge.target_api_type = "openai-chat";
  // Of the three capability flags only the true one is written, giving {"image_input":true}, and a
  // model with none set has no capabilities key at all.
  bridge.models = {{"deepseek-v4", std::nullopt, {true, false, false}},
                   {std::nullopt, "alias", {}}};
  bridge.headers = {{"X-b", "2"}, {"User-Agent", "cli/0.1"}};
  prefs.profile_connections["kimi"]["codex"] = {"anthropic", {{"openai-responses", bridge}}};
  // A default-built connection still yields its key with an empty object, so the agent is not lost
  // from the profile.
  prefs.profile_connections["kimi"]["claude"] = {};
  // A default-built bridge preference is not empty in the output: enabled is written even when
  // false. The types are sorted as well, anthropic before openai-chat.
  prefs.profile_connections["deep"]["pi"] = {std::nullopt,
                                             {{"openai-chat", {}}, {"anthropic", {}}}};
  EXPECT_EQ(
      body(prefs),
      R"({"selectedAgent":"codex","defaultAgent":"claude","defaultProfileId":"kimi",)"
      R"("enabledAgents":["claude","codex"],"agentPreferences":{)"
      R"("Zed":{"profileId":"kimi","workspace":"/w","executablePath":"/bin/zed",)"
      R"("launchArgs":{"terminal":["-a"],"acp":["--acp","1"]}},)"
      R"("claude":{"launchArgs":{"terminal":["--x"]}},"codex":{}},)"
      R"("localAgentApiEnabled":true,"localAgentApiAgents":["codex"],"profileConnections":{)"
      R"("deep":{"pi":{"bridge":{"anthropic":{"enabled":false},"openai-chat":{"enabled":false}}}},)"
      R"("kimi":{"claude":{},"codex":{"selectedApiType":"anthropic","bridge":{"openai-responses":)"
      R"({"enabled":true,"targetApiType":"openai-chat","models":[)"
      R"({"upstreamModel":"deepseek-v4","capabilities":{"image_input":true}},)"
      R"({"fakeModelId":"alias"}],"headers":{"User-Agent":"cli/0.1","X-b":"2"}}}}}}})");
}

// In these records an absent optional keeps its key, so a client sees the same keys whether or not
// a profile or session exists.
TEST(ApiBodies, LaunchPlanAndSessionBodiesWriteNullForAbsentValues) {
  LauncherPlanResponse plan{"l1", "claude", std::nullopt, "claude", "claude",       {},
                            {},   "/w",     std::nullopt, false,    {"Claude Code"}};
  EXPECT_EQ(body(plan),
            R"({"launchId":"l1","agentId":"claude","profileId":null,"launchTarget":"claude",)"
            R"("command":"claude","args":[],"env":[],"cwd":"/w","resumeSessionId":null,)"
            R"("nativeExecution":false,"display":{"title":"Claude Code"}})");
  plan.profile_id = "kimi";
  plan.args = {"--resume", "s1"};
  // The environment is an array of key and value objects, which is what lets B stay before A,
  // unlike the sorted maps of the launcher preferences.
  plan.env = {{"B", "2"}, {"A", "1"}};  // kept in the plan's order
  plan.resume_session_id = "s1";
  plan.native_execution = true;
  EXPECT_EQ(body(plan),
            R"({"launchId":"l1","agentId":"claude","profileId":"kimi","launchTarget":"claude",)"
            R"("command":"claude","args":["--resume","s1"],"env":[{"key":"B","value":"2"},)"
            R"({"key":"A","value":"1"}],"cwd":"/w","resumeSessionId":"s1",)"
            R"("nativeExecution":true,"display":{"title":"Claude Code"}})");

  // The creation time is beyond the 32-bit range and must be printed as a plain integer, without
  // an exponent.
  EXPECT_EQ(body(SessionCreatedResponse{"p1", "claude", 1700000000000, {}, {}, {}, {}}),
            R"({"session_id":"p1","tool":"claude","created_at":1700000000000,)"
            R"("project_path":null,"profile_id":null,"profile_label":null,"launch_target":null})");
  EXPECT_EQ(body(SessionCreatedResponse{"p1", "qwen-code", 1, "/w", "kimi", "Kimi", "claude"}),
            R"({"session_id":"p1","tool":"qwen-code","created_at":1,"project_path":"/w",)"
            R"("profile_id":"kimi","profile_label":"Kimi","launch_target":"claude"})");
  EXPECT_EQ(body(WorkspaceThreadInitResponse{"t1", "c1", "codex", {}, {}, "/w"}),
            R"({"thread_id":"t1","chat_id":"c1","agent_id":"codex","profile_id":null,)"
            R"("session_id":null,"workspace":"/w"})");
}

// The opposite convention to the launch plan: an absent host profile, provider or thread id
// removes its key instead of writing null.
TEST(ApiBodies, LaunchSessionInfoLeavesOutAbsentValues) {
  LaunchSessionInfo info{"claude", "claude", {}, {},   {},    {},   "s1",
                         "Fix it", "/w",     42, "s1", false, true, {}};
  EXPECT_EQ(body(std::vector<LaunchSessionInfo>{info}),
            R"([{"agent_id":"claude","host_agent_id":"claude","session_id":"s1","title":"Fix it",)"
            R"("workspace":"/w","updated_at":42,"short_id":"s1","archived":false,"active":true}])");
  info.host_profile_id = "kimi";
  info.host_profile_label = "Kimi";
  info.host_provider = "moonshot";
  info.host_provider_label = "Moonshot";
  info.thread_id = "t9";
  EXPECT_EQ(body(info),
            R"({"agent_id":"claude","host_agent_id":"claude","host_profile_id":"kimi",)"
            R"("host_profile_label":"Kimi","host_provider":"moonshot",)"
            R"("host_provider_label":"Moonshot","session_id":"s1","title":"Fix it",)"
            R"("workspace":"/w","updated_at":42,"short_id":"s1","archived":false,"active":true,)"
            R"("thread_id":"t9"})");
}

TEST(ApiBodies, PreviewBodiesAndInvalidPaths) {
  PreviewListItem bare{"abc", "/w/index.html", "/w", "Index", "file", {}, {}, {}, {}, 5};
  // The id is text even for a port preview, so "3000" stays quoted while the port member is the
  // number 3000.
  PreviewListItem shared{"p", "3000", "/w", "Dev", "port", 3000, "sh", "123456", UINT64_MAX, 7};
  EXPECT_EQ(body(PreviewsResponse{{}, {}}), R"({"previews":[],"tunnel_url":null})");
  EXPECT_EQ(body(PreviewsResponse{{bare, shared}, "https://x.trycloudflare.com"}),
            R"({"previews":[{"slug":"abc","id":"/w/index.html","workspace":"/w","title":"Index",)"
            R"("kind":"file","port":null,"share_id":null,"share_code":null,)"
            R"("share_expires_at_ms":null,"created_at_ms":5},)"
            R"({"slug":"p","id":"3000","workspace":"/w","title":"Dev","kind":"port","port":3000,)"
            R"("share_id":"sh","share_code":"123456","share_expires_at_ms":18446744073709551615,)"
            R"("created_at_ms":7}],"tunnel_url":"https://x.trycloudflare.com"})");
  EXPECT_EQ(body(PreviewBootstrapResponse{"abc", {{"abc", "Index", "/w", "file", "/s"}}}),
            R"({"selectedSlug":"abc","previews":[{"slug":"abc","title":"Index",)"
            R"("workspace":"/w","kind":"file","src":"/s"}]})");

  // One bad path fails the whole body; nothing is appended.
  PreviewListItem bad_workspace = bare;
  // Byte 0xFF cannot occur anywhere in UTF-8.
  bad_workspace.workspace = std::filesystem::path(std::string("/w/\xff"));
  PreviewListItem bad_id = bare;
  // Byte 0xC3 starts a two-byte UTF-8 sequence, and here the text ends before the second byte, so
  // truncation must be noticed too.
  bad_id.id = std::filesystem::path(std::string("/w/\xc3"));
  for (const auto& bad : {bad_workspace, bad_id}) {
    std::string out = "kept";
    // The good item comes first, so a writer that appended items as it went would already have
    // changed the buffer when the bad path turned up.
    auto list = write_json(PreviewsResponse{{bare, bad}, {}}, out);
    // Must end the test on failure, because reading error() of an expected that holds a value is
    // undefined.
    ASSERT_FALSE(list.has_value());
    EXPECT_EQ(list.error(), "path contains invalid UTF-8 characters");
    EXPECT_FALSE(write_json(std::vector<PreviewListItem>{bare, bad}, out).has_value());
    // Checked after both failed writes, the list inside a record and the bare array, since they
    // share the buffer.
    EXPECT_EQ(out, "kept");
  }
}

}  // namespace
}  // namespace qb::server::api
