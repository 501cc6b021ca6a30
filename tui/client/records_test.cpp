/*
 * Pins down how JSON crosses the client's edge in both directions: text read into typed records,
 * and chat commands and request bodies written back as text. Tables of cases pair an input with
 * either "ok" or an error text, so the wording of reader errors is part of what is checked.
 * Separate checks look inside accepted records, where a missing key, a null and an empty string
 * can mean different things. Chat frames and runtime lists go through their own decoders, which
 * put a prefix in front of the reader's message. Each test builds its own inputs and only reads
 * the shared constants, so the tests can run in any order.
 */
#include "tui/client/records.h"

#include <gtest/gtest.h>

#include <functional>

#include "core/json/parse.h"
#include "core/json/record.h"
#include "tui/client/api.h"
#include "tui/client/sockets.h"

namespace qb::tui::client {
namespace {

// The reader's message for `text` read as T, or "ok".
template <class T>
std::string read_message(std::string_view text) {
  auto doc = json::parse(text);
  // The prefix keeps a typing slip in a test's JSON apart from a reader's refusal: no expected
  // text in the table starts with "parse: ", so such a row fails visibly.
  if (!doc) return "parse: " + doc.error().message();
  auto value = json::from_json<T>(*doc);
  return value ? "ok" : value.error().message();
}

// One row of the reader table. Both the input and the expected text are borrowed pointers, so a
// row built from a std::string is valid only while that string lives.
struct ReadCase {
  const char* what;
  // Type-erased so that readers for different record types can share one table; each holds one
  // instantiation of read_message.
  std::function<std::string(std::string_view)> read;
  const char* input;
  const char* expected;
};

// Nine of the ten service fields, without braces and without the port, so that each case can
// supply its own port.
const std::string kService =
    R"("service":"quillbay-server","version":"1","mode":"server","auth_mode":"token",)"
    R"("data_dir":"/d","settings_path":"/s","web_dist_path":"/w",)"
    R"("host_search_available":true,"replace_provider_web_search":false)";
// The port is pasted in as raw JSON, not quoted or converted, so the caller picks the token's
// type: 65535 gives a number, while "\"12358\"" gives a string.
std::string service_with(std::string_view port) {
  return "{" + kService + ",\"port\":" + std::string(port) + "}";
}

// Ends in a comma and has no braces, so a caller must add the opening brace, at least one more key
// and the closing brace.
const char* kAgentRuntimeHead = R"("thread_id":"t","channel_kind":"web","chat_id":"c",)"
                                R"("busy":false,"started_at":1,)";

TEST(DashboardRecords, ReadersFollowTheRulesOfEachRecord) {
  // The port cases separate two kinds of refusal. 70000 and -1 are integers outside 0 to 65535, so
  // the message is "invalid value"; "12358" and 8080.0 are the wrong kind of token, so it is
  // "invalid type", even though 8080.0 has no fractional part.
  const auto service = read_message<ServiceInfoResponse>;
  const auto workspaces = read_message<WorkspacesResponse>;
  // A record may also arrive as an array, its fields taken by position. Two values for three
  // fields reports length 2; a fourth value is refused as well, so arrays are stricter than
  // objects, where unknown keys are skipped.
  const auto workspace = read_message<WorkspaceItem>;
  const auto agents = read_message<AgentsConfig>;
  const auto profile = read_message<ModelProfileSummary>;
  // The length in an array error is not always the number of values sent. For "[]" it is 1:
  // position 0 may be absent and is stepped over, and position 1 is the first that must be there.
  const auto channel = read_message<ChannelRuntimeWire>;
  // Which keys a status needs depends on its state: awaiting_approval requires a url, while
  // running does without one. The uptime 1e3 is refused because an exponent makes the token
  // floating point, whatever its value.
  const auto tunnel = read_message<TunnelRuntime>;
  // An absent attached_routes is accepted but a null one is not, so leaving the key out and
  // sending null are not interchangeable here. With three positional values the error says length
  // 4, because index 3 may be absent and index 4 may not.
  const auto runtime = read_message<AgentRuntime>;
  // profileConnections must be present but may be null, the reverse of attached_routes in the
  // runtime record. With "{}" several fields are missing and the error names just one,
  // selectedAgent.
  const auto prefs = read_message<LauncherPreferencesResponse>;
  // A tool name can be a plain string or a map with that name as its single key, so
  // {"claude":null} reads like "claude". Two keys would be ambiguous and are refused. Names match
  // exactly: "QwenCode" is not "qwen-code".
  const auto session = read_message<SessionListItem>;
  const auto launch = read_message<LaunchSessionInfo>;
  const std::string s65535 = service_with("65535");
  const std::string s70000 = service_with("70000");
  const std::string s_text = service_with("\"12358\"");
  const std::string s_float = service_with("8080.0");
  const std::string s_neg = service_with("-1");
  // The unknown key holds a nested array and object, so skipping it has to pass over a whole value
  // and not just one token.
  const std::string s_extra = "{" + kService + ",\"port\":1,\"other\":[1,{}]}";
  // Written out in full because kService already contains the key that has to be missing here.
  const std::string s_missing = R"({"service":"x","version":"1","port":1,"mode":"m",)"
                                R"("auth_mode":"a","data_dir":"d","settings_path":"s",)"
                                R"("web_dist_path":"w","host_search_available":true})";
  const std::string rt_min =
      std::string("{") + kAgentRuntimeHead + R"("multi_agent_turns":[],"subagents":[]})";
  const std::string rt_no_turns = std::string("{") + kAgentRuntimeHead + R"("subagents":[]})";
  const std::string rt_null_routes =
      std::string("{") + kAgentRuntimeHead +
      R"("attached_routes":null,"multi_agent_turns":[],"subagents":[]})";
  // Left open after a trailing comma so each case can add its own apiTypeModels and the closing
  // brace.
  const std::string profile_base =
      R"({"id":"p","label":"P","provider":"x","providerLabel":"X","authMode":"api_key",)"
      R"("apiTypes":[],"launchTargets":[],"apiTypeModelOptions":{},"apiTypeHeaders":{},)";
  const std::string p_ok = profile_base + R"("apiTypeModels":{"openai-chat":"a","anthropic":"b"}})";
  // Map keys are free text but the values must be strings; one null value refuses the whole
  // profile.
  const std::string p_null_model = profile_base + R"("apiTypeModels":{"a":null}})";
  const std::string p_array_models = profile_base + R"("apiTypeModels":[]})";
  // The later required fields are left out too, yet the expected error is about authMode. A bad
  // value in a key that is present must be reported before the check for missing fields.
  const std::string p_bad_auth =
      R"({"id":"p","label":"P","provider":"x","providerLabel":"X","authMode":"password"})";
  const std::string p_icon_number =
      R"({"id":"p","label":"P","provider":"x","providerLabel":"X","providerIcon":3})";
  const char* prefs_base = R"("selectedAgent":"a","defaultAgent":"b","enabledAgents":[],)"
                           R"("localAgentApiEnabled":false,)";
  // The 1 inside localAgentApiAgents does no harm, since the record has no such field and the key
  // is skipped with its value.
  const std::string pr_ok =
      std::string("{") + prefs_base +
      R"("agentPreferences":{"codex":{}},"profileConnections":null,"localAgentApiAgents":[1]})";
  const std::string pr_no_conn = std::string("{") + prefs_base + R"("agentPreferences":{}})";
  const std::string pr_null_member = std::string("{") + prefs_base +
                                     R"("agentPreferences":{"codex":null},"profileConnections":1})";
  const char* session_ok =
      R"({"session_id":"s","tool":"codex","status":{"type":"exited","tool":"codex","exit_code":0},"created_at":1})";
  // The rows keep c_str() pointers into the strings above, so those strings must stay named locals
  // that are not changed while the table is in use. A temporary would leave its row dangling.
  const std::vector<ReadCase> cases = {
      {"port at the top of u16", service, s65535.c_str(), "ok"},
      {"port above u16", service, s70000.c_str(), "invalid value: integer `70000`, expected u16"},
      {"port as text", service, s_text.c_str(), "invalid type: string \"12358\", expected u16"},
      {"port with a fraction", service, s_float.c_str(),
       "invalid type: floating point `8080.0`, expected u16"},
      {"negative port", service, s_neg.c_str(), "invalid value: integer `-1`, expected u16"},
      {"unknown keys skipped", service, s_extra.c_str(), "ok"},
      {"last key missing", service, s_missing.c_str(),
       "missing field `replace_provider_web_search`"},
      {"null record", service, "null", "invalid type: null, expected struct ServiceInfoResponse"},
      {"short array", service, R"(["a","b",1])",
       "invalid length 3, expected struct ServiceInfoResponse with 10 elements"},
      {"empty workspaces", workspaces, R"({"workspaces":[],"default_workspace":""})", "ok"},
      {"workspace by position", workspace, R"(["/p",true,false])", "ok"},
      {"workspace array too short", workspace, R"(["/p",true])",
       "invalid length 2, expected struct WorkspaceItem with 3 elements"},
      {"workspace array too long", workspace, R"(["/p",true,false,1])",
       "invalid length 4, expected fewer elements in array"},
      {"boolean as text", workspace, R"({"path":"/p","is_default":"true","is_builtin":false})",
       "invalid type: string \"true\", expected a boolean"},
      {"agent without description", agents,
       R"({"agents":[{"id":"a","name":"A"}],"default_agent":"a"})", "missing field `description`"},
      {"agent list with requires_profile", agents,
       R"({"agents":[{"id":"a","name":"A","description":"d","requires_profile":true}],"default_agent":"a"})",
       "ok"},
      {"profile maps", profile, p_ok.c_str(), "ok"},
      {"null model", profile, p_null_model.c_str(), "invalid type: null, expected a string"},
      {"models as array", profile, p_array_models.c_str(),
       "invalid type: sequence, expected a map"},
      {"unknown auth mode", profile, p_bad_auth.c_str(),
       "unknown variant `password`, expected one of `api_key`, `oauth_via_cli`, `google_oauth`"},
      {"icon as number", profile, p_icon_number.c_str(),
       "invalid type: integer `3`, expected a string"},
      {"channel with kind and status only", channel, R"({"kind":"tui","status":"running"})", "ok"},
      {"channel status with hyphen", channel, R"({"kind":"tui","status":"not-started"})",
       "unknown variant `not-started`, expected one of `not_started`, `spawning`, `running`, "
       "`crashed`, `stopped`"},
      {"empty channel array", channel, "[]",
       "invalid length 1, expected struct ChannelRuntimeWire with 6 elements"},
      {"channel array with null id", channel, R"([null,"tui",null,null,"stopped",null])", "ok"},
      {"tunnel running with extra key", tunnel,
       R"({"provider":"p","status":{"state":"running","url":"u"},"uptime_secs":0})", "ok"},
      {"tunnel awaiting without url", tunnel,
       R"({"provider":"p","status":{"state":"awaiting_approval"},"uptime_secs":0})",
       "missing field `url`"},
      {"tunnel state with hyphen", tunnel,
       R"({"provider":"p","status":{"state":"awaiting-approval"},"uptime_secs":0})",
       "unknown variant `awaiting-approval`, expected one of `running`, `awaiting_approval`, "
       "`stopped`, `failed`"},
      {"tunnel status without state", tunnel, R"({"provider":"p","status":{},"uptime_secs":0})",
       "missing field `state`"},
      {"uptime with exponent", tunnel,
       R"({"provider":"p","status":{"state":"running"},"uptime_secs":1e3})",
       "invalid type: floating point `1000.0`, expected u64"},
      {"runtime without routes", runtime, rt_min.c_str(), "ok"},
      {"runtime without turns", runtime, rt_no_turns.c_str(), "missing field `multi_agent_turns`"},
      {"runtime with null routes", runtime, rt_null_routes.c_str(),
       "invalid type: null, expected a sequence"},
      {"runtime of three values", runtime, R"(["t","web","c"])",
       "invalid length 4, expected struct AgentRuntime with 17 elements"},
      {"preferences with extra keys", prefs, pr_ok.c_str(), "ok"},
      {"preferences without connections", prefs, pr_no_conn.c_str(),
       "missing field `profileConnections`"},
      {"preferences with a null member", prefs, pr_null_member.c_str(),
       "invalid type: null, expected struct LauncherAgentPreferenceSummary"},
      {"preferences missing both agents", prefs, "{}", "missing field `selectedAgent`"},
      {"preferences by position", prefs, R"(["a","b",null,[],{},false,null])", "ok"},
      {"preferences array too short", prefs, R"(["a","b",null,[],{},false])",
       "invalid length 6, expected struct LauncherPreferencesResponse with 7 elements"},
      {"exited session", session, session_ok, "ok"},
      {"status without tool", session,
       R"({"session_id":"s","tool":"codex","status":{"type":"running"},"created_at":1})",
       "missing field `tool`"},
      {"negative exit code", session,
       R"({"session_id":"s","tool":"codex","status":{"type":"exited","tool":"codex","exit_code":-1},"created_at":1})",
       "invalid value: integer `-1`, expected u32"},
      {"tool as single-key map", session,
       R"({"session_id":"s","tool":"codex","status":{"type":"running","tool":{"claude":null}},"created_at":1})",
       "ok"},
      {"tool as two-key map", session,
       R"({"session_id":"s","tool":"codex","status":{"type":"running","tool":{"claude":null,"codex":null}},"created_at":1})",
       "invalid value: map, expected map with a single key"},
      {"tool as number", session,
       R"({"session_id":"s","tool":3,"status":{"type":"running","tool":"pi"},"created_at":1})",
       "invalid type: integer `3`, expected string or map"},
      {"tool in another case", session,
       R"({"session_id":"s","tool":"QwenCode","status":{"type":"running","tool":"pi"},"created_at":1})",
       "unknown variant `QwenCode`, expected one of `generic`, `claude`, `codex`, `pi`, `gemini`, "
       "`opencode`, `cursor`, `kiro`, `qwen-code`"},
      {"launch session without archived", launch,
       R"({"agent_id":"a","session_id":"s","title":"t","workspace":"w","updated_at":1,"short_id":"x","active":true})",
       "missing field `archived`"},
  };
  // EXPECT rather than ASSERT lets the remaining rows run after a failure, and the row's label
  // tells which one failed.
  for (const auto& c : cases) EXPECT_EQ(c.read(c.input), c.expected) << c.what;
}

TEST(DashboardRecords, ValuesReadAsTheServerMeantThem) {
  // Uses read_channels rather than from_json because the step from wire record to channel is under
  // test: a null instance_id is filled from kind, giving "tui", while a given id such as "tg-1" is
  // kept.
  auto channels =
      read_channels(json::parse(R"([{"instance_id":null,"kind":"tui","status":"running"},
      {"instance_id":"tg-1","kind":"telegram","status":"crashed","reason":""}])")
                        .value());
  ASSERT_TRUE(channels);
  EXPECT_EQ((*channels)[0].instance_id, "tui");
  EXPECT_EQ((*channels)[1].instance_id, "tg-1");
  EXPECT_EQ((*channels)[1].reason, "");

