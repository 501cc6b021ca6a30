// Test label: concurrent

// The agent runtime against a real ACP peer: a scripted agent built on the protocol's reference
// SDK, run by node under a process supervisor of the test's own.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>

#include "core/agents/runtime/spawn.h"
#include "core/config/paths.h"
#include "core/config/settings.h"
#include "core/process/env/env.h"
#include "core/rt/runtime.h"
#include "core/rt/time.h"
#include "core/testing/eventually.h"
#include "core/testing/fake_acp.h"
#include "core/testing/files.h"
#include "core/testing/held_file.h"

namespace qb::testing {
namespace {

namespace asio = boost::asio;
using namespace agents::runtime;
using json::Json;
using std::chrono::seconds;

// The host allows every permission request the agent makes.
std::shared_ptr<RecordingHandler> allowing_host() {
  // The text is the answer given to the agent; the permission test sees it come back as
  // "permission allow".
  return std::make_shared<RecordingHandler>("allow");
}

// Drives a scripted agent through its life: args builds the spawn request, spawn starts the
// process and performs the initialize exchange, and the returned connection then carries session,
// prompt and cancel requests. Each exchange is checked from both ends: host_ holds what the agent
// sent to the program, and received() gives what the agent says it got. Tests that leave an agent
// running end it with shutdown_agent, and many then check that no process is left. Switches in the
// child's environment choose how the agent behaves.
class AgentRuntimeTest : public FakeAgentTest<> {
 protected:
  // The fake agent stands in for gemini (an agent that runs its own program over ACP).
  SpawnArgs args(EnvList env, SessionRestore restore = {}) {
    ResolveContext resolve = fake_agent_resolve("gemini");
    // Added for each spawn, because the tests read the agent's side of the exchange from its
    // record.
    env.push_back(record_var());
    return SpawnArgs{std::move(restore), "gemini", {},          std::move(env), "test:chat-1",
                     tmp_.dir("work"),   host_,    supervisor_, resolve};
  }

  std::expected<StartupOutcome, std::string> spawn(SpawnArgs a) {
    return runtime_.block_on(spawn_agent_uncancellable(std::move(a)));
  }

  // Puts a 20 second limit on one operation, so that a silent peer fails the test instead of
  // hanging it. A timeout throws, while the operation's own error stays inside T for the test to
  // examine.
  template <class T>
  T run(asio::awaitable<T> op) {
    auto r = runtime_.block_on(rt::with_timeout(seconds(20), std::move(op)));
    if (!r) throw std::runtime_error("timed out");
    return std::move(*r);
  }

