/*
 * Checks the MCP tools end to end: a test passes a tool name and JSON arguments, the fixture sends
 * them through the endpoint's dispatch on a test runtime, and the answer text is compared, mostly
 * word for word. The fixture holds one data folder, one server state and one project folder, and
 * can log threads with agents into the store so that tools have something to find. Most tests are
 * tables whose rows also pin the order of a tool's checks, because a row often breaks several
 * rules and expects only the first refusal. Settings, previews and threads outlive a single call,
 * so later rows and steps may rest on earlier ones. A few tests call helpers directly, such as the
 * metadata reader, the link text and the preview title.
 */
#include "server/mcp/tools.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "core/channels/monitor/monitor_test_support.h"
#include "core/config/paths.h"
#include "core/json/parse.h"
#include "core/platform/files.h"
#include "core/previews/store.h"
#include "core/testing/files.h"
#include "core/testing/temp_dir.h"
#include "core/workspace/handover/handover.h"
#include "core/workspace/manager/manager.h"
#include "core/workspace/threads/store.h"
#include "server/api/answers_test_support.h"
#include "server/api/workspaces.h"
#include "server/mcp/endpoint.h"
#include "server/mcp/preview.h"
#include "server/mcp/subagents.h"

namespace qb::server::mcp {
namespace {

namespace stdfs = std::filesystem;
namespace wt = workspace::threads;
using json::Json;

// The text of a tool result, and whether it is the error form.
struct ToolText {
  // A protocol error is stored here as "rpc: " plus its message, so comparing the text alone tells
  // it from a refusal that the tool itself wrote.
  std::string text;
  // True for a protocol error and for a result that has an "isError" key; the key's presence
  // counts, its value is not read.
  bool error = false;
};

// Fixture with a running channel set and an existing project folder. The runtime, the server state
// and the data folder come from the base class; the helpers below block on that runtime, so a test
// body reads as plain sequential code.
class McpTools : public api::testing::HandlerTest {
 protected:
  // Makes the project folder first, then puts a fresh workspace manager beside the started plugin
  // host, ingress and monitor. The tools and logged_thread share this one manager, which is why a
  // thread logged by a test is visible to a tool call.
  McpTools() {
    stdfs::create_directories(project());
    auto started = channels::monitor::start_test_channels(runtime_.executor());
    state_.channels = std::make_shared<web_server::ChannelsRuntime>(web_server::ChannelsRuntime{
        started.channels.plugin_host,
        workspace::manager::WorkspaceManager::create(runtime_.executor()), started.channels.ingress,
        started.channels.monitor});
  }
  // This body runs before the base class members are destroyed, so the channels are let go while
  // the runtime they were started on still exists. The preview registry is global to the process
  // and would otherwise carry previews into the next test, where several checks count them.
  ~McpTools() override {
    state_.channels.reset();
    previews::PreviewRegistry::global().clear();
  }

  // Lies below the data folder's "workspaces" folder, so it counts as registered without an entry
  // in the settings.
  stdfs::path project() const { return data() / "workspaces" / "proj"; }

  // The whole response of one tools/call.
  Json call_tool(const std::string& name, const std::string& arguments,
                 std::optional<Json> meta = std::nullopt) {
    // `arguments` must be valid JSON, because the parse result is unwrapped unchecked; it need not
    // be an object. "_meta" is left out altogether when none is given, which is a different
    // request from one with a null value.
    Json params = Json::object();
    params["name"] = name;
    params["arguments"] = json::parse(arguments).value();
    if (meta) params["_meta"] = *meta;
    return runtime_.block_on(mcp::call_tool(Json(1), params, state_));
  }
  // Flattens both answer forms into one ToolText. The protocol error has to be looked for first,
  // since such an answer has no "result" to read.
  ToolText tool_text(const std::string& name, const std::string& arguments,
                     std::optional<Json> meta = std::nullopt) {
    Json answer = call_tool(name, arguments, std::move(meta));
    if (answer.contains("error"))
      return {"rpc: " + answer["error"]["message"].get<std::string>(), true};
    // Only the first content item is read, so a test sees nothing of further items.
    const Json& result = answer["result"];
    return {result["content"][0]["text"].get<std::string>(), result.contains("isError")};
  }