  auto prefs = json::from_json<LauncherPreferencesResponse>(
      json::parse(R"({"selectedAgent":"a","defaultAgent":"b","defaultProfileId":"",
        "enabledAgents":["a"],"localAgentApiEnabled":true,"profileConnections":[1],
        "agentPreferences":{"z":{"launchArgs":["--x"]},"a":{"workspace":"/w"}}})")
          .value());
  ASSERT_TRUE(prefs);
  EXPECT_EQ(prefs->default_profile_id, "");  // present though empty
  // The text lists "z" before "a", so this shows that the map iterates in key order and not in
  // document order.
  EXPECT_EQ(prefs->agent_preferences.begin()->first, "a");
  // The entry for "a" has no launchArgs; the field then holds a JSON null, not an empty array.
  EXPECT_TRUE(prefs->agent_preferences["a"].launch_args.is_null());
  EXPECT_EQ(prefs->agent_preferences["z"].launch_args, Json::parse(R"(["--x"])"));

  // started_at is the largest 64-bit unsigned value, 2^64 - 1. A reader that went through a double
  // would round it to 2^64 and lose the exact number.
  auto runtime = json::from_json<AgentRuntime>(
      json::parse(R"({"thread_id":"t","channel_kind":"web","chat_id":"c","busy":true,
        "failed":"","agent_title":null,"started_at":18446744073709551615,
        "multi_agent_turns":[1,"x",null],"subagents":[]})")
          .value());
  ASSERT_TRUE(runtime);
  // An empty string must survive as a value, while the null agent_title below reads as absent.
  EXPECT_EQ(runtime->failed, "");
  EXPECT_FALSE(runtime->agent_title);
  EXPECT_EQ(runtime->started_at, 18446744073709551615ULL);
  // The turns are a number, a string and a null; the list accepts elements of any JSON type and
  // drops none, so the null counts towards the three.
  EXPECT_EQ(runtime->multi_agent_turns.size(), 3U);
}

