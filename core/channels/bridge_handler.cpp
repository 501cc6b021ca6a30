/*
 * Relays a host agent's session to chat routes, and turns the assignment block that ends a host
 * turn into a background subagent run. Message text first passes the host protocol owner, which
 * holds back protocol markup; what stays visible becomes a thread reply for the replay capture or
 * for the output routes. Ending the prompt flushes held text and then acts on the outcome, so a
 * turn's notifications have to be fed before prompt_finished. An accepted assignment is recorded
 * as running before its run is spawned. The run and the status forwarder work on their own copies
 * of what they need, so they can outlast the handler that spawned them.
 */
#include "core/channels/bridge_handler.h"

#include "core/channels/permission.h"
#include "core/channels/subagent_client.h"
#include "core/channels/subagents_tracker.h"
#include "core/channels/thread_routes.h"
#include "core/log/log.h"
#include "core/rt/task.h"
#include "core/text/unicode.h"
#include "core/workspace/threads/runtime/subagents_prompt.h"

namespace qb::channels {

namespace {

constexpr std::string_view kLogTarget = "common::channels::bridge_handler";

namespace wt = workspace::threads;
namespace sub = workspace::threads::runtime::subagents;

std::string update_kind(const Json& notification) {
  const Json* update = json::find_member(notification, "update");
  const Json* kind = update != nullptr ? json::find_member(*update, "sessionUpdate") : nullptr;
  return kind != nullptr && kind->is_string() ? kind->get<std::string>() : "<none>";
}

// Empty when no turn is running. The result is a value, so a caller that reads it before
// suspending keeps that origin even if the turn ends meanwhile.
std::optional<RouteTarget> origin_of(const wt::runtime::ActiveTurnSlot& slot) {
  auto turn = slot.current();
  if (!turn) return std::nullopt;
  return RouteTarget{std::move(turn->route), std::move(turn->text)};
}

// The forwarding task of one status queue.
boost::asio::awaitable<void> subagent_status_routes(rt::Receiver<wt::ThreadAgent> records,
                                                    workspace::WorkspaceThreadId thread_id,
                                                    ManagerRef manager, PluginHost host) {
  // The lookup is repeated for every record, so a route attached between two statuses can receive
  // the second one.
  while (auto record = co_await records.recv()) {
    auto looking = visible_thread_routes(manager, thread_id);
    auto routes = co_await std::move(looking);
    // No lookup result means the manager is gone. The record is dropped, but the loop keeps
    // draining until the senders are gone.
    if (!routes) continue;
    if (!*routes) {
      // A failed lookup loses this one record; the next one carries the subagent's full state
      // again.
      log::write(log::Level::Warn, kLogTarget, "failed to resolve web routes for subagent status",
                 {{"thread_id", thread_id.as_str()}, {"error", routes->error()}});
      continue;
    }
    // Plugin routes are skipped. The record is copied rather than moved, because the next route
    // needs it too.
    for (auto& route : **routes)
      if (is_web_route(route))
        host.send_output(ChannelOutput{ChannelOutput::SubagentStatus{std::move(route), *record}});
  }
}

// What the background run of one applied assignment needs.
struct AssignedRun {
  wt::runtime::ThreadRuntimeHandle runtime;
  wt::ThreadAgent agent;
  // The finished prompt text, moved into the turn once the agent has started; it is empty or
  // unspecified after that.
  std::string prompt;
  // Route and reply reference of the host prompt that made the assignment, held by value so that
  // the run does not depend on that turn still being active.
  RouteTarget origin;
  // Holding a sender keeps the status forwarding task alive for the length of the run.
  sub::StatusSender statuses;
  PluginHost host;
  ManagerRef manager;
  sub::SubagentStartConfig start;
};

// Starts the subagent's agent in its worktree, records its session, runs the assigned prompt to
// its one final status and stops the agent again. A start that fails is the subagent's error.
boost::asio::awaitable<void> run_assigned_subagent(AssignedRun run) {
  auto ex = co_await boost::asio::this_coro::executor;
  // A slot separate from the host's, so that the subagent's permission requests follow its own
  // prompt and not whatever the host is doing.
  auto slot = wt::runtime::ActiveTurnSlot::create();
  // The client handler and the turn below get the same tracker, so the report collected from the
  // connection is the one the prompt run looks at.
  auto tracker = subagents::new_tracker(ex, run.agent);
  auto client = std::make_shared<SubagentClientHandler>(
      run.host, run.manager, run.runtime->thread_snapshot().thread_id, run.agent, slot, tracker);
  auto starting = sub::start_subagent(client, run.runtime, run.origin.route, run.agent, run.start);
  auto started = co_await std::move(starting);
  // Held in this frame: the status recording keeps a reference to it.
  const std::optional<sub::StatusSender> statuses = run.statuses;
  // Nothing has to be shut down here, as there is no connection. With an unknown agent the error
  // text recorded is, for example, "No resource definition for agent 'codex'".
  if (!started) {
    auto recording = sub::update_subagent_status(run.runtime, run.agent.id, statuses,
                                                 wt::ThreadAgentStatus::Error, started.error().text,
                                                 std::nullopt);
    co_await std::move(recording);
    co_return;
  }
  // Shared with the turn but kept in this frame too, because the shutdown after the prompt still
  // needs it.
  std::shared_ptr<agents::runtime::AgentConnection> connection = std::move(started->first);
  const std::string session_id = std::move(started->second);
  // The assignment has already recorded Running; this second recording adds the session id, which
  // did not exist before the start.
  auto noting = run.runtime->record_thread_event(run.agent.id, wt::ThreadAgentStatus::Running,
                                                 session_id, std::nullopt, std::nullopt);
  // A failed or empty recording does not stop the run: it goes on with the agent record it already
  // had, and no status is sent.
  if (auto noted = co_await std::move(noting); noted && *noted) {
    run.agent = **noted;
    (void)run.statuses.send(**noted);
  }
  sub::SubagentTurn turn{.agent = run.agent,
                         .session_id = session_id,
                         .prompt = std::move(run.prompt),
                         .route = run.origin.route,
                         .text = run.origin.reply_to,
                         .runtime = run.runtime,
                         .connection = connection,
                         .slot = slot,
                         .statuses = run.statuses,
                         .handler = client,
                         .reports = tracker,
                         .supervisor = run.start.supervisor,
                         .graces = {},
                         .retry_pause = sub::kRetryPause};
  auto running = sub::run_subagent_prompt(std::move(turn));
  co_await std::move(running);
  // The turn uses the connection, so it is shut down after the prompt run has returned; this is
  // its last use here, hence the move.
  auto stopping = agents::runtime::shutdown_agent(std::move(connection), run.start.supervisor);
  co_await std::move(stopping);
}

}  // namespace

std::shared_ptr<ChannelBridgeHandler> ChannelBridgeHandler::create(
    const boost::asio::any_io_executor& ex,
    const std::shared_ptr<workspace::manager::WorkspaceManager>& manager, PluginHost host,
    const workspace::threads::runtime::ThreadRuntimeHandle& runtime,
    const workspace::threads::runtime::ThreadRuntimeStatus& status,
    std::shared_ptr<ReplayCapture> capture) {
  // The constructor is private, which rules out make_shared. The fields are filled before the
  // pointer is handed to anyone.
  std::shared_ptr<ChannelBridgeHandler> handler(new ChannelBridgeHandler(std::move(host)));
  handler->ex_ = ex;
  handler->workspace_id_ = status.workspace_id;
  handler->thread_id_ = status.thread_id;
  handler->agent_id_ = status.agent_id;
  handler->profile_id_ = status.profile_id;
  handler->manager_ = manager;
  // Without a runtime the handler gets an empty slot of its own, so turn_origin_ can be
  // dereferenced unchecked and output goes to the attached routes alone.
  handler->turn_origin_ = runtime ? runtime->active_turn() : wt::runtime::ActiveTurnSlot::create();
  // Later calls dereference this optional without a test, so it has to be set before the handler
  // is returned.
  handler->host_protocol_ = HostProtocol::start(ex);
  handler->capture_ = std::move(capture);
  return handler;
}

ThreadReplyAgent ChannelBridgeHandler::reply_agent(std::string session_id) const {
  return ThreadReplyAgent{agent_id_, profile_id_, std::move(session_id)};
}

std::vector<RouteTarget> ChannelBridgeHandler::routes_with_origin(
    std::vector<RouteKey> routes, const std::optional<RouteTarget>& origin) {
  // The whole key is compared: a route to the same chat with another topic_id counts as different
  // and is appended. Routes {a, b} with origin b and reference "m-1" stay two, and b carries
  // "m-1".
  if (origin && std::find(routes.begin(), routes.end(), origin->route) == routes.end())
    routes.push_back(origin->route);
  std::vector<RouteTarget> targets;
  targets.reserve(routes.size());
  for (auto& route : routes) {
    std::optional<std::string> reply_to;
    // The comparison has to come before the next statement, which moves the route away.
    if (origin && route == origin->route) reply_to = origin->reply_to;
    targets.push_back(RouteTarget{std::move(route), std::move(reply_to)});
  }
  return targets;
}

boost::asio::awaitable<std::vector<RouteKey>> ChannelBridgeHandler::resolve_attached_routes()
    const {
  auto looking = visible_thread_routes(manager_, thread_id_);
  auto routes = co_await std::move(looking);
  // A gone manager and a failed lookup both end as an empty list, which callers cannot tell from a
  // thread without routes. output_routes still adds the origin then.
  if (!routes) co_return std::vector<RouteKey>{};
  if (!*routes) {
    log::warn(kLogTarget, "[ChannelBridgeHandler] failed to resolve attached routes thread={}: {}",
              thread_id_.as_str(), routes->error());
    co_return std::vector<RouteKey>{};
  }
  co_return std::move(**routes);
}

boost::asio::awaitable<std::vector<RouteKey>> ChannelBridgeHandler::web_routes() const {
  auto resolving = resolve_attached_routes();
  auto routes = co_await std::move(resolving);
  std::erase_if(routes, [](const RouteKey& route) { return !is_web_route(route); });
  co_return routes;
}

boost::asio::awaitable<std::vector<RouteTarget>> ChannelBridgeHandler::output_routes() const {
  // Read before the lookup suspends, so output produced during a turn still reaches its route when
  // the turn ends while the routes are loading.
  auto origin = origin_of(*turn_origin_);
  auto resolving = resolve_attached_routes();
  auto routes = co_await std::move(resolving);
  co_return routes_with_origin(std::move(routes), origin);
}

boost::asio::awaitable<void> ChannelBridgeHandler::send_web_system_text(std::string text) const {
  // The origin merely supplies the reply reference here. It is not appended as in output_routes,
  // so a prompt from a plugin route does not bring the text there.
  auto origin = origin_of(*turn_origin_);
  auto resolving = web_routes();
  auto routes = co_await std::move(resolving);
  for (auto& route : routes) {
    std::optional<std::string> reply_to;
    if (origin && route == origin->route) reply_to = origin->reply_to;
    send_system_text(host_, RouteTarget{std::move(route), std::move(reply_to)}, text);
  }
}

bool ChannelBridgeHandler::capture_reply(const ThreadReply& reply) const {
  return capture_ && capture_->capture(reply);
}

boost::asio::awaitable<void> ChannelBridgeHandler::deliver(ThreadReply reply) const {
  // The capture is asked before any lookup: a captured reply is finished here and reaches no
  // route.
  if (capture_reply(reply)) co_return;
  auto resolving = output_routes();
  auto targets = co_await std::move(resolving);
  for (auto& target : targets)
    host_.send_output(ChannelOutput{ChannelOutput::ThreadReply{std::move(target), reply}});
}

boost::asio::awaitable<std::expected<void, acp::AcpError>>
ChannelBridgeHandler::session_notification(Json notification) {
  using Done = std::expected<void, acp::AcpError>;
  std::string session_id = notification_session_id(notification);
  // Filtering applies to agent message text alone. Tool calls and thoughts skip this branch and
  // keep their text, even if it contains protocol tags.
  if (const Json* text = text_chunk(notification, "agent_message_chunk")) {
    auto feeding = host_protocol_->feed(session_id, text->get<std::string>());
    auto visible = co_await std::move(feeding);
    if (!visible) co_return Done(std::unexpected(acp::AcpError::internal(visible.error())));
    // The chunk was held back or belonged to a block, so it is neither logged nor sent. After
    // "Done. <qb-agent-" has shown "Done. ", a following "protocol>" ends here.
    if (visible->empty()) co_return Done{};
    notification = agent_protocol::replace_chunk_text(std::move(notification), *visible);
  }
  log::info(kLogTarget, "[ChannelBridgeHandler] session_notification thread={} session={} kind={}",
            thread_id_.as_str(), session_id, update_kind(notification));
  auto delivering =
      deliver(ThreadReply::from_notification(workspace_id_.as_str(), thread_id_.as_str(),
                                             reply_agent(session_id), std::move(notification)));
  co_await std::move(delivering);
  co_return Done{};
}

boost::asio::awaitable<std::expected<Json, acp::AcpError>> ChannelBridgeHandler::request_permission(
    Json request) {
  // The live slot is passed instead of a copied origin, so a turn that is cancelled or released
  // while the request waits can end it.
  auto asking = permission::request_permission(host_, *turn_origin_, std::move(request));
  co_return co_await std::move(asking);
}

boost::asio::awaitable<std::expected<void, std::string>> ChannelBridgeHandler::prompt_finished(
    bool completed) {
  using Done = std::expected<void, std::string>;
  // Called for incomplete turns as well; otherwise held text would stay unseen and the unfinished
  // message would run into the next turn.
  auto finishing = host_protocol_->finish();
  auto end = co_await std::move(finishing);
  if (!end) co_return Done(std::unexpected(std::move(end.error())));
  // Without a session id there is no session to attribute text to. For "text <qb-agent" the stream
  // showed "text " and this shows the held "<qb-agent".
  if (end->session_id && !end->result.trailing.empty()) {
    Json value = message_chunk_value(*end->session_id, end->result.trailing, ChunkRole::Agent);
    auto delivering =
        deliver(ThreadReply::from_notification(workspace_id_.as_str(), thread_id_.as_str(),
                                               reply_agent(*end->session_id), std::move(value)));
    co_await std::move(delivering);
  }
  // Comes after the held text is delivered: an incomplete turn still shows that text, but its
  // error or block is ignored.
  if (!completed) co_return Done{};
  using Kind = agent_protocol::AgentProtocolOutcome::Kind;
  auto& outcome = end->result.outcome;
  if (outcome.kind == Kind::Error) {
    auto telling = send_web_system_text(std::string(kAssignmentIgnoredText) + outcome.text);
    co_await std::move(telling);
  } else if (outcome.kind == Kind::Block) {
    auto assigning = assign_subagent(std::move(outcome.text));
    co_await std::move(assigning);
  }
  co_return Done{};
}

sub::StatusSender ChannelBridgeHandler::subagent_status_sender() const {
  // The task receives the receiving end and no sender of its own, which is what lets it finish. It
  // takes copies of the handler's members and not the handler itself.
  auto [sender, records] = rt::unbounded_channel<wt::ThreadAgent>();
  // Not joined: the task ends once every sender is gone.
  (void)rt::spawn(ex_, subagent_status_routes(std::move(records), thread_id_, manager_, host_));
  return sender;
}

boost::asio::awaitable<void> ChannelBridgeHandler::assign_subagent(std::string block) {
  auto parsed = agent_protocol::parse_assignment(block);
  if (!parsed) {
    auto telling = send_web_system_text(std::string(kAssignmentIgnoredText) + parsed.error());
    co_await std::move(telling);
    co_return;
  }
  // A well-formed block that is not an assignment, such as one of kind "report", is passed over
  // without a notice.
  if (!*parsed) co_return;
  agent_protocol::Assignment assignment = std::move(**parsed);

  auto manager = manager_.lock();
  if (!manager) {
    auto telling = send_web_system_text(std::string(kManagerGoneText));
    co_await std::move(telling);
    co_return;
  }
  auto loading = manager->runtime_for_thread(thread_id_);
  auto runtime = co_await std::move(loading);
  // The strong reference is needed until the runtime is loaded, and given up before the later
  // awaits so that this coroutine does not keep the manager alive.
  manager.reset();
  if (!runtime) {
    auto telling =
        send_web_system_text(std::string(kAssignmentIgnoredText) +
                             "failed to load thread runtime: " + runtime.error().chained());
    co_await std::move(telling);
    co_return;
  }
  // Opened ahead of the remaining checks. An early return destroys the sole sender, and the
  // forwarding task ends with it.
  sub::StatusSender statuses = subagent_status_sender();
  // Read after the runtime has loaded, so a turn that ended during that wait is noticed.
  auto origin = origin_of(*turn_origin_);
  if (!origin) {
    auto telling = send_web_system_text(std::string(kTurnGoneText));
    co_await std::move(telling);
    co_return;
  }
  (*runtime)->touch();

  // The checks and the running status are one recording: of two assignments of one subagent at
  // once, the second sees the first one's status.
  const std::string& to_agent_id = assignment.to_agent_id;
  // The order decides which refusal is told, and the null test must precede the uses of agent. The
  // captured assignment lives in this frame, which outlasts the recording awaited below.
  auto check = [&assignment](const wt::ThreadRecord& thread,
                             const wt::ThreadAgent* agent) -> std::expected<void, acp::AcpError> {
    if (thread.status == wt::ThreadStatus::Closed)
      return std::unexpected(acp::AcpError::internal("workspace thread is closed"));
    if (agent == nullptr)
      return std::unexpected(acp::AcpError{acp::kInvalidParams, "subagent not found", {}});
    if (agent->status == wt::ThreadAgentStatus::Running)
      return std::unexpected(acp::AcpError::internal("subagent is already running"));
    return agent_protocol::check_assignment(*agent, assignment.to_agent_id, assignment.payload);
  };
  auto recording = (*runtime)->record_thread_event_if(workspace::ThreadAgentId(to_agent_id), check,
                                                      wt::ThreadAgentStatus::Running, std::nullopt);
  auto recorded = co_await std::move(recording);
  if (!recorded) {
    auto telling = send_web_system_text(
        fmt::format("Subagent assignment ignored for {}: {}", to_agent_id, recorded.error().text));
    co_await std::move(telling);
    co_return;
  }
  // No error and no record: the assignment ends without a start and without a notice.
  if (!*recorded) co_return;
  // This is the record as just stored, already Running; the status, the prompt and the run are all
  // based on it.
  wt::ThreadAgent agent = **recorded;
  (void)statuses.send(agent);

  std::string prompt = sub::task_prompt(agent, assignment.payload);
  // Nobody waits for the run: it ends with the subagent's final status.
  (void)rt::spawn(
      ex_, run_assigned_subagent(AssignedRun{*runtime, agent, std::move(prompt), *origin, statuses,
                                             host_, manager_, subagent_start_}));

  // The assignment as the subagent's first user message, on the browser and terminal routes.
  Json value = message_chunk_value(
      "subagent:" + agent.id.as_str(),
      "Host assignment:\n\n" + std::string(text::trim_unicode_whitespace(assignment.task)),
      ChunkRole::User);
  // The run has been spawned by now, so its statuses and this message have no fixed order on the
  // queue.
  auto resolving = web_routes();
  auto routes = co_await std::move(resolving);
  for (auto& route : routes)
    host_.send_output(
        ChannelOutput{ChannelOutput::SubagentAcpNotification{std::move(route), agent, value}});
}

}  // namespace qb::channels