  // A logged open thread working in `cwd`, with the given agents of turn "mat_1" in their
  // statuses (created at `created_at`).
  workspace::WorkspaceThreadId logged_thread(
      const stdfs::path& cwd,
      const std::vector<std::pair<std::string, wt::ThreadAgentStatus>>& agents = {}) {
    // Registers `cwd` with the manager, then writes the thread as a series of events: created,
    // turn initialized, one status change for each agent that is not Ready. The order matters, as
    // later events name ids that earlier ones bring in.
    auto& manager = state_.channels->workspaces;
    auto workspace = runtime_.block_on(manager->register_workspace(cwd)).value();
    auto id = workspace::WorkspaceThreadId::create();
    append(
        wt::ThreadEvent::created(id, workspace.workspace_id, {}, {}, wt::HostBinding{"codex", {}}));
    // Without agents the thread gets no turn at all; the wait test uses such a thread to see a
    // null turn id.
    if (!agents.empty()) {
      std::vector<wt::ThreadAgent> records;
      std::vector<workspace::ThreadAgentId> ids;
      for (const auto& [agent, status] : agents) {
        // The agent's short name, such as "a1", serves as its id as well, so the status events
        // below can name the agent again without keeping the created records.
        ids.emplace_back(agent);
        records.push_back(wt::ThreadAgent::create(workspace::ThreadAgentId(agent), "mat_1", agent,
                                                  "codex", {}, "b", "w", {}));
      }
      // The turn lists the ids and the same event carries the records, both in the order given;
      // the wait test relies on that order when it reads agent 1 as the failed one.
      append(wt::ThreadEvent::multi_agent_turn_initialized(
          id, wt::MultiAgentTurn::create("mat_1", wt::MultiAgentTurnMode::Parallel, ids), records));
      for (const auto& [agent, status] : agents) {
        // A new record needs no event to be Ready: the wait test reads such an agent back as
        // "ready".
        if (status == wt::ThreadAgentStatus::Ready) continue;
        std::optional<std::string> error;
        // Only a failed agent gets an error text, which comes back as "last_error" when the turn
        // is waited for.
        if (status == wt::ThreadAgentStatus::Error) error = "agent failed";
        append(wt::ThreadEvent::thread_agent_status_changed(id, workspace::ThreadAgentId(agent),
                                                            status, {}, error, {}));
      }
    }
    return id;
  }
  // Returns void because ASSERT_TRUE needs that. A failed append is recorded as a fatal failure
  // but leaves only this function, so logged_thread still goes on and returns its id.
  void append(const wt::ThreadEvent& event) {
    ASSERT_TRUE(runtime_.block_on(
        wt::store::append_event(state_.channels->workspaces->thread_store(), event)));
  }
};

// Pins which source of a session id wins: an explicit id, then a channel route, then what can be
// learned from the agent kind. No row logs a session, so the later sources end in a refusal unless
// the Codex metadata supplies an id.
TEST_F(McpTools, SessionIdSteps) {
  // Here the turn metadata is a string holding JSON, padded with blanks outside and inside: the
  // text has to be parsed a second time and " th-1 " trimmed to give "th-1".
  const Json codex_meta =
      json::parse(
          R"({"x-codex-turn-metadata":" {\"thread_id\":\" th-1 \",\"session_id\":\"s\"} "})")
          .value();
  struct Case {
    std::string arguments;
    std::optional<Json> meta;
    ToolText answer;
  };
  // Begins with the quote that closes the agent name, so the rows can put the name in front of it.
  const std::string unresolved =
      "'. Pass session_id explicitly or provide channel_kind/chat_id for a Quillbay-managed "
      "session.";
  const std::string codex_missing =
      "Codex did not provide a session ID in MCP metadata. Retry from Codex, or pass session_id "
      "explicitly.";
  // A blank session_id or agent_kind counts as absent, so the second row falls through to
  // agent_type. "Codex" with a capital is not treated as codex, and a channel_kind without chat_id
  // makes no route. The last row shows that Codex metadata alone is not enough: without an agent
  // kind the arguments are still reported missing.
  const std::vector<Case> cases = {
      {R"({"session_id":"  abc  ","channel_kind":"web","chat_id":"c"})", {}, {"abc", false}},
      {R"({"session_id":"  ","agent_type":"claude","agent_kind":" "})",
       {},
       {"Could not resolve session ID for agent_kind 'claude" + unresolved, true}},
      {R"({"agent_kind":"codex"})", codex_meta, {"th-1", false}},
      {R"({"agent_kind":"codex"})", json::parse(R"({"threadId":"top"})").value(), {"top", false}},
      {R"({"agent_kind":"codex","cwd":"/tmp"})", {}, {codex_missing, true}},
      {R"({"agent_kind":"Codex"})",
       {},
       {"Could not resolve session ID for agent_kind 'Codex" + unresolved, true}},
      {R"({"channel_kind":"web","agent_kind":"gemini","cwd":"/tmp"})",
       {},
       {"Could not resolve session ID for agent_kind 'gemini" + unresolved, true}},
      {"{}",
       codex_meta,
       {"rpc: Missing required arguments: provide session_id, channel_kind/chat_id, or agent_kind",
        true}},
  };
  for (const auto& c : cases) {
    const auto answer = tool_text("qb_mcp_get_session_id", c.arguments, c.meta);
    EXPECT_EQ(answer.text, c.answer.text) << c.arguments;
    EXPECT_EQ(answer.error, c.answer.error) << c.arguments;
  }
}

// The thread exists but no session was started on it. Both parts of the route are given, so the
// answer speaks of the route and not of an agent kind that could not be resolved.
TEST_F(McpTools, SessionIdOfARouteWithoutSessionIsNotFound) {
  const auto id = logged_thread(project());
  const auto answer = tool_text("qb_mcp_get_session_id",
                                R"({"channel_kind":"web","chat_id":")" + id.as_str() + R"("})");
  EXPECT_EQ(answer.text,
            "No active session found for this route. The agent session may not have started yet.");
  EXPECT_TRUE(answer.error);
}

// Reads the metadata without a tool call, so the order of its four id sources can be checked one
// by one.
TEST_F(McpTools, CodexMetadataSources) {
  struct Case {
    std::string meta;
    std::optional<std::string> id;
  };
  // The turn metadata may be an object as well as a string. The first row holds three candidates
  // and the nested thread_id wins; text that does not parse is passed over for the top-level id; a
  // blank thread_id gives way to session_id. Metadata that is an array yields none instead of
  // failing.
  for (const auto& c : std::vector<Case>{
           {R"({"x-codex-turn-metadata":{"thread_id":"a","session_id":"s"},"threadId":"b"})", "a"},
           {R"({"x-codex-turn-metadata":"not json","thread_id":"c"})", "c"},
           {R"({"x-codex-turn-metadata":{"thread_id":" ","session_id":"s"}})", "s"},
           {R"({"threadId":"  "})", std::nullopt},
           {R"([1])", std::nullopt},
       }) {
    EXPECT_EQ(tools::codex_meta_thread_id(json::parse(c.meta).value()), c.id) << c.meta;
  }
  EXPECT_EQ(tools::codex_meta_thread_id(std::nullopt), std::nullopt);
}

TEST_F(McpTools, RegisterWorkspaceOutcomes) {
  // A sibling of the data folder, named after it so that parallel runs with different data folders
  // do not meet. It has to lie outside the data folder, or the tool would judge it by the rules
  // for that folder.
  const stdfs::path other = data().parent_path() / (data().filename().string() + "-project");
  stdfs::create_directories(other / "sub");
  qb::testing::write_file(other / "file.txt", "x");
  struct Case {
    std::string cwd;
    ToolText answer;
  };
  const std::string o = other.string();
  // The rows depend on each other: the second is "already registered" only because the first ran.
  // A folder below a registered one is still registered in its own right, while the data folder's
  // "workspaces" counts as registered beforehand.
  const std::vector<Case> cases = {
      {o, {"Workspace " + o + " registered successfully.", false}},
      {o, {"Workspace " + o + " is already registered.", false}},
      {(other / "sub").string(), {"Workspace " + o + "/sub registered successfully.", false}},
      {(data() / "workspaces").string(),
       {"Workspace " + (data() / "workspaces").string() + " is already registered.", false}},
      {(other / "file.txt").string(), {"Directory does not exist: " + o + "/file.txt", true}},
      {"", {"Directory does not exist: ", true}},
      {"/", {"Directory cannot be registered as a workspace: /", true}},
      {data().string(),
       {"Directory cannot be registered as a workspace: " + data().string(), true}},
  };
  stdfs::create_directories(data() / "workspaces");
  for (const auto& c : cases) {
    // The extra "name" argument leaves the answer texts unchanged.
    const auto answer =
        tool_text("qb_mcp_register_workspace", Json{{"cwd", c.cwd}, {"name", "ignored"}}.dump());
    EXPECT_EQ(answer.text, c.answer.text) << c.cwd;
    EXPECT_EQ(answer.error, c.answer.error) << c.cwd;
  }
  // Only the two new folders were stored: the repeat, the "workspaces" folder and the refusals
  // added no entry.
  const Json stored = stored_settings()["workspaces"];
  EXPECT_EQ(stored, (Json::array({o, o + "/sub"})));
  stdfs::remove_all(other);

  // Gives "workspaces" an object where a list is expected. The file is written directly, so the
  // cached settings must be dropped or the tool would still see the earlier list. The folder is
  // made again because the check for an existing directory would otherwise answer first.
  qb::testing::write_file(settings_file(), R"({"workspaces":{}})");
  config::clear_settings_cache();
  stdfs::create_directories(other);
  const auto broken = tool_text("qb_mcp_register_workspace", Json{{"cwd", o}}.dump());
  EXPECT_EQ(broken.text, "Failed to update settings: settings.json workspaces must be an array");
  stdfs::remove_all(other);
}

// Registering a workspace follows one rule whether the user's page adds it over HTTP or an agent
// over MCP: an absolute path without control characters naming an existing folder that is not
// the root, the home folder or the data folder (its workspaces aside).
TEST_F(McpTools, RegistrationIsOneRuleOverHttpAndMcp) {
  const qb::testing::TempDir outside("mcp-outside");
  // Resolved first because the temporary folder may itself be reached through a link, and the
  // stored paths are compared with this text at the end.
  const stdfs::path proj = stdfs::canonical(outside.path()) / "proj";
  stdfs::create_directories(proj);
  stdfs::create_directories(data() / "workspaces" / "inside");
  stdfs::create_directories(data() / "profiles");
  qb::testing::write_file(proj / "file.txt", "x");
  // An innocent-looking path that resolves to the root. It is refused for what it points to, yet
  // the message shows the path as it was given.
  stdfs::create_symlink("/", proj / "root-link");
  const std::string p = proj.string();
  struct Case {
    std::string path;
    std::string refusal;  // empty: registered; else the HTTP text (MCP's where it differs)
    // Empty when MCP answers with the same text as HTTP; only the two "does not exist" rows
    // differ.
    std::string mcp_refusal = {};
  };
  const std::string protect = "Directory cannot be registered as a workspace: ";
  // Below the data folder the outcome depends on the place: a folder in "workspaces" is accepted,
  // "profiles" is refused. The control character row passes the length 2 because the literal
  // starts with a NUL; without the length the string would be empty and the row would just repeat
  // the valid path.
  const Case cases[] = {
      {p, ""},
      {(data() / "workspaces" / "inside").string(), ""},
      {"/", protect + "/"},
      {p + "/root-link", protect + p + "/root-link"},
      {config::home_dir().string(), protect + config::home_dir().string()},
      {data().string(), protect + data().string()},
      {(data() / "profiles").string(), protect + (data() / "profiles").string()},
      {"relative/proj", "Workspace path must be absolute: relative/proj"},
      {"..", "Workspace path must be absolute: .."},
      {"", "Path does not exist or is not a directory: ", "Directory does not exist: "},
      {p + std::string("\0x", 2), "Workspace path must not contain control characters"},
      {p + "/file.txt", "Path does not exist or is not a directory: " + p + "/file.txt",
       "Directory does not exist: " + p + "/file.txt"},
  };
  // HTTP goes first, so for an accepted path the MCP call meets a folder that is already
  // registered, which must not count as an error.
  for (const auto& c : cases) {
    const std::string body = json::to_compact(Json{{"path", c.path}});
    const auto http = call(api::workspaces::add_workspace, body);
    const auto mcp = tool_text("qb_mcp_register_workspace", Json{{"cwd", c.path}}.dump());
    if (c.refusal.empty()) {
      EXPECT_EQ(http.status, 200u) << c.path << ": " << http.body;
      EXPECT_FALSE(mcp.error) << c.path << ": " << mcp.text;
      continue;
    }
    EXPECT_EQ(http.status, 400u) << c.path;
    EXPECT_EQ(http.body, c.refusal);
    EXPECT_TRUE(mcp.error) << c.path;
    EXPECT_EQ(mcp.text, c.mcp_refusal.empty() ? c.refusal : c.mcp_refusal);
  }
  // Each accepted path appears once although both entrances were given it, and no refused path got
  // in. The folder inside the data folder's "workspaces" is stored as well.
  EXPECT_EQ(stored_settings()["workspaces"],
            (Json::array({p, (data() / "workspaces" / "inside").string()})));
}

TEST_F(McpTools, HandoverChecksThenIssuesACode) {
  const std::string not_registered_tail =
      " is not registered in Quillbay.\nUse the `qb_mcp_register_workspace` tool to add it first, "
      "then retry.";
  const std::string discover =
      "Could not auto-discover session ID. Please provide your session_id explicitly.\n";
  const std::string p = project().string();
  struct Case {
    std::string arguments;
    ToolText answer;
  };
  // The last two rows give no session id and still get the agent or profile refusal, so a named
  // profile is checked before a session is looked for. "Codex" gets the general hint, since only
  // the exact name "codex" has its own. An empty session_id counts as not given, and " mine " is
  // trimmed before the lookup.
  const std::vector<Case> cases = {
      {R"({"cwd":"/","agent_kind":"claude","session_id":"s"})",
       {"Workspace /" + not_registered_tail, true}},
      {Json{{"cwd", p}, {"agent_kind", "Codex"}}.dump(),
       {discover + "Check your agent's session history.", true}},
      {Json{{"cwd", p}, {"agent_kind", "codex"}, {"session_id", ""}}.dump(),
       {discover + "In Codex CLI, run `codex resume` to see recent sessions.", true}},
      {Json{{"cwd", p}, {"agent_kind", "no-such"}, {"profile_id", " mine "}}.dump(),
       {"Unknown agent 'no-such'", true}},
      {Json{{"cwd", p}, {"agent_kind", "claude"}, {"profile_id", " mine "}}.dump(),
       {"Profile 'mine' was not found.", true}},
  };
  for (const auto& c : cases) {
    const auto answer = tool_text("qb_mcp_prepare_handover", c.arguments);
    EXPECT_EQ(answer.text, c.answer.text) << c.arguments;
    EXPECT_EQ(answer.error, c.answer.error) << c.arguments;
  }
  // "Default" counts as direct: no agent check; two calls give two codes.
  std::vector<std::string> codes;
  // The arguments are the same both times, so differing codes can only come from the tool itself.
  // The trailing slash on the folder is there for the comparison of the redeemed target below.
  for (int i = 0; i < 2; ++i) {
    const auto answer = tool_text("qb_mcp_prepare_handover", Json{{"cwd", p + "/"},
                                                                  {"agent_kind", "no-such"},
                                                                  {"session_id", "s1"},
                                                                  {"profile_id", "Default"}}
                                                                 .dump());
    ASSERT_FALSE(answer.error) << answer.text;
    const std::string head =
        "Handover prepared.\n\nTell the user to send this command in any IM chat connected to "
        "Quillbay:\n/pickup ";
    ASSERT_TRUE(answer.text.starts_with(head)) << answer.text;
    // Takes four characters as the code. The check after it compares everything that follows, so a
    // longer or shorter code would fail there.
    codes.push_back(answer.text.substr(head.size(), 4));
    EXPECT_EQ(answer.text.substr(head.size() + 4),
              "\n\nThe code expires in 2 minutes. After sending the command, the user's next "
              "message will resume this session.");
  }
  EXPECT_NE(codes[0], codes[1]);
  // Redeems the first code after the second was issued: a newer code does not cancel an older one.
  // The target comes back with the folder's trailing slash gone and "Default" turned into
  // "direct".
  auto picked = runtime_.block_on(workspace::handover::redeem_code(codes[0])).value();
  ASSERT_TRUE(picked);
  EXPECT_EQ(*picked, (workspace::handover::HandoverTarget{"no-such", "s1", p, "direct"}));
}

// The thread id is padded with blanks and the file exists, so the only thing left to refuse is
// that no turn is running.
TEST_F(McpTools, SendFileNeedsATurnInProgress) {
  const auto id = logged_thread(project());
  qb::testing::write_file(project() / "report.md", "# r");
  const auto outside =
      tool_text("qb_mcp_send_file",
                Json{{"thread_id", " " + id.as_str() + " "}, {"file", "report.md"}}.dump());
  EXPECT_EQ(outside.text, "qb_mcp_send_file can only be called during an active Quillbay turn.");
  EXPECT_TRUE(outside.error);
  // A thread that cannot be loaded gets a refusal of its own. Only the start is compared, because
  // the rest is the reason reported from below.
  const auto unknown =
      tool_text("qb_mcp_send_file", R"({"thread_id":"wt_missing","file":"report.md"})");
  EXPECT_TRUE(unknown.text.starts_with("Failed to load thread runtime wt_missing: "))
      << unknown.text;
  EXPECT_TRUE(unknown.error);
}

TEST_F(McpTools, PreviewRefusalsComeInTheirOrder) {
  const std::string invalid_port =
      "rpc: Invalid Preview port: expected an integer from 1 to 65535.";
  const std::string invalid_file = "rpc: Invalid Preview file: expected a non-empty path.";
  const std::string exactly_one = "rpc: Pass exactly one Preview source: port or file.";
  const std::string cwd = project().string();
  // The number of sources is settled by which keys are present, before their values are looked at:
  // a null file beside a valid port is "exactly one", not an invalid file. Then comes the source's
  // value, then cwd, then registration. 3000.0 is refused although it is whole, since it is not a
  // JSON integer. An empty cwd is not missing but an unregistered workspace with an empty name,
  // hence the two spaces in its text.
  const struct {
    Json arguments;
    std::string text;
  } cases[] = {
      {Json{{"port", 0}, {"cwd", cwd}}, invalid_port},
      {Json{{"port", 65536}, {"cwd", cwd}}, invalid_port},
      {Json{{"port", 3000.5}, {"cwd", cwd}}, invalid_port},
      {Json{{"port", 3000.0}, {"cwd", cwd}}, invalid_port},
      {Json{{"port", -1}, {"cwd", cwd}}, invalid_port},
      {Json{{"port", "3000"}, {"cwd", cwd}}, invalid_port},
      {Json{{"port", nullptr}, {"cwd", cwd}}, invalid_port},
      {Json{{"port", 3000}, {"file", nullptr}, {"cwd", cwd}}, exactly_one},
      {Json{{"cwd", cwd}}, exactly_one},
      {Json::array({1}), exactly_one},
      {Json{{"file", ""}, {"cwd", cwd}}, invalid_file},
      {Json{{"file", 7}}, invalid_file},
      {Json{{"port", 3000}}, "rpc: Missing required argument: cwd"},
      {Json{{"port", 3000}, {"cwd", 5}}, "rpc: Missing required argument: cwd"},
      {Json{{"port", 3000}, {"cwd", ""}},
       "Workspace  is not registered in Quillbay.\nUse the `qb_mcp_register_workspace` tool to "
       "add it first, then retry."},
      {Json{{"port", 3000}, {"cwd", "/"}},
       "Workspace / is not registered in Quillbay.\nUse the `qb_mcp_register_workspace` tool to "
       "add it first, then retry."},
  };
  for (const auto& c : cases) {
    const auto answer = tool_text("qb_mcp_preview", c.arguments.dump());
    EXPECT_EQ(answer.text, c.text) << c.arguments.dump();
    EXPECT_TRUE(answer.error);
  }
  // No refused call left a preview behind.
  EXPECT_TRUE(previews::store::list_previews().empty());
}

TEST_F(McpTools, PortPreviewRegistersOpensItsConversationAndLinksThePreviewOrigin) {
  // Only the server port is set, and the links below are expected on 4181, one above it: that is
  // the port for preview pages when none is set.
  state_.port = 4180;
  const Json arguments{{"port", 5173}, {"cwd", project().string()}};
  const auto first = tool_text("qb_mcp_preview", arguments.dump());
  ASSERT_FALSE(first.error) << first.text;
  const auto listed = previews::store::list_previews();
  ASSERT_EQ(listed.size(), 1u);
  const auto& summary = listed[0];
  // No title was passed, so the last part of the workspace path is used.
  EXPECT_EQ(summary.title, "proj");
  // Built from the workspace and the port, which lets a repeated call find the same preview again.
  EXPECT_EQ(summary.id, project() / ":port:5173");
  // The whole text is compared. The slug is taken from the stored summary, and the script address
  // ends in the id of this process, so neither can be written as a constant.
  EXPECT_EQ(first.text,
            "Preview ready.\n\nLocal owner: `http://127.0.0.1:4181/qb/preview/u/" + summary.slug +
                "`\nTunnel owner: unavailable (no tunnel is running)\nPublic sharing is "
                "unavailable until a tunnel is running.\nPort: 5173\nText and element review "
                "bridge (optional, dev-only):\n`<script "
                "src=\"http://127.0.0.1:4181/qb/preview/assets/review-bridge-0.7.25.js?v=" +
                std::to_string(platform::current_pid()) + "\"></script>`");

  // The conversation thread carries the slug and serves the preview route.
  auto& manager = *state_.channels->workspaces;
  // Looks the thread up through the preview's own route, then checks the reverse direction: the
  // thread found must carry the same slug.
  const auto route = workspace::manager::preview_route_key(summary.slug);
  const auto attached = runtime_.block_on(manager.find_route_attachment(route)).value();
  ASSERT_TRUE(attached);
  const auto threads = runtime_.block_on(manager.load_thread_projection()).value();
  EXPECT_EQ(threads.threads.at(attached->thread_id).preview_slug, summary.slug);

  // Again: the same preview and share, the same thread.
  state_.preview_pages_port = 4999;
  const auto second = tool_text("qb_mcp_preview", arguments.dump());
  EXPECT_NE(second.text.find("http://127.0.0.1:4999/qb/preview/u/" + summary.slug),
            std::string::npos);
  EXPECT_EQ(previews::store::list_previews()[0].share_code, summary.share_code);
  EXPECT_EQ(runtime_.block_on(manager.load_thread_projection()).value().threads.size(), 1u);
}

TEST_F(McpTools, FilePreviewStaysInsideItsWorkspace) {
  qb::testing::write_file(project() / "docs" / "README.md", "# hi");
  qb::testing::write_file(data() / "outside.md", "# no");
  // A link inside the workspace that leads out to the data folder; a check of the path text alone
  // would take files behind it for the workspace's own.
  stdfs::create_directory_symlink(data(), project() / "data-link");
  const auto file_text = [&](std::string file, std::string cwd) {
    return tool_text("qb_mcp_preview", Json{{"file", file}, {"cwd", cwd}}.dump());
  };
  const std::string cwd = project().string();
  const auto ok = file_text("docs/README.md", cwd);
  ASSERT_FALSE(ok.error) << ok.text;
  EXPECT_TRUE(ok.text.starts_with("Markdown preview ready.\n\nLocal owner: `")) << ok.text;
  ASSERT_EQ(previews::store::list_previews().size(), 1u);
  EXPECT_EQ(previews::store::list_previews()[0].title, "README.md");
  EXPECT_EQ(previews::store::list_previews()[0].kind, "file");

  // The third path climbs out step by step: from docs to proj, to "workspaces", to the data
  // folder, which ends at its outside.md. The row of two blanks is not trimmed but taken as a file
  // name, so it is reported as not found. The table holds only text; the files it names are made
  // below, before the loop.
  const struct {
    std::string file;
    std::string prefix;
  } refused[] = {
      {(data() / "outside.md").string(), "Path is outside the workspace: "},
      {"data-link/settings.json", "Path is outside the workspace: "},
      {"docs/../../../outside.md", "Path is outside the workspace: "},
      {"docs", "Path is not a file: " + (project() / "docs").string()},
      {"  ", "File not found: " + (project() / "  ").string() + " ("},
      // Hard links inside the workspace are the secret files themselves.
      {"docs/tokens.md",
       "Path is a Quillbay secret file: " + (project() / "docs/tokens.md").string()},
      {"docs/key.md", "Path is a Quillbay secret file: " + (project() / "docs/key.md").string()},
  };
  qb::testing::write_file(data() / "settings.json", "{}");
  qb::testing::write_file(data() / "auth.json", "{}");
  stdfs::create_directories(data() / "profiles");
  qb::testing::write_file(data() / "profiles" / "p.json", "{}");
  // Unlike the symbolic link above, a hard link has no target to resolve, so its path remains
  // inside the workspace. These two rows can only be refused by recognising the file itself.
  stdfs::create_hard_link(data() / "auth.json", project() / "docs" / "tokens.md");
  stdfs::create_hard_link(data() / "profiles" / "p.json", project() / "docs" / "key.md");
  for (const auto& c : refused) {
    const auto answer = file_text(c.file, cwd);
    EXPECT_TRUE(answer.error) << c.file;
    EXPECT_TRUE(answer.text.starts_with(c.prefix)) << c.file << ": " << answer.text;
  }
  // The folder does not exist but would lie below "workspaces", so the call gets past registration
  // and fails when the folder is resolved.
  const auto unresolvable = file_text("x.md", (data() / "workspaces" / "gone").string());
  EXPECT_TRUE(unresolvable.text.starts_with("Failed to resolve workspace " +
                                            (data() / "workspaces" / "gone").string() + ": "))
      << unresolvable.text;

  // A workspace root that holds the data folder still never reaches into it.
  const auto parent = data().parent_path();
  // Makes the data folder's parent a configured root. The settings file now lies inside the
  // workspace, so the "outside" refusal no longer applies and the one for the data folder must
  // catch it. The cache is dropped so that the new root is seen.
  qb::testing::write_file(settings_file(), Json{{"workspaces", {parent.string()}}}.dump());
  config::clear_settings_cache();
  const auto inside = file_text((data() / "settings.json").string(), parent.string());
  EXPECT_TRUE(inside.text.starts_with("Path is inside the Quillbay data folder: ")) << inside.text;
  // Still the one preview made at the start.
  EXPECT_EQ(previews::store::list_previews().size(), 1u);
}

TEST_F(McpTools, PreviewParentLinkIsCheckedBeforeItIsUsed) {
  const auto other_dir = data() / "workspaces" / "other";
  stdfs::create_directories(other_dir);
  const auto parent = logged_thread(project());
  const auto foreign = logged_thread(other_dir);
  const std::string cwd = project().string();
  // Lays the row's extra arguments over a valid port request. A fresh port each time makes a
  // separate preview, so no row reuses the link of an earlier one.
  const auto call = [&](Json extra, std::uint16_t port) {
    Json arguments{{"port", port}, {"cwd", cwd}};
    arguments.update(extra);
    return tool_text("qb_mcp_preview", arguments.dump());
  };
  const auto skipped = std::string(
      "\n\nWarning: Parent task link was skipped; Preview continues "
      "standalone: ");
  // A parent that cannot be used costs only the link, never the preview. The threads are bound to
  // "codex", so "claude" does not match, while the unknown name "whatever" beside a valid thread
  // id still links. An unknown agent draws a warning when it comes with a session id; an agent
  // kind with neither a thread nor a session asks for no link and draws none.
  const struct {
    Json extra;
    std::string warning;  // empty: linked or standalone without a warning
  } cases[] = {
      {Json{{"thread_id", foreign.as_str()}}, skipped + "parent task workspace " +
                                                  other_dir.string() +
                                                  " does not match Preview workspace " + cwd},
      {Json{{"thread_id", "wt_missing"}}, skipped + "thread wt_missing not found"},
      {Json{{"thread_id", parent.as_str()}, {"agent_kind", "claude"}},
       skipped + "parent task " + parent.as_str() + " does not belong to agent 'claude'"},
      {Json{{"agent_kind", "no-such-agent"}, {"session_id", "s1"}},
       skipped + "invalid Preview parent agent 'no-such-agent': Unknown agent 'no-such-agent'"},
      {Json{{"agent_kind", "claude"}}, ""},
      {Json{{"thread_id", parent.as_str()}, {"agent_kind", "whatever"}}, ""},
  };
  std::uint16_t port = 6000;
  for (const auto& c : cases) {
    const auto answer = call(c.extra, ++port);
    EXPECT_FALSE(answer.error) << answer.text;
    // Takes everything from the warning to the end, so the warning must match in full and be last.
    // Without one the result is empty, which is what the rows without a warning expect.
    const auto at = answer.text.find("\n\nWarning: ");
    EXPECT_EQ(at == std::string::npos ? "" : answer.text.substr(at), c.warning) << c.extra.dump();
  }
  // Only the last call linked its preview to the parent; the refused ones started nothing.
  const auto threads =
      runtime_.block_on(state_.channels->workspaces->load_thread_projection()).value();
  // Counts the threads whose parent is the logged one; the rows with a warning must not have added
  // to it.
  std::size_t linked = 0;
  for (const auto& [id, thread] : threads.threads)
    if (thread.parent_thread_id == parent) ++linked;
  EXPECT_EQ(linked, 1u);
}

TEST(McpPreviewText, LinkBlockWithAndWithoutATunnel) {
  using preview::links_text;
  // The share's id, its access code and the seconds it has left.
  const preview::ShareView share{"f00d", "012345", 5};
  // Without a tunnel the share is not mentioned, neither its code nor its time, since no public
  // address could use them.
  EXPECT_EQ(links_text("http://127.0.0.1:1/qb/preview/u/s", std::nullopt, "s", share),
            "Local owner: `http://127.0.0.1:1/qb/preview/u/s`\nTunnel owner: unavailable (no "
            "tunnel is running)\nPublic sharing is unavailable until a tunnel is running.");
  // Both trailing slashes of the tunnel address are dropped before the paths are added, and 5
  // seconds are shown as "0:05".
  EXPECT_EQ(links_text("L", std::string("https://t.example//"), "s", share),
            "Local owner: `L`\nTunnel owner: `https://t.example/qb/preview/u/s`\nTunnel Share: "
            "`https://t.example/qb/preview/s/f00d`\nAccess code: `012345`\nLink and code expire "
            "together in 0:05.");
  // Minutes are not padded and seconds take two digits: 754 is 12 times 60 plus 34, so "12:34".
  for (const auto& [seconds, shown] : std::vector<std::pair<std::uint64_t, std::string>>{
           {0, "0:00"}, {60, "1:00"}, {599, "9:59"}, {754, "12:34"}}) {
    const auto text = links_text("L", std::string("https://t"), "s", {"i", "c", seconds});
    EXPECT_TRUE(text.ends_with(" in " + shown + ".")) << text;
  }
}

TEST(McpPreviewText, DefaultTitles) {
  const Json none = Json::object();
  // A title that was passed is kept as it is, blanks included; only an empty one falls back to the
  // path.
  EXPECT_EQ(preview::preview_title(Json{{"title", " My app "}}, "/x"), " My app ");
  EXPECT_EQ(preview::preview_title(Json{{"title", ""}}, "/srv/site"), "site");
  // A trailing slash or "/." does not hide the folder's name. The fixed "Preview" stands in where
  // the path gives no usable name: the root, an empty path, one ending in "..", or a name that is
  // not valid UTF-8.
  for (const auto& [path, title] :
       std::vector<std::pair<std::string, std::string>>{{"/srv/site/", "site"},
                                                        {"/srv/site/.", "site"},
                                                        {"/", "Preview"},
                                                        {"/srv/..", "Preview"},
                                                        {"", "Preview"},
                                                        {"/srv/\xff", "Preview"},
                                                        {"notes.md", "notes.md"}})
    EXPECT_EQ(preview::preview_title(none, path), title) << path;
}

TEST_F(McpTools, WaitReportsTheTurnAsTheThreadHoldsIt) {
  using S = wt::ThreadAgentStatus;
  // One agent completed and one failed: both are finished states, so the turn as a whole counts as
  // complete.
  const auto done = logged_thread(project(), {{"a1", S::Completed}, {"a2", S::Error}});
  const auto empty = logged_thread(project());
  const auto busy = logged_thread(project(), {{"b1", S::Ready}});
  // The tool's text is itself JSON, so it is parsed again. An unfinished turn is a normal answer
  // here, not an error.
  auto wait = [&](const std::string& arguments) {
    const auto answer = tool_text("qb_mcp_wait_for_subagents", arguments);
    EXPECT_FALSE(answer.error) << answer.text;
    return json::parse(answer.text).value();
  };
  const Json finished = wait(Json{{"thread_id", "  " + done.as_str() + "\t"}}.dump());
  EXPECT_EQ(finished["thread_id"], done.as_str());
  EXPECT_EQ(finished["turn_id"], "mat_1");
  EXPECT_EQ(finished["complete"], true);
  EXPECT_EQ(finished["timed_out"], false);
  ASSERT_EQ(finished["agents"].size(), 2u);
  EXPECT_EQ(finished["agents"][1]["last_error"], "agent failed");

  // With no turn on the thread the answer has a null turn_id and an empty agent list, and is not
  // complete.
  const Json none = wait(Json{{"thread_id", empty.as_str()}}.dump());
  EXPECT_EQ(none["turn_id"], Json());
  EXPECT_EQ(none["complete"], false);
  EXPECT_EQ(none["agents"], Json::array());
  // An empty turn_id is not the same as leaving it out: left out, this thread's turn was complete
  // above; here the empty id matches no turn, so the answer is neither complete nor timed out.
  const Json other = wait(Json{{"thread_id", done.as_str()}, {"turn_id", ""}}.dump());
  EXPECT_EQ(other["complete"], false);
  EXPECT_EQ(other["timed_out"], false);

  // The shortest wait is one second, however short the time-out asked for.
  const auto start = std::chrono::steady_clock::now();
  // Called directly because the dispatch used by tool_text has no place for the last argument, the
  // 20 milliseconds.
  const auto answer = runtime_.block_on(
      subagents::wait_for_subagents(Json(1), Json{{"thread_id", busy.as_str()}, {"timeout_ms", 0}},
                                    state_, std::chrono::milliseconds(20)));
  // Only a lower bound is checked, so a slow machine cannot fail the test. A time-out of 0 would
  // have returned at once without the minimum.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1000));
  const Json timed = json::parse(answer["result"]["content"][0]["text"].get<std::string>()).value();
  EXPECT_EQ(timed["timed_out"], true);
  EXPECT_EQ(timed["complete"], false);
  EXPECT_EQ(timed["agents"][0]["status"], "ready");

  // A blank thread id is treated as a missing one.
  const auto missing = tool_text("qb_mcp_wait_for_subagents", R"({"thread_id":" "})");
  EXPECT_EQ(missing.text, "rpc: Missing required argument: thread_id");
  // The thread "t" does not exist either, yet the answer is about the number: the arguments are
  // decoded before the thread is looked up.
  const auto bad = tool_text("qb_mcp_wait_for_subagents", R"({"thread_id":"t","timeout_ms":-1})");
  EXPECT_EQ(bad.text, "rpc: Invalid arguments: invalid value: integer `-1`, expected u64");
}

// Each row is stopped by one check, and together they fix the order: decoding, mode, number of
// agents, thread id, folder, registration, and last the thread itself.
TEST_F(McpTools, InitializeRefusesBeforeMakingAnything) {
  const std::string p = project().string();
  // Builds valid arguments apart from what the row changes; the agents are named "agent 0", "agent
  // 1" and so on.
  auto args = [&](const std::string& mode, int agents, const std::string& thread,
                  const std::string& cwd) {
    Json list = Json::array();
    for (int i = 0; i < agents; ++i)
      list.push_back(Json{{"name", "agent " + std::to_string(i)}, {"kind", "codex"}});
    return Json{{"thread_id", thread}, {"cwd", cwd}, {"mode", mode}, {"agents", list}}.dump();
  };
  struct Case {
    std::string arguments;
    ToolText answer;
  };
  // "Collaboration" is recognised despite its capital and refused as unsupported, whereas "fast"
  // is unknown. The blank thread id shows the order: with 0 or 9 agents the count is reported, and
  // only at 8, the largest number allowed, does the missing thread id come up. The blank after
  // "nope" is trimmed from the folder. Thread "t" does not exist, but no row gets far enough to
  // say so.
  const std::vector<Case> cases = {
      {args("Collaboration", 1, "t", p),
       {"Only `parallel` subagent turns are supported in this first implementation.", true}},
      {args("fast", 1, "t", p),
       {"Unknown subagent mode `fast`. Valid modes: parallel, collaboration, brainstorming.",
        true}},
      {args("parallel", 0, " ", p), {"rpc: Missing required argument: agents", true}},
      {args("parallel", 9, " ", p), {"At most 8 subagents can be initialized at once.", true}},
      {args("parallel", 8, " ", p), {"rpc: Missing required argument: thread_id", true}},
      {args("parallel", 1, "t", p + "/nope "), {"Directory does not exist: " + p + "/nope", true}},
      {args("parallel", 1, "t", "/"),
       {"Workspace / is not registered in Quillbay.\nUse the `qb_mcp_register_workspace` tool to "
        "add it first, then retry.",
        true}},
      {R"({"thread_id":"t"})", {"rpc: Invalid arguments: missing field `cwd`", true}},
  };
  for (const auto& c : cases) {
    const auto answer = tool_text("qb_mcp_initialize_subagents", c.arguments);
    EXPECT_EQ(answer.text, c.answer.text) << c.arguments;
    EXPECT_EQ(answer.error, c.answer.error) << c.arguments;
  }
  // These arguments pass the checks above, so the call fails only when the turn is recorded on a
  // thread that does not exist.
  const auto unknown = tool_text("qb_mcp_initialize_subagents", args("parallel", 1, "wt_none", p));
  EXPECT_TRUE(unknown.text.starts_with("Failed to record multi-agent turn on thread wt_none: "))
      << unknown.text;
  // Holds for the last call too: recording the turn failed before a worktree folder was made.
  EXPECT_FALSE(stdfs::exists(data() / "worktrees"));
}

}  // namespace
}  // namespace qb::server::mcp