// Compares whole strings, so key order, spacing and escaping all count, not just equal JSON
// meaning.
TEST(DashboardRecords, BodiesAndChatCommandsAreWrittenByteExactly) {
  struct Case {
    const char* what;
    // Filled while the table is being built, so the messages it is made from must be complete
    // before that point.
    std::string written;
    const char* expected;
  };
  using namespace chat_command;
  Message first{.text = "hi", .agent = "codex", .session_action = SessionAction::New};
  // No text is set, and the expected output has no text key at all rather than an empty or null
  // one.
  Message attachment_only{.attachments = {ChatAttachment{.file_key = "k"}}};
  // Covers escaping and presence together. The quote and newline are escaped while é goes out as
  // its own bytes. A size of 0 is written because it was set; the second attachment never sets
  // one, so its key is left out.
  Message sized{.text = "a\"b\nc é",
                .attachments = {ChatAttachment{.file_key = "k", .size = 0},
                                ChatAttachment{.file_key = "m", .name = "n", .mime_type = "t"}}};
  // Unset fields are treated in two ways. Chat commands drop them, so a PermissionResponse carries
  // just the outcome or the optionId it was given. The request bodies write null instead, as in
  // "profileId":null and "limit":null. A session id that is set but empty is still written.
  const std::vector<Case> cases = {
      {"cancel", to_json_text({Cancel{}}), R"({"type":"cancel"})"},
      {"set mode", to_json_text({SetMode{"plan"}}), R"({"type":"set_mode","modeId":"plan"})"},
      {"config option", to_json_text({SetConfigOption{"c", "v"}}),
       R"({"type":"set_config_option","configId":"c","value":"v"})"},
      {"first message", to_json_text({first}),
       R"({"type":"message","text":"hi","agent":"codex","sessionAction":"new"})"},
      {"empty message", to_json_text({Message{}}), R"({"type":"message"})"},
      {"attachment only", to_json_text({attachment_only}),
       R"({"type":"message","attachments":[{"fileKey":"k"}]})"},
      {"escapes and sizes", to_json_text({sized}),
       "{\"type\":\"message\",\"text\":\"a\\\"b\\nc é\",\"attachments\":[{\"fileKey\":\"k\","
       "\"size\":0},{\"fileKey\":\"m\",\"name\":\"n\",\"mimeType\":\"t\"}]}"},
      {"resume with empty id", to_json_text({ResumeSession{.session_id = ""}}),
       R"({"type":"resume_session","sessionId":""})"},
      {"denial",
       to_json_text(
           {PermissionResponse{.request_id = "r", .outcome = PermissionOutcome::Cancelled}}),
       R"({"type":"permission_response","requestId":"r","outcome":"cancelled"})"},
      {"allow", to_json_text({PermissionResponse{.request_id = "r", .option_id = "o"}}),
       R"({"type":"permission_response","requestId":"r","optionId":"o"})"},
      {"cleared profile", json::to_compact(json::to_json(AgentProfileBody{"a", std::nullopt})),
       R"({"agentId":"a","profileId":null})"},
      {"workspace body", json::to_compact(json::to_json(AgentWorkspaceBody{"codex", "C:\\w"})),
       R"({"agentId":"codex","workspace":"C:\\w"})"},
      {"launch sessions body",
       json::to_compact(json::to_json(LaunchSessionsBatchBody{{}, {"/w"}, false, std::nullopt})),
       R"({"agent_ids":[],"workspace_paths":["/w"],"include_archived":false,"limit":null})"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.written, c.expected) << c.what;
}

// Frames that are valid JSON but the wrong shape, and frames that are not valid JSON, fail with
// different prefixes; the table covers the first kind and the loop after it the second.
TEST(DashboardRecords, ChatFramesDecodeOrSayWhy) {
  struct Case {
    const char* frame;
    const char* expected;  // "ok" or the whole error text
  };
  // The order matters, because the whole error text is compared and it lists the kinds in this
  // sequence. Adding or moving an event kind means changing this list too.
  const std::string tags =
      "`config`, `agent_ready`, `session_ready`, `session_info`, `session_mode`, "
      "`command_menu`, `permission_request`, `multi_agent_turn`, `subagent_status`, "
      "`subagent_acp_notification`, `turn_status`, `replay_start`, `replay_done`, "
      "`preview_refresh`, `system_text`, `acp_notification`, `error`";
  const std::string unknown =
      "failed to decode chat event: failed to decode response body: "
      "unknown variant `Config`, expected one of " +
      tags;
  // In array form the first element is the kind and is not counted in length errors:
  // ["agent_ready","a"] is reported as length 1 of 2. A repeated key, as in the system_text row,
  // is accepted; which value wins is not checked.
  const std::vector<Case> cases = {
      {R"({"session_id":"s","kind":"session_ready"})", "ok"},
      {R"({"kind":"preview_refresh","x":1})", "ok"},
      {R"({"kind":"preview_refresh"})", "ok"},
      {R"({"kind":"session_info","info":null})", "ok"},
      {R"({"kind":"system_text","text":"a","text":"b"})", "ok"},
      {R"({"kind":"multi_agent_turn","turn":{},"agents":[1,"x",null]})", "ok"},
      {R"(["system_text","hello"])", "ok"},
      {R"({"kind":"config","channel_id":"c","agents":[],"default_agent":null})",
       "failed to decode chat event: failed to decode response body: invalid type: null, "
       "expected a string"},
      {R"({"kind":"turn_status","active":"true"})",
       "failed to decode chat event: failed to decode response body: invalid type: string "
       "\"true\", expected a boolean"},
      {R"({"kind":"agent_ready","agent":"a"})",
       "failed to decode chat event: failed to decode response body: missing field `version`"},
      {R"({"kind":"agent_ready"})",
       "failed to decode chat event: failed to decode response body: missing field `agent`"},
      {R"({"kind":"multi_agent_turn","turn":{},"agents":{}})",
       "failed to decode chat event: failed to decode response body: invalid type: map, "
       "expected a sequence"},
      {R"({"kind":"Config"})", unknown.c_str()},
      {R"({"kind":3})",
       "failed to decode chat event: failed to decode response body: invalid type: integer `3`, "
       "expected variant identifier"},
      {R"("hello")",
       "failed to decode chat event: failed to decode response body: invalid type: string "
       "\"hello\", expected internally tagged enum ChatEvent"},
      {R"({"text":"x"})",
       "failed to decode chat event: failed to decode response body: missing field `kind`"},
      {R"(["agent_ready","a"])",
       "failed to decode chat event: failed to decode response body: invalid length 1, expected "
       "struct variant ChatEvent::AgentReady with 2 elements"},
      {R"(["session_ready","a","b"])",
       "failed to decode chat event: failed to decode response body: invalid length 2, expected "
       "1 element in sequence"},
  };
  for (const auto& c : cases) {
    auto event = decode_chat_frame(c.frame);
    // The error here is a plain string, so it is compared directly, without the message() call
    // that other reader errors need.
    EXPECT_EQ(event ? std::string("ok") : event.error(), c.expected) << c.frame;
  }
  // Text after a complete value is a parse failure, as "{} {}" shows. The last input also names a
  // kind that is not in the list of events, but the trailing x must stop it before the kind is
  // looked at.
  for (const char* broken : {"[1,2", "{} {}", "{\"kind\":\"cancel\"} x"}) {
    auto event = decode_chat_frame(broken);
    ASSERT_FALSE(event) << broken;
    EXPECT_TRUE(event.error().starts_with("failed to parse chat event: ")) << event.error();
    // Checks just the prefix and the line number, which leaves the parser's own wording free to
    // vary.
    EXPECT_NE(event.error().find("line 1"), std::string::npos) << event.error();
  }
  auto config = decode_chat_frame(
      R"({"kind":"config","channel_id":"c","agents":[{"id":"a","name":"A","description":"d","requires_profile":true}],"default_agent":"a"})");
  ASSERT_TRUE(config);
  const auto& cfg = std::get<chat_event::Config>(config->value);
  // AgentInfo is built from three values, so requires_profile is skipped on reading and plays no
  // part in the comparison.
  EXPECT_EQ(cfg.agents, (std::vector<AgentInfo>{{"a", "A", "d"}}));
}

TEST(DashboardRecords, RuntimeListsAreWholeOrRefused) {
  // The stream argument selects the element type. Even with no elements to judge by, the result
  // must hold the vector of that stream's type, or std::get throws.
  auto empty = decode_runtime_list(RuntimeStream::Sessions, Json::array());
  ASSERT_TRUE(empty);
  EXPECT_TRUE(std::get<std::vector<SessionListItem>>(empty->value).empty());

  // An empty object is not taken as an empty list, although neither has any elements.
  auto object = decode_runtime_list(RuntimeStream::Tunnels, Json::object());
  ASSERT_FALSE(object);
  EXPECT_EQ(object.error().message(),
            "failed to decode response body: invalid type: map, expected a sequence");

  // The first tunnel is valid and the second is not. The call must fail as a whole rather than
  // return a list of one, which would look like a complete answer.
  auto one_bad = decode_runtime_list(
      RuntimeStream::Tunnels,
      Json::parse(R"([{"provider":"a","status":{"state":"running"},"uptime_secs":1},
                      {"provider":"b","status":{"state":"gone"},"uptime_secs":1}])"));
  ASSERT_FALSE(one_bad);
  // Matches only the start, since the rest of the message lists the accepted states, which the
  // reader table already checks.
  EXPECT_TRUE(one_bad.error().message().starts_with(
      "failed to decode response body: unknown variant `gone`"));

  auto channels = decode_runtime_list(RuntimeStream::Channels,
                                      Json::parse(R"([{"kind":"web","status":"spawning"}])"));
  ASSERT_TRUE(channels);
  // The list holds ChannelRuntime, not the wire record, so the id has already been filled from
  // kind. Here instance_id is absent, where the earlier test sends it as null; both give the same
  // result.
  EXPECT_EQ(std::get<std::vector<ChannelRuntime>>(channels->value)[0].instance_id, "web");
}

}  // namespace
}  // namespace qb::tui::client
