/*
 * Runs the client side of an ACP conversation over an agent process's standard streams. The run
 * method hands its members to connect, which wires the host's handlers into a connection and lets
 * initialize_and_load drive it: "initialize" first, then at most one restored session, then the
 * outcome on the ready channel, then a wait for close or cancellation. Both sides share one atomic
 * flag, which the start-up sets and the "session/update" handler reads, so that what an agent
 * replays while a session is resumed does not reach the host.
 */
#include "core/agents/runtime/bridge.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/log/log.h"
#include "core/rt/race.h"
#include "core/util/version.h"

namespace qb::agents::runtime {

boost::asio::awaitable<process::supervisor::BridgeOutcome> AcpAgentBridge::run(
    process::supervisor::ChildIo io, rt::WatchReceiver<bool> shutdown) {
  // The members are moved out, the ready sender among them, so a bridge object serves a single
  // run.
  return bridge::connect(std::move(restore_), std::move(agent_id_), std::move(cwd_),
                         std::move(host_), std::move(ready_), std::move(io), std::move(shutdown));
}

}  // namespace qb::agents::runtime

namespace qb::agents::runtime::bridge {

namespace asio = boost::asio;
using process::supervisor::BridgeOutcome;
using runtime::AgentHostHandler;
using runtime::SessionRestore;

namespace {

constexpr std::string_view kTarget = "common::agent::bridge";

// The host is taken by value so that this coroutine's frame keeps it alive until the permission
// answer has come back, however long that takes.
asio::awaitable<std::expected<Json, acp::AcpError>> forward_permission_request(
    std::shared_ptr<AgentHostHandler> host, Json params) {
  auto call = host->request_permission(std::move(params));
  co_return co_await std::move(call);
}

// Passes a session notification to the host unless the shared flag is set at the moment the
// notification is handled. The flag is read anew each time, so the same handler serves the quiet
// start-up and the live session after it.
asio::awaitable<std::expected<void, acp::AcpError>> suppress_startup_notification(
    std::shared_ptr<AgentHostHandler> host, std::shared_ptr<std::atomic<bool>> suppress,
    Json params) {
  if (suppress->load()) {
    std::string session_id;
    // The id is wanted for the log line only; params of another shape leave it empty and are
    // dropped just the same.
    if (params.is_object() && params.contains("sessionId") && params["sessionId"].is_string())
      session_id = params["sessionId"].get<std::string>();
    log::write(log::Level::Debug, kTarget, "suppressing startup session notification",
               {{"session_id", session_id}});
    // A dropped notification is answered as a success, so that the connection does not see an
    // error for it.
    co_return std::expected<void, acp::AcpError>{};
  }
  auto call = host->session_notification(std::move(params));
  co_return co_await std::move(call);
}

asio::awaitable<void> wait_closed(rt::OneshotReceiver<std::monostate> close_signal) {
  (void)co_await close_signal.recv();
}

// Completes on the first change of the supervisor's flag; a flag whose sender is gone never
// changes again, so that wait lasts until the race ends it.
asio::awaitable<void> wait_cancelled(rt::WatchReceiver<bool> cancel) {
  bool changed = co_await cancel.changed();
  if (changed) co_return;
  // A timer set to the latest possible time point stands in for "never"; returning here instead
  // would make the race report a cancellation nobody asked for.
  asio::steady_timer forever(co_await asio::this_coro::executor,
                             asio::steady_timer::time_point::max());
  co_await forever.async_wait(asio::use_awaitable);
}

// The params of session/load and session/resume, with the program's own MCP server for an agent
// that speaks MCP over ACP.
Json session_request(const std::string& id, const std::filesystem::path& cwd,
                     const Json& initialize_response) {
  Json params = Json::object();
  params["sessionId"] = id;
  params["cwd"] = cwd.string();
  params["mcpServers"] = own_mcp_servers(initialize_response);
  return params;
}

// Walks the three keys down from the response and stops with false at the first level that is not
// an object or lacks the key. The last value only has to be non-null: {"agentCapabilities":
// {"sessionCapabilities": {"resume": {}}}} counts as support, "resume": null does not.
bool resume_supported(const Json& initialize_response) {
  const Json* at = &initialize_response;
  for (const char* key : {"agentCapabilities", "sessionCapabilities", "resume"}) {
    if (!at->is_object() || !at->contains(key)) return false;
    at = &(*at)[key];
  }
  return !at->is_null();
}

}  // namespace

Json initialize_request() {
  Json fs = Json::object();
  // The file-system and terminal capabilities are declined here, and connect registers no request
  // handlers for them; turning one on needs a handler there as well.
  fs["readTextFile"] = false;
  fs["writeTextFile"] = false;
  Json caps = Json::object();
  caps["fs"] = std::move(fs);
  caps["terminal"] = false;
  Json info = Json::object();
  info["name"] = "quillbay";
  info["title"] = "Quillbay";
  info["version"] = std::string(util::program_version());
  Json params = Json::object();
  params["protocolVersion"] = 1;
  params["clientCapabilities"] = std::move(caps);
  params["clientInfo"] = std::move(info);
  return params;
}

asio::awaitable<std::expected<StartupEnd, acp::AcpError>> initialize_and_load(StartupInputs in) {
  auto init_call = in.connection.request("initialize", initialize_request());
  auto init = co_await std::move(init_call);
  // A failed "initialize" is told twice: as text with the cause to whoever waits on the ready
  // channel, and as the returned error from which connect makes the failed outcome.
  if (!init) {
    (void)std::move(in.ready).send(std::unexpected(
        fmt::format("ACP initialize failed for {}: {}", in.agent_id, init.error().message())));
    co_return std::unexpected(init.error());
  }
  const Json response = std::move(*init);

  runtime::StartupOutcome outcome;
  // Runs only after the agent has accepted a load or resume. A session id left unset in the
  // outcome therefore means the agent runs without a restored session; missing or null modes and
  // options leave their fields untouched.
  auto restored = [&](const std::string& id, const Json& r) {
    outcome.session_id = id;
    if (r.is_object() && r.contains("modes") && !r["modes"].is_null()) outcome.modes = r["modes"];
    if (r.is_object() && r.contains("configOptions") && !r["configOptions"].is_null())
      outcome.config_options = r["configOptions"];
  };

  const std::string& id = in.restore.session_id;
  switch (in.restore.kind) {
    case SessionRestore::Kind::None:
      break;
    // A plain load leaves the suppress flag alone, so updates the agent sends while loading reach
    // the host. A refusal is not fatal: the start-up goes on without a session.
    case SessionRestore::Kind::Load: {
      auto load_call = in.connection.request("session/load", session_request(id, in.cwd, response));
      auto loaded = co_await std::move(load_call);
      if (loaded) {
        restored(id, *loaded);
      } else {
        log::info(kTarget, "[{}-agent] failed to load session {}, starting without session: {}",
                  in.agent_id, id, loaded.error().message());
      }
      break;
    }
    case SessionRestore::Kind::ResumeOrLoad:
    case SessionRestore::Kind::Resume: {
      const bool or_load = in.restore.kind == SessionRestore::Kind::ResumeOrLoad;
      // The flag goes up before the request is sent, since updates can arrive ahead of its answer.
      // After a successful resume or load it stays up and is handed on with the connection; the
      // paths that end without a session lower it again, or the host would miss the updates of a
      // later one.
      in.suppress_startup_notifications->store(true);
      const std::string_view suffix = or_load ? ", trying suppressed session/load" : "";
      bool resumed = false;
      if (!resume_supported(response)) {
        log::info(kTarget, "[{}-agent] session/resume unsupported for {}{}", in.agent_id, id,
                  suffix);
      } else {
        auto resume_call =
            in.connection.request("session/resume", session_request(id, in.cwd, response));
        auto r = co_await std::move(resume_call);
        if (r) {
          restored(id, *r);
          resumed = true;
        } else {
          log::info(kTarget, "[{}-agent] failed to resume session {}{}: {}", in.agent_id, id,
                    suffix, r.error().message());
        }
      }
      // With ResumeOrLoad, both an unsupported and a refused resume fall through to the load
      // below, still suppressed; with Resume the start-up carries on without a session.
      if (resumed) break;
      if (!or_load) {
        in.suppress_startup_notifications->store(false);
        break;
      }
      auto load_call = in.connection.request("session/load", session_request(id, in.cwd, response));
      auto loaded = co_await std::move(load_call);
      if (loaded) {
        restored(id, *loaded);
      } else {
        in.suppress_startup_notifications->store(false);
        log::info(kTarget, "[{}-agent] failed to attach session {}, starting without session: {}",
                  in.agent_id, id, loaded.error().message());
      }
      break;
    }
  }

  // Built after the restore, so the connection receives the flag in the state the restore left it
  // in. The local shared pointer is kept because the outcome is moved away below, and mark_dead
  // must still reach the object its receiver holds.
  auto connection = std::make_shared<runtime::AgentConnection>(in.agent_id, response, in.connection,
                                                               in.suppress_startup_notifications);
  outcome.initialize_response = response;
  outcome.connection = connection;
  auto delivered = std::move(in.ready).send(std::move(outcome));
  // If the outcome cannot be delivered, nobody will use the agent, so the task ends as cancelled
  // without waiting for either signal.
  if (!delivered) {
    connection->mark_dead();
    co_return StartupEnd::Cancelled;
  }

  auto closed = wait_closed(std::move(in.close_signal));
  auto cancelled = wait_cancelled(std::move(in.cancel));
  auto race = co_await rt::race_guarded(std::move(closed), std::move(cancelled));
  StartupEnd end = StartupEnd::Closed;
  // The close signal is the guard of the race: when it wins, the end stays Closed; otherwise the
  // supervisor's flag has changed.
  if (!race.guard_first) {
    log::info(kTarget, "[{}-agent] cancelled by supervisor", in.agent_id);
    end = StartupEnd::Cancelled;
  }
  // Marked dead on both ways out, before connect tears the connection down, so that holders of the
  // shared object can tell it has ended.
  connection->mark_dead();
  co_return end;
}

asio::awaitable<BridgeOutcome> connect(SessionRestore restore, std::string agent_id,
                                       std::filesystem::path cwd,
                                       std::shared_ptr<AgentHostHandler> host,
                                       rt::OneshotSender<runtime::ReadyMessage> ready,
                                       process::supervisor::ChildIo io,
                                       rt::WatchReceiver<bool> cancel) {
  auto ex = co_await asio::this_coro::executor;
  // Shared between the notification handler and the start-up; it starts lowered, so updates pass
  // unless a resume raises it.
  auto suppress = std::make_shared<std::atomic<bool>>(false);

  acp::Handlers handlers;
  handlers.requests["session/request_permission"] = [host](Json params) {
    return forward_permission_request(host, std::move(params));
  };
  handlers.notifications["session/update"] = [host, suppress](Json params) {
    return suppress_startup_notification(host, suppress, std::move(params));
  };
  handlers.requests["mcp/connect"] = [host](Json params) {
    return connect_mcp(host, std::move(params));
  };
  handlers.requests["mcp/message"] = [host](Json params) {
    return forward_mcp_message(host, std::move(params));
  };
  handlers.requests["mcp/disconnect"] = [](Json params) {
    return disconnect_mcp(std::move(params));
  };
  // MCP notifications of the agent (such as its "initialized") have no effect.
  handlers.notifications["mcp/message"] =
      [](Json) -> asio::awaitable<std::expected<void, acp::AcpError>> {
    co_return std::expected<void, acp::AcpError>{};
  };
  // The handlers hold their own copies by now; dropping this one keeps the coroutine from
  // extending the host's life until the agent ends.
  host.reset();

  std::optional<acp::Connection> conn;
  conn.emplace(ex, fmt::format("{}-agent-client", agent_id), std::move(io.stdin_pipe),
               std::move(io.stdout_pipe), std::move(handlers));
  // The agent id is copied rather than moved because the failure text below still needs it.
  StartupInputs inputs{std::move(restore),
                       agent_id,
                       std::move(cwd),
                       conn->handle(),
                       suppress,
                       std::move(ready),
                       conn->take_close_signal(),
                       std::move(cancel)};
  auto startup = initialize_and_load(std::move(inputs));
  auto ended = co_await std::move(startup);
  // The connection is torn down only after the start-up has returned, since that task sends its
  // requests through a handle taken from it.
  conn.reset();
  if (!ended) co_return BridgeOutcome::failed(fmt::format("ACP IO terminated for {}", agent_id));
  co_return *ended == StartupEnd::Closed ? BridgeOutcome::finished() : BridgeOutcome::cancelled();
}

}  // namespace qb::agents::runtime::bridge