  // args copies this pointer, so a new host must be assigned before args is called for the spawn
  // that should use it.
  std::shared_ptr<RecordingHandler> host_ = allowing_host();
};

Json new_session_request(const std::filesystem::path& cwd) {
  Json r = Json::object();
  r["cwd"] = cwd.string();
  // Empty on purpose for the comparisons: a server that the agent finds here was added on the way,
  // not by the test.
  r["mcpServers"] = Json::array();
  return r;
}

Json prompt_request(const std::string& session) {
  Json r = Json::object();
  r["sessionId"] = session;
  r["prompt"] = Json::parse(R"([{"type":"text","text":"hi"}])");
  return r;
}

TEST_F(AgentRuntimeTest, AgentRuntimeSessionPromptStreamsUpdatesThenShutsDown) {
  auto started = spawn(args({}));
  ASSERT_TRUE(started) << started.error();
  auto conn = started->connection;
  EXPECT_TRUE(conn->alive());
  EXPECT_TRUE(conn->process_id());
  // The default restore asks for no earlier session, so the start yields a connection without a
  // session id.
  EXPECT_FALSE(started->session_id);

  const auto init = received("initialize");
  ASSERT_EQ(init.size(), 1u);
  // As the agent's SDK parsed it (it fills in defaults of its own).
  EXPECT_EQ(init[0]["protocolVersion"], 1);
  // The client declares neither file access nor a terminal, which agrees with the "Method not
  // found" answer to file requests in the permission test.
  EXPECT_EQ(json::to_compact(init[0]["clientCapabilities"]["fs"]),
            R"({"readTextFile":false,"writeTextFile":false})");
  EXPECT_EQ(init[0]["clientCapabilities"]["terminal"], false);
  EXPECT_EQ(json::to_compact(init[0]["clientInfo"]),
            R"({"name":"quillbay","title":"Quillbay","version":"0.7.25"})");

  auto session = run(conn->new_session(new_session_request(tmp_ / "work")));
  ASSERT_TRUE(session) << session.error().message();
  const std::string id = (*session)["sessionId"];
  EXPECT_EQ(received("session/new")[0]["mcpServers"], Json::array());

  auto turn = run(conn->prompt(prompt_request(id)));
  ASSERT_TRUE(turn) << turn.error().message();
  EXPECT_EQ((*turn)["stopReason"], "end_turn");
  // Read without waiting once the prompt has returned, so updates sent ahead of the response must
  // already have reached the host, in order.
  EXPECT_EQ(host_->texts(), (std::vector<std::string>{"hello", " world"}));

  runtime_.block_on(shutdown_agent(conn, supervisor_));
  EXPECT_FALSE(conn->alive());
  EXPECT_TRUE(no_process_left());
  // The connection object outlives the process; a prompt sent on it must come back with an error
  // instead of waiting for a reply.
  auto late = run(conn->prompt(prompt_request(id)));
  ASSERT_FALSE(late);
  // rfind from position 0 that yields 0 is a prefix test; the end of the message, which gives the
  // cause, is left open.
  EXPECT_EQ(late.error().text.rfind("response to `session/prompt` never received", 0), 0u);
}

TEST_F(AgentRuntimeTest, AgentRuntimeSessionCancelEndsTheTurnWithTheAgentsStopReason) {
  auto started = spawn(args({{"FAKE_ACP_WAIT_CANCEL", "1"}}));
  ASSERT_TRUE(started) << started.error();
  auto conn = started->connection;
  auto session = run(conn->new_session(new_session_request(tmp_ / "work")));
  ASSERT_TRUE(session);
  const std::string id = (*session)["sessionId"];

  // Started as a task because the agent holds the turn open until it is cancelled: waiting for the
  // prompt here would leave no chance to send the cancel.
  auto turn = runtime_.spawn(conn->prompt(prompt_request(id)));
  // The first text proves that the turn is running, so the cancel can't arrive ahead of the
  // prompt.
  ASSERT_TRUE(host_->wait_for_texts(1));
  ASSERT_TRUE(conn->cancel(id));
  auto ended = run(turn.join());
  // There are two layers to check: the outer result says whether the task could be joined, the
  // inner one whether the prompt succeeded. A cancelled turn is a success with its own stop
  // reason.
  ASSERT_TRUE(ended && *ended) << (ended && !*ended ? ended->error().message() : "join failed");
  EXPECT_EQ((**ended)["stopReason"], "cancelled");
  EXPECT_EQ(received("session/cancel")[0], Json::parse(R"({"sessionId":")" + id + R"("})"));
  runtime_.block_on(shutdown_agent(conn, supervisor_));
}

TEST_F(AgentRuntimeTest, AgentRuntimeFailureAgentExitingMidTurnFailsThePrompt) {
  auto started = spawn(args({{"FAKE_ACP_EXIT_MID_PROMPT", "1"}}));
  ASSERT_TRUE(started) << started.error();
  auto conn = started->connection;
  auto session = run(conn->new_session(new_session_request(tmp_ / "work")));
  ASSERT_TRUE(session);
  auto turn = run(conn->prompt(prompt_request((*session)["sessionId"])));
  ASSERT_FALSE(turn);
  // The prompt was still pending when the process ended; the closed connection settles it with an
  // error at once, where a lost reply would run into the limit in run.
  EXPECT_EQ(turn.error().text, "response to `session/prompt` never received: connection closed");
  // No shutdown was requested: the process has to be gone through its own exit.
  EXPECT_TRUE(no_process_left());
}

TEST_F(AgentRuntimeTest, AgentRuntimeFailureRefusedInitializeFailsTheSpawn) {
  auto started = spawn(args({{"FAKE_ACP_FAIL_INITIALIZE", "1"}}));
  ASSERT_FALSE(started);
  // The message joins the agent's name with the text and code of its JSON-RPC error. The refusal
  // comes from a process that did start, so the next check shows that the failed spawn cleaned it
  // up.
  EXPECT_EQ(started.error(), "ACP initialize failed for gemini: initialize refused (code -32000)");
  EXPECT_TRUE(no_process_left());
}

TEST_F(AgentRuntimeTest, AgentRuntimeFailureCancelledBeforeStartLeavesNoProcess) {
  auto [raise, flag] = rt::cancel_flag();
  // Raised before the spawn begins, so the outcome does not depend on timing.
  raise.send(true);
  auto outcome = runtime_.block_on(spawn_agent_process(args({}), &flag));
  ASSERT_TRUE(outcome);
  // Cancellation is a regular outcome, not an error, so a caller has to look at which alternative
  // it holds.
  EXPECT_TRUE(std::holds_alternative<SpawnCancelled>(*outcome));
  EXPECT_TRUE(supervisor_->snapshot().empty());
}

TEST_F(AgentRuntimeTest, AgentRuntimePermissionRequestReachesTheHostAndItsAnswerReturns) {
  // The two switches make the agent try a file request first and then ask for permission, so one
  // turn covers a request without a handler and one with.
  auto started = spawn(args({{"FAKE_ACP_ASK_PERMISSION", "1"}, {"FAKE_ACP_PROBE_CLIENT", "1"}}));
  ASSERT_TRUE(started) << started.error();
  auto conn = started->connection;
  auto session = run(conn->new_session(new_session_request(tmp_ / "work")));
  ASSERT_TRUE(session);
  auto turn = run(conn->prompt(prompt_request((*session)["sessionId"])));
  ASSERT_TRUE(turn) << turn.error().message();
  // File-system requests have no handler: the agent gets "Method not found" and goes on.
  EXPECT_EQ(host_->texts(), (std::vector<std::string>{"fs error -32601", "permission allow"}));
  ASSERT_EQ(host_->permission_requests().size(), 1u);
  EXPECT_EQ(host_->permission_requests()[0]["toolCall"]["toolCallId"], "call-1");
  runtime_.block_on(shutdown_agent(conn, supervisor_));
}

TEST_F(AgentRuntimeTest, AgentRuntimeRestoreResumesWhenOfferedAndSuppressesOnlyItsReplay) {
  // Load delivers the replayed history. Resume-or-load resumes when the agent offers
  // session/resume, else it falls back to a load whose replay never reaches the host, until the
  // first prompt. Resume alone restores nothing from an agent without session/resume.
  struct Case {
    SessionRestore restore;
    bool offers_resume;
    std::vector<std::string> sent;  // the restoring requests the agent received
    std::optional<std::string> restored;
    std::vector<std::string> after_start;
  };
  // The two load rows expect the same result, since a plain load ignores an offer to resume. The
  // offer matters in the other rows: resume-or-load changes its method, and plain resume sends
  // nothing without it.
  const std::vector<Case> cases{
      {SessionRestore::load("old-1"), false, {"session/load"}, "old-1", {"history 1", "history 2"}},
      {SessionRestore::load("old-1"), true, {"session/load"}, "old-1", {"history 1", "history 2"}},
      {SessionRestore::resume_or_load("old-1"), false, {"session/load"}, "old-1", {}},
      {SessionRestore::resume_or_load("old-1"), true, {"session/resume"}, "old-1", {}},
      {SessionRestore::resume("old-1"), true, {"session/resume"}, "old-1", {}},
      {SessionRestore::resume("old-1"), false, {}, std::nullopt, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "kind " << static_cast<int>(c.restore.kind)
                                      << (c.offers_resume ? " with" : " without") << " resume");
    // The agent's record and the host's texts both build up, so each case starts with neither;
    // otherwise an earlier case's requests would be counted again.
    std::filesystem::remove(record_);
    host_ = allowing_host();
    EnvList env{{"FAKE_ACP_REPLAY", "1"}};
    if (c.offers_resume) env.emplace_back("FAKE_ACP_RESUME", "1");
    auto started = spawn(args(std::move(env), c.restore));
    ASSERT_TRUE(started) << started.error();
    EXPECT_EQ(started->session_id, c.restored);
    // The modes arrive with the restored session, so they are present exactly when a session id
    // is.
    EXPECT_EQ(started->modes.has_value(), c.restored.has_value());
    if (started->modes) {
      EXPECT_EQ((*started->modes)["currentModeId"], "code");
    }
    // Collected method by method, not in order of arrival; that is enough because no case expects
    // more than one request.
    std::vector<std::string> sent;
    for (const char* method : {"session/load", "session/resume"}) {
      for (const auto& params : received(method)) {
        EXPECT_EQ(params["sessionId"], "old-1");
        sent.push_back(method);
      }
    }
    EXPECT_EQ(sent, c.sent);
    EXPECT_EQ(host_->texts(), c.after_start);

    auto conn = started->connection;
    auto turn = run(conn->prompt(prompt_request("old-1")));
    ASSERT_TRUE(turn) << turn.error().message();
    // Checks that held-back history stays away and that live updates pass again. For
    // resume-or-load without an offer the host has no texts after the start and then just "hello"
    // and " world"; for a load these follow "history 1" and "history 2".
    auto expected = c.after_start;
    expected.insert(expected.end(), {"hello", " world"});
    EXPECT_EQ(host_->texts(), expected);
    runtime_.block_on(shutdown_agent(conn, supervisor_));
  }
  EXPECT_TRUE(no_process_left());
}

// Session requests offer the program's own MCP server over ACP to an agent that advertises
// support for it, after the caller's entries; an agent without that support gets none.
TEST_F(AgentRuntimeTest, AgentRuntimeSessionRequestsOfferTheOwnMcpServerOverAcp) {
  const Json own = Json::parse(R"([{"type":"acp","name":"quillbay","serverId":"quillbay"}])");
  for (const bool offers : {true, false}) {
    EnvList env{{"FAKE_ACP_RESUME", "1"}};
    if (offers) env.push_back({"FAKE_ACP_MCP_ACP", "1"});
    for (const auto& restore : {SessionRestore::none(), SessionRestore::load("old-1"),
                                SessionRestore::resume_or_load("old-1")}) {
      auto started = spawn(args(env, restore));
      ASSERT_TRUE(started) << started.error();
      auto conn = started->connection;
      // Each restore is followed by a new session on the same connection, so both ways of opening
      // a session are covered.
      auto session = run(conn->new_session(new_session_request(tmp_ / "work")));
      ASSERT_TRUE(session) << session.error().message();
      runtime_.block_on(shutdown_agent(conn, supervisor_));
    }
    std::size_t requests = 0;
    for (const char* method : {"session/new", "session/load", "session/resume"}) {
      for (const auto& params : received(method)) {
        // As the agent's schema read it back (its member order is the reader's own).
        const Json& servers = params["mcpServers"];
        ASSERT_EQ(servers.size(), offers ? 1u : 0u) << method;
        if (offers) {
          // Comparing each expected member and then the member count makes the two objects equal
          // whatever their order.
          for (const auto& [key, value] : own[0].items())
            EXPECT_EQ(servers[0][key], value) << method;
          EXPECT_EQ(servers[0].size(), own[0].size()) << method;
        }
        ++requests;
      }
    }
    // Three spawns give three session/new requests, plus one session/load and one session/resume.
    // Resume-or-load resumes here because the agent offers it in both rounds: 3 + 1 + 1 = 5. The
    // count also keeps the loops above from passing on an empty record.
    EXPECT_EQ(requests, 5u);
    // The next round must count from zero and must not see servers offered in this one.
    std::filesystem::remove(record_);
  }
  // Support for MCP over ACP is something the agent advertises; the client's own initialize
  // request names none of these members, at the top or among its capabilities.
  const Json sent_init = bridge::initialize_request();
  for (const char* member : {"mcp", "mcpCapabilities", "mcpServers"}) {
    EXPECT_FALSE(sent_init.contains(member));
    EXPECT_FALSE(sent_init["clientCapabilities"].contains(member));
  }
  EXPECT_TRUE(no_process_left());
}

// An agent's MCP calls over ACP reach the host handler's endpoint; a host without one answers
// that the session has no MCP server.
TEST_F(AgentRuntimeTest, AgentRuntimeMcpCallsOverAcpReachTheSessionEndpoint) {
  auto started = spawn(args({{"FAKE_ACP_MCP_ACP", "1"}}, SessionRestore::none()));
  ASSERT_TRUE(started) << started.error();
  auto conn = started->connection;
  auto session = run(conn->new_session(new_session_request(tmp_ / "work")));
  ASSERT_TRUE(session) << session.error().message();
  const std::string id = (*session)["sessionId"].get<std::string>();
  // Builds its own request because prompt_request has a fixed text, and here the text tells the
  // agent which MCP call to make.
  auto prompt = [&](const std::string& text) {
    Json request{{"sessionId", id}, {"prompt", Json::array({{{"type", "text"}, {"text", text}}})}};
    auto answered = run(conn->prompt(request));
    EXPECT_TRUE(answered) << answered.error().message();
  };
  prompt("!mcp-acp tools/list");
  // The agent reports the answer to its MCP call as a message text, so the host's texts show what
  // the agent was told.
  ASSERT_TRUE(host_->wait_for_texts(1));
  EXPECT_EQ(host_->texts(),
            (std::vector<std::string>{
                R"(mcp error -32602 Invalid params "this session has no Quillbay MCP server")"}));
  runtime_.block_on(shutdown_agent(conn, supervisor_));
  EXPECT_TRUE(no_process_left());
}

// The agent's own folder leads the child's search path, under the one name Linux programs read.
TEST_F(AgentRuntimeTest, AgentRuntimeChildSearchPathStartsWithTheAgentsFolder) {
  // The space in the folder name also shows that the path is passed on in one piece.
  const auto bin = tmp_.dir("agent bin");
  const auto program = tmp_.script("agent bin/fake-agent", "exec node \"$@\"\n");
  SpawnArgs a = args({{"FAKE_ACP_RECORD_ENV", "1"}});
  // Replaces the lookup so that the script is found as the agent. A coroutine lambda reads its
  // captures from the closure, not from its own frame, so the stored function must live until the
  // lookup is done.
  a.resolve->find_executable =
      [program](std::string,
                std::string) -> asio::awaitable<std::optional<agents::detection::AgentCandidate>> {
    agents::detection::AgentCandidate found;
    found.path = program.string();
    co_return found;
  };
  auto started = spawn(std::move(a));
  ASSERT_TRUE(started) << started.error();

  const auto process = received("process");
  ASSERT_EQ(process.size(), 1u);
  // One name only: a second spelling such as "Path" beside it would appear in this list.
  EXPECT_EQ(process[0]["pathNames"], Json::array({"PATH"}));
  const std::string path = process[0]["path"];
  // Compared as a whole, so the agent's folder has to come first, once, with the rest of the
  // search path unchanged behind it.
  EXPECT_EQ(path, bin.string() + ":" + process::env::child_path().at("PATH"));
  runtime_.block_on(shutdown_agent(started->connection, supervisor_));
  EXPECT_TRUE(no_process_left());
}

// The workspace's project files are written on the blocking pool: while the MCP credential read
// waits, the runtime thread goes on. The entry names the address and the agent gets the token
// in its environment; the files go when the agent's process has ended.
TEST_F(AgentRuntimeTest, AgentRuntimeProjectFilesAreWrittenOffTheRuntimeThread) {
  HeldFile auth(config::data_dir() / "auth.json");
  auto spawning = runtime_.spawn(spawn_agent_uncancellable(args({{"FAKE_ACP_RECORD_ENV", "1"}})));
  // Must come before the next check: a free runtime thread proves something only once the read is
  // under way and held.
  ASSERT_TRUE(auth.wait_for_reader());
  EXPECT_TRUE(runs_within(runtime_.executor())) << "the runtime thread waits for auth.json";
  // Read again for the agent's environment.
  auth.restore(R"({"port": 4321, "token": "t", "mcp_token": "m-token"})");
  auto started = run(spawning.join());
  ASSERT_TRUE(started && *started) << (started ? started->error() : "join failed");

  const auto settings = read_file(tmp_ / "work" / ".gemini" / "settings.json");
  EXPECT_NE(settings.find(R"("httpUrl": "http://127.0.0.1:4321/qb/mcp",)"), std::string::npos)
      << settings;
  // The token must stay out of the file written into the workspace; it travels in the child's
  // environment instead.
  EXPECT_EQ(settings.find("m-token"), std::string::npos) << settings;
  const auto process = received("process");
  ASSERT_EQ(process.size(), 1u);
  EXPECT_EQ(process[0]["env"]["QUILLBAY_MCP_TOKEN"], "m-token");
  runtime_.block_on(shutdown_agent((*started)->connection, supervisor_));
  EXPECT_TRUE(no_process_left());
  // Removal follows the end of the process and may lag behind the shutdown call, so it is polled
  // for.
  EXPECT_TRUE(eventually([&] { return !std::filesystem::exists(tmp_ / "work" / ".gemini"); }));
}

// The child's environment is built on the blocking pool: while its first settings read waits,
// the runtime thread goes on.
TEST_F(AgentRuntimeTest, AgentRuntimeChildEnvironmentIsBuiltOffTheRuntimeThread) {
  // With settings still cached from the fixture's setup there might be no read to hold, and the
  // wait below would fail.
  config::clear_settings_cache();
  HeldFile settings(config::settings_path());
  auto spawning = runtime_.spawn(spawn_agent_uncancellable(args({})));
  ASSERT_TRUE(settings.wait_for_reader());
  EXPECT_TRUE(runs_within(runtime_.executor())) << "the runtime thread waits for settings.json";
  settings.release("{}");
  auto started = run(spawning.join());
  ASSERT_TRUE(started && *started) << (started ? started->error() : "join failed");
  runtime_.block_on(shutdown_agent((*started)->connection, supervisor_));
  EXPECT_TRUE(no_process_left());
}

TEST_F(AgentRuntimeTest, AgentRuntimeFailureProjectFilesThatCannotBeWrittenFailTheSpawn) {
  // Never created, so the first step that needs the workspace, syncing the skills, is the one that
  // reports it.
  const auto missing = tmp_ / "missing";
  SpawnArgs no_folder = args({});
  no_folder.cwd = missing;
  auto started = spawn(std::move(no_folder));
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(),
            "sync project skills for gemini: workspace does not exist: " + missing.string());

  // Here the folder exists and the credentials can be read, so the spawn gets past the skills and
  // stops at the settings file, which is not JSON.
  write_file(config::data_dir() / "auth.json", R"({"port": 4321, "token": "t", "mcp_token": "m"})");
  write_file(tmp_ / "work" / ".gemini" / "settings.json", "not json");
  started = spawn(args({}));
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().rfind("install project MCP for gemini: ", 0), 0u) << started.error();
  EXPECT_NE(started.error().find(".gemini/settings.json"), std::string::npos) << started.error();
  // One look covers both attempts: the project files are written before the agent is started, so
  // neither may leave a process behind.
  EXPECT_TRUE(supervisor_->snapshot().empty());
}

}  // namespace
}  // namespace qb::testing
