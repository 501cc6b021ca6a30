/*
 * Starts a group of subagents for a host thread and lets the host wait for their reports.
 * Initialization checks the request, makes the worktrees, records the turn on the thread, shows it
 * on the web routes and then launches the agents one by one; the order matters because a launch
 * updates agent records that the turn has put there. First prompts run on in detached coroutines
 * and send status changes through a channel to a presenter. The host thread's runtime is the state
 * both tools share: launches write statuses to it, and the wait polls them until no selected agent
 * is ready or running, or time runs out.
 */
#include "server/mcp/subagents.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <set>
#include <system_error>
#include <tuple>
#include <utility>

#include "core/channels/output.h"
#include "core/channels/subagent_client.h"
#include "core/channels/subagents_tracker.h"
#include "core/channels/thread_routes.h"
#include "core/json/record.h"
#include "core/log/log.h"
#include "core/rt/time.h"
#include "core/text/unicode.h"
#include "core/workspace/events.h"
#include "core/workspace/threads/runtime/subagents_prompt.h"
#include "core/workspace/threads/runtime/subagents_start.h"
#include "core/workspace/threads/runtime/subagents_turn.h"
#include "server/mcp/jsonrpc.h"
#include "server/mcp/tools.h"

namespace {

// An array form longer than its record: the reader's words for too many elements.
std::optional<std::string> overlong(const qb::json::Json& value, std::size_t fields) {
  // Only arrays are measured, so an object with extra keys passes. With four fields, an array of
  // four goes on to the record reader and one of five is refused with "invalid length 5".
  if (!value.is_array() || value.size() <= fields) return std::nullopt;
  return "invalid length " + std::to_string(value.size()) + ", expected fewer elements in array";
}

// The canonical form of one subagent entry (aliases already mapped to their field).
struct SpecRecord {
  std::string name;
  std::string agent_kind;
  std::optional<std::string> profile_id;
  std::optional<std::string> task;
};

}  // namespace

// Keep the field order: in the array form a value is known by its position. The optional fields
// stand last so that a shorter array can leave them off.
template <>
struct qb::json::Describe<SpecRecord> {
  using R = SpecRecord;
  static constexpr std::string_view name = "InitializeSubagentSpec";
  static constexpr auto fields = std::tuple{
      field("name", &R::name),
      field("agent_kind", &R::agent_kind),
      optional_field("profile_id", &R::profile_id).may_end_array(),
      optional_field("task", &R::task).may_end_array(),
  };
};

// A subagent entry: "kind" stands for agent_kind and "profile" for profile_id; a field given
// under both its key and its alias is a duplicate.
template <>
struct qb::json::Describe<qb::workspace::subagents::InitializeSubagentSpec> {
  using T = qb::workspace::subagents::InitializeSubagentSpec;
  static bool read(const Json& value, T& out, std::string& error) {
    if (auto too_long = overlong(value, 4)) {
      error = std::move(*too_long);
      return false;
    }
    // Only an object is rebuilt below. An array or a scalar goes to the record reader as it came,
    // and that reader accepts it or words the error.
    Json canonical = value;
    if (value.is_object()) {
      canonical = Json::object();
      for (const auto& [key, member] : value.items()) {
        std::string_view field;
        if (key == "name" || key == "agent_kind" || key == "profile_id" || key == "task") {
          field = key;
        } else if (key == "kind") {
          field = "agent_kind";
        } else if (key == "profile") {
          field = "profile_id";
        } else {
          // Unknown keys are dropped without an error, so a misspelled "taks" leaves the task
          // absent instead of refusing the entry.
          continue;
        }
        // Testing the mapped name catches a key together with its alias: after "kind" has filled
        // agent_kind, a later "agent_kind" gives "duplicate field `agent_kind`". The order of the
        // two does not matter.
        if (canonical.contains(field)) {
          error = "duplicate field `" + std::string(field) + "`";
          return false;
        }
        canonical[std::string(field)] = member;
      }
    }
    auto record = from_json_nested<SpecRecord>(canonical);
    if (!record) {
      error = record.error().text;
      return false;
    }
    out = T{std::move(record->name), std::move(record->agent_kind), std::move(record->profile_id),
            std::move(record->task)};
    return true;
  }
  // Writing uses the canonical names only, so an entry read through "kind" and "profile" comes out
  // with "agent_kind" and "profile_id".
  static Json write(const T& spec) {
    return to_json(SpecRecord{spec.name, spec.agent_kind, spec.profile_id, spec.task});
  }
};

// Entries of "agents" go through the alias-aware reader above. That specialization has to be
// declared before anything instantiates it, so it must stay ahead of its uses.
template <>
struct qb::json::Describe<qb::workspace::subagents::InitializeSubagentsArgs> {
  using R = qb::workspace::subagents::InitializeSubagentsArgs;
  static constexpr std::string_view name = "InitializeSubagentsArgs";
  static constexpr auto fields = std::tuple{
      field("thread_id", &R::thread_id),
      field("cwd", &R::cwd),
      field("mode", &R::mode),
      field("agents", &R::agents),
      optional_field("branch_prefix", &R::branch_prefix).may_end_array(),
  };
};

template <>
struct qb::json::Describe<qb::server::mcp::subagents::WaitForSubagentsArgs> {
  using R = qb::server::mcp::subagents::WaitForSubagentsArgs;
  static constexpr std::string_view name = "WaitForSubagentsArgs";
  static constexpr auto fields = std::tuple{
      field("thread_id", &R::thread_id),
      optional_field("turn_id", &R::turn_id).may_end_array(),
      optional_field("timeout_ms", &R::timeout_ms).may_end_array(),
  };
};

namespace qb::server::mcp::subagents {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace wt = workspace::threads;
namespace wrt = workspace::threads::runtime;
namespace wsub = workspace::threads::runtime::subagents;
using wt::ThreadAgentStatus;

namespace {

constexpr std::string_view kLogTarget = "server::web_server::mcp::subagents";
// The refusal text in initialize_subagents spells out the number 8, so change both together.
constexpr std::size_t kMaxSubagents = 8;
// Used when the caller gives no timeout_ms: ten minutes, in milliseconds. The two bounds below,
// one second and one hour, apply only to a value the caller sent.
constexpr std::uint64_t kDefaultWaitMs = 600000;
constexpr std::uint64_t kMinWaitMs = 1000;
constexpr std::uint64_t kMaxWaitMs = 3600000;

std::string trimmed(std::string_view text) {
  return std::string(text::trim_unicode_whitespace(text));
}

std::string turn_failure(const std::string& thread_id, const std::string& error) {
  return "Failed to record multi-agent turn on thread " + thread_id + ": " + error;
}

// Records the turn on the host thread: appended to its log, applied by its owner, published.
asio::awaitable<std::expected<void, std::string>> record_turn(
    const wrt::ThreadRuntimeHandle& runtime, const wt::MultiAgentTurn& turn,
    const std::vector<ThreadAgent>& agents) {
  runtime->touch();
  const auto thread = runtime->thread_snapshot();
  // initialize_subagents has already tested this, but the thread may have been closed while the
  // worktrees were being prepared.
  if (thread.status == wt::ThreadStatus::Closed)
    co_return std::unexpected("workspace thread is closed");
  auto event = wt::ThreadEvent::multi_agent_turn_initialized(thread.thread_id, turn, agents);
  // The log comes first: if the append fails, the event never reaches the runtime and nothing is
  // published. The event is moved only in the later emit, since both steps need it.
  auto appending = wrt::append_thread_event(runtime->store(), event);
  if (auto appended = co_await std::move(appending); !appended) {
    co_return std::unexpected(appended.error().text);
  }
  auto emitting = runtime->emit_thread_event(std::move(event));
  if (auto emitted = co_await std::move(emitting); !emitted) {
    co_return std::unexpected(emitted.error().text);
  }
  runtime->publish();
  co_return std::expected<void, std::string>{};
}

// What a started subagent's first turn needs beyond its record.
struct FirstTurn {
  wsub::SubagentTurn turn;
  std::shared_ptr<agents::runtime::AgentConnection> connection;
};

// Runs the subagent's first prompt to its final status, then stops its agent.
asio::awaitable<void> run_first_turn(FirstTurn first) {
  // The supervisor is copied out before the turn is moved into the prompt run, because the
  // shutdown afterwards still needs it. For the same reason FirstTurn carries its own handle to
  // the connection.
  auto supervisor = first.turn.supervisor;
  auto running = wsub::run_subagent_prompt(std::move(first.turn));
  co_await std::move(running);
  auto stopping = agents::runtime::shutdown_agent(std::move(first.connection), supervisor);
  co_await std::move(stopping);
}

// Starts one subagent on the host runtime and hands it its first prompt in the background; the
// failure's message when it could not be brought to work (it is then recorded "error").
asio::awaitable<std::expected<void, std::string>> launch_one(
    const WebServerState& state, const wrt::ThreadRuntimeHandle& runtime, const RouteKey& route,
    const ThreadAgent& agent, const wsub::StatusSender& statuses) {
  const std::optional<wsub::StatusSender> queue = statuses;
  // Records the error status and hands the message back as the launch failure. The lambda is a
  // coroutine that captures by reference, so it must finish while launch_one's locals are alive;
  // each use awaits it before returning.
  auto fail = [&](std::string message) -> asio::awaitable<std::expected<void, std::string>> {
    auto recording = wsub::update_subagent_status(runtime, agent.id, queue,
                                                  ThreadAgentStatus::Error, message, std::nullopt);
    co_await std::move(recording);
    co_return std::unexpected(std::move(message));
  };
  runtime->touch();
  const auto thread = runtime->thread_snapshot();
  if (thread.status == wt::ThreadStatus::Closed) {
    auto failing = fail("workspace thread is closed");
    co_return co_await std::move(failing);
  }
  auto ex = co_await asio::this_coro::executor;
  // This slot and tracker are given to the client bridge here and to the turn below, so the
  // connection's handler and the prompt run work with the same pair. Creating separate ones for
  // the turn would break that tie.
  auto slot = wrt::ActiveTurnSlot::create();
  auto tracker = channels::subagents::new_tracker(ex, agent);
  auto bridge = std::make_shared<channels::SubagentClientHandler>(
      state.channels->plugin_host, state.channels->workspaces, thread.thread_id, agent, slot,
      tracker);
  auto starting = wsub::start_subagent(bridge, runtime, route, agent);
  auto started = co_await std::move(starting);
  if (!started) {
    auto failing = fail(started.error().text);
    co_return co_await std::move(failing);
  }
  auto connection = std::move(started->first);
  const std::string session_id = std::move(started->second);
  // The session id and the running status are recorded before the prompt is spawned, so the thread
  // already knows the agent's session when work begins.
  auto noting = runtime->record_thread_event(agent.id, ThreadAgentStatus::Running, session_id,
                                             std::nullopt, std::nullopt);
  auto noted = co_await std::move(noting);
  // An error here means the recording failed; an empty value means the thread holds no such agent.
  // The agent's connection is already open in both cases, so it is shut down before the failure is
  // recorded.
  if (!noted || !*noted) {
    // Never left "ready": the wait would not end. The agent goes again.
    auto stopping = agents::runtime::shutdown_agent(connection, std::nullopt);
    co_await std::move(stopping);
    auto failing = fail(noted ? "subagent is not recorded on the thread" : noted.error().text);
    co_return co_await std::move(failing);
  }
  (void)statuses.send(**noted);
  // The turn takes a copy of the connection, since the original is moved into FirstTurn for the
  // shutdown. It also takes a copy of the status sender, so it can go on reporting after
  // launch_subagents has returned.
  wsub::SubagentTurn turn{.agent = agent,
                          .session_id = session_id,
                          .prompt = initial_subagent_prompt(agent),
                          .route = route,
                          .text = std::nullopt,
                          .runtime = runtime,
                          .connection = connection,
                          .slot = slot,
                          .statuses = statuses,
                          .handler = bridge,
                          .reports = tracker,
                          .supervisor = std::nullopt,
                          .graces = {},
                          .retry_pause = wsub::kRetryPause};
  // Detached, so the launch counts as successful once the agent has started and its prompt is
  // handed over. What happens to the task later is not a start error; it shows up in the agent's
  // status, which the wait reads.
  asio::co_spawn(ex, run_first_turn(FirstTurn{std::move(turn), std::move(connection)}),
                 asio::detached);
  co_return std::expected<void, std::string>{};
}

// Starts every agent in request order, one after the other; the start errors.
asio::awaitable<std::vector<std::string>> launch_subagents(const WebServerState& state,
                                                           const std::string& thread_id,
                                                           const std::vector<ThreadAgent>& agents) {
  const workspace::WorkspaceThreadId loading_key(thread_id);
  auto loading = state.channels->workspaces->thread_runtime(loading_key);
  auto runtime = co_await std::move(loading);
  // Without the runtime no agent can be tried, so one error without an agent name stands for the
  // whole launch.
  if (!runtime)
    co_return std::vector<std::string>{"failed to load thread runtime: " +
                                       runtime.error().chained()};
  auto looking = presentation_routes(state, thread_id, "subagent launch");
  auto routes = co_await std::move(looking);
  // The first web route is used for every agent. A thread with no web route gets one built from
  // "web" and its own id, so a launch always has a route to pass on.
  const RouteKey route = routes.empty() ? tools::route_key("web", thread_id) : routes.front();
  // The channel is unbounded so that a subagent reporting its status need not wait for the
  // presenter. The presenter is spawned before the first launch; when this function returns, its
  // own sender goes and the copies held by the running turns remain.
  auto [sender, receiver] = rt::unbounded_channel<ThreadAgent>();
  auto ex = co_await asio::this_coro::executor;
  asio::co_spawn(ex, run_status_presenter(state, thread_id, std::move(receiver)), asio::detached);
  std::vector<std::string> errors;
  // One failure does not stop the rest. If the second of three agents "a", "b" and "c" fails, the
  // result is a single error starting with "b: ", and "a" and "c" keep working.
  for (const auto& agent : agents) {
    auto launching = launch_one(state, *runtime, route, agent, sender);
    auto launched = co_await std::move(launching);
    if (!launched) errors.push_back(agent.name + ": " + launched.error());
  }
  co_return errors;
}

Json agent_values(const std::vector<ThreadAgent>& agents) {
  Json out = Json::array();
  for (const auto& agent : agents) out.push_back(agent.to_value());
  return out;
}

// The turn the wait follows: the named one, else the one created last (ties: later in order).
std::optional<std::string> chosen_turn(const wrt::ThreadRuntimeStatus& status,
                                       const std::optional<std::string>& named) {
  // A named turn is not looked up. If no agent belongs to it, the wait finds nothing to follow and
  // ends on its first pass with complete false.
  if (named) return named;
  const wt::MultiAgentTurn* latest = nullptr;
  for (const auto& turn : status.turns) {
    // Using >= lets a later entry win a tie: creation times 5, 9, 9 choose the third turn. The
    // pointer refers into the caller's status, so the id is copied out for the return.
    if (!latest || turn.created_at >= latest->created_at) latest = &turn;
  }
  if (!latest) return std::nullopt;
  return latest->id;
}

}  // namespace

std::expected<InitializeSubagentsArgs, std::string> read_initialize_args(const Json& arguments) {
  // The 5 is the number of fields in the InitializeSubagentsArgs description above; a field added
  // there needs a higher number here, or full arrays are refused.
  if (auto too_long = overlong(arguments, 5)) return std::unexpected(std::move(*too_long));
  auto args = json::from_json_nested<InitializeSubagentsArgs>(arguments);
  if (!args) return std::unexpected(std::move(args.error().text));
  return std::move(*args);
}

std::expected<WaitForSubagentsArgs, std::string> read_wait_args(const Json& arguments) {
  // The 3 matches the fields described for WaitForSubagentsArgs and has to change with them.
  if (auto too_long = overlong(arguments, 3)) return std::unexpected(std::move(*too_long));
  auto args = json::from_json_nested<WaitForSubagentsArgs>(arguments);
  if (!args) return std::unexpected(std::move(args.error().text));
  return std::move(*args);
}

// Case and outer whitespace do not count, so " Parallel " is accepted. The refusal quotes the
// trimmed, lowercased text rather than the input as sent.
std::expected<MultiAgentTurnMode, std::string> parse_mode(std::string_view text) {
  const std::string mode = text::ascii_lower(text::trim_unicode_whitespace(text));
  if (mode == "parallel") return MultiAgentTurnMode::Parallel;
  if (mode == "collaboration") return MultiAgentTurnMode::Collaboration;
  if (mode == "brainstorming") return MultiAgentTurnMode::Brainstorming;
  return std::unexpected("Unknown subagent mode `" + mode +
                         "`. Valid modes: parallel, collaboration, brainstorming.");
}

// Wraps the task in an assignment message addressed by turn and agent id, then lets task_prompt
// build the final text around it. A missing task becomes an empty string, so the "task" key is
// present in each assignment.
std::string initial_subagent_prompt(const ThreadAgent& agent) {
  Json context = Json::object();
  context["name"] = agent.name;
  context["branch"] = agent.branch;
  context["worktree"] = agent.worktree;
  Json assignment = Json::object();
  assignment["protocol"] = "qb-agent-protocol";
  assignment["kind"] = "assignment";
  assignment["turn_id"] = agent.turn_id;
  assignment["to_agent_id"] = agent.id.as_str();
  assignment["task"] = agent.task.value_or("");
  assignment["context"] = std::move(context);
  return wsub::task_prompt(agent, assignment);
}

// Keeps only the web routes of a thread. A missing manager or a failed lookup gives an empty list,
// which callers treat like a thread nobody is viewing, so presentation trouble cannot fail a turn.
// The purpose serves only the log entry.
asio::awaitable<std::vector<RouteKey>> presentation_routes(const WebServerState& state,
                                                           std::string thread_id,
                                                           std::string purpose) {
  std::vector<RouteKey> routes;
  if (!state.channels || !state.channels->workspaces) co_return routes;
  const workspace::WorkspaceThreadId looking_key(thread_id);
  auto looking = state.channels->workspaces->routes_for_thread(looking_key);
  auto found = co_await std::move(looking);
  if (!found) {
    log::write(
        log::Level::Warn, kLogTarget, "failed to resolve presentation routes for thread",
        {{"thread_id", thread_id}, {"error", found.error().chained()}, {"purpose", purpose}});
    co_return routes;
  }
  for (auto& route : *found) {
    if (channels::is_web_route(route)) routes.push_back(std::move(route));
  }
  co_return routes;
}

asio::awaitable<void> present_subagent_status(const WebServerState& state, std::string thread_id,
                                              ThreadAgent agent) {
  // Routes are looked up again for each status, so a web route added to the thread after the
  // launch receives the later updates.
  auto looking = presentation_routes(state, thread_id, "subagent status");
  auto routes = co_await std::move(looking);
  for (auto& route : routes) {
    (void)state.channels->plugin_host.send_output(
        channels::ChannelOutput{channels::ChannelOutput::SubagentStatus{std::move(route), agent}});
  }
}

// The parameters are taken by value because this coroutine is spawned detached and outlives the
// call that started it. Records are presented one at a time, which keeps the order in which they
// were received, and the loop ends when the channel yields no more.
asio::awaitable<void> run_status_presenter(WebServerState state, std::string thread_id,
                                           rt::Receiver<ThreadAgent> statuses) {
  while (auto record = co_await statuses.recv()) {
    auto presenting = present_subagent_status(state, thread_id, std::move(*record));
    co_await std::move(presenting);
  }
}

// Refusals come in two kinds: unreadable or missing arguments give a JSON-RPC error, while a
// readable request that cannot be carried out gives a tool result marked as an error, which the
// agent can read. Keep that split when adding checks.
asio::awaitable<Json> initialize_subagents(Json id, const Json& arguments,
                                           const WebServerState& state) {
  auto args = read_initialize_args(arguments);
  if (!args) {
    co_return jsonrpc::error_response(std::move(id), kInvalidParams,
                                      "Invalid arguments: " + args.error());
  }
  auto mode = parse_mode(args->mode);
  if (!mode) co_return tool_result_error(std::move(id), mode.error());
  // "collaboration" and "brainstorming" are known modes and pass parse_mode, so they get this
  // answer instead of the unknown-mode text.
  if (*mode != MultiAgentTurnMode::Parallel) {
    co_return tool_result_error(
        std::move(id),
        "Only `parallel` subagent turns are supported in this first implementation.");
  }
  if (args->agents.empty()) {
    co_return jsonrpc::error_response(std::move(id), kInvalidParams,
                                      "Missing required argument: agents");
  }
  if (args->agents.size() > kMaxSubagents) {
    co_return tool_result_error(std::move(id), "At most 8 subagents can be initialized at once.");
  }
  const std::string thread_id = trimmed(args->thread_id);
  if (thread_id.empty()) {
    co_return jsonrpc::error_response(std::move(id), kInvalidParams,
                                      "Missing required argument: thread_id");
  }
  const std::string cwd = trimmed(args->cwd);
  std::error_code ec;
  // The error_code overload reports a path that cannot be examined as not a directory instead of
  // throwing out of the coroutine.
  if (cwd.empty() || !fs::is_directory(cwd, ec)) {
    co_return tool_result_error(std::move(id), "Directory does not exist: " + cwd);
  }
  const fs::path workspace_path = tools::normalize_path(cwd);
  const std::string workspace_text = text::path_display(workspace_path);
  // A returned text is the refusal itself; an empty result lets the request go on.
  if (auto refused = tools::unregistered_workspace_text(workspace_text)) {
    co_return tool_result_error(std::move(id), *refused);
  }
  // The host thread is checked before anything is made: it must exist, be open and work in the
  // workspace the subagents branch from.
  if (!state.channels || !state.channels->workspaces) {
    co_return tool_result_error(std::move(id),
                                turn_failure(thread_id, "workspace manager is unavailable"));
  }
  const workspace::WorkspaceThreadId loading_key(thread_id);
  auto loading = state.channels->workspaces->thread_runtime(loading_key);
  auto runtime = co_await std::move(loading);
  if (!runtime)
    co_return tool_result_error(std::move(id), turn_failure(thread_id, runtime.error().chained()));
  const auto host = (*runtime)->thread_snapshot();
  if (host.status == wt::ThreadStatus::Closed) {
    co_return tool_result_error(std::move(id),
                                turn_failure(thread_id, "workspace thread is closed"));
  }
  // A folder below the host's workspace is allowed: with a host in /p, /p/sub passes and /q is
  // refused. Both sides are normalized first so that they are compared in the same form.
  if (!tools::path_within(workspace_path, tools::normalize_path((*runtime)->cwd()))) {
    co_return tool_result_error(std::move(id), "Workspace " + workspace_text +
                                                   " is not inside the workspace of thread " +
                                                   thread_id + ".");
  }

  // Worktrees are first made here, so the refusals above have nothing to clean up. A new check
  // that can refuse the request belongs before this step.
  auto preparing = workspace::subagents::prepare_worktrees(workspace_path, *args, *mode);
  auto prepared = co_await std::move(preparing);
  if (!prepared) co_return tool_result_error(std::move(id), prepared.error().chained());
  // These names refer into `prepared`, which lives in the coroutine's frame to the end, so the
  // references passed to the awaited steps below stay valid.
  const auto& [turn, agents] = *prepared;

  auto recording = record_turn(*runtime, turn, agents);
  if (auto recorded = co_await std::move(recording); !recorded) {
    // The thread did not accept the turn, so the new worktrees are removed again; otherwise they
    // would remain with no agent working in them.
    auto removing = workspace::subagents::remove_worktrees(workspace_path, agents);
    co_await std::move(removing);
    co_return tool_result_error(std::move(id), turn_failure(thread_id, recorded.error()));
  }

  // The turn is sent to the web routes before any agent starts, so that viewers have the turn and
  // its agents before the first status change is sent.
  auto looking = presentation_routes(state, thread_id, "multi-agent turn");
  auto routes = co_await std::move(looking);
  for (auto& route : routes) {
    (void)state.channels->plugin_host.send_output(channels::ChannelOutput{
        channels::ChannelOutput::MultiAgentTurn{std::move(route), turn, agents}});
  }

  // Start errors do not turn the call into a failure or remove worktrees, since other agents may
  // be working by now. They are reported in the result instead.
  auto launching = launch_subagents(state, thread_id, agents);
  const auto errors = co_await std::move(launching);

  Json result = Json::object();
  result["protocol"] = "qb-agent-protocol";
  result["kind"] = "multi_agent_turn";
  result["turn"] = turn.to_value();
  result["agents"] = agent_values(agents);
  // True only if every launch succeeded. One failure among three agents gives false although two
  // are running, so read it together with start_errors.
  result["started"] = errors.empty();
  result["start_errors"] = errors;
  result["notes"] =
      Json::array({"Subagents are initialized in isolated git worktrees.",
                   "Subagents have been assigned their initial tasks.",
                   "Call qb_mcp_wait_for_subagents before producing the host final answer.",
                   "The host agent remains responsible for review, merge, and cleanup."});
  co_return tool_result_ok(std::move(id), json::to_pretty(result));
}

// Polls the host runtime's status instead of subscribing to changes, so it also works for a turn
// that began before this call. Reaching the time limit is a normal result with timed_out set, not
// an error.
asio::awaitable<Json> wait_for_subagents(Json id, const Json& arguments,
                                         const WebServerState& state,
                                         std::chrono::milliseconds poll_interval) {
  auto args = read_wait_args(arguments);
  if (!args) {
    co_return jsonrpc::error_response(std::move(id), kInvalidParams,
                                      "Invalid arguments: " + args.error());
  }
  const std::string thread_id = trimmed(args->thread_id);
  if (thread_id.empty()) {
    co_return jsonrpc::error_response(std::move(id), kInvalidParams,
                                      "Missing required argument: thread_id");
  }
  if (!state.channels || !state.channels->workspaces) {
    co_return tool_result_error(std::move(id), "Failed to load thread runtime " + thread_id +
                                                   ": workspace manager is unavailable");
  }
  const workspace::WorkspaceThreadId loading_key(thread_id);
  auto loading = state.channels->workspaces->thread_runtime(loading_key);
  auto runtime = co_await std::move(loading);
  if (!runtime) {
    co_return tool_result_error(std::move(id), "Failed to load thread runtime " + thread_id + ": " +
                                                   runtime.error().chained());
  }
  // A sent value is forced into range: 200 becomes 1000 and 7200000 becomes 3600000. Without one
  // the default of 600000 applies.
  const std::uint64_t limit_ms =
      args->timeout_ms ? std::clamp(*args->timeout_ms, kMinWaitMs, kMaxWaitMs) : kDefaultWaitMs;
  const auto limit = std::chrono::milliseconds(limit_ms);
  // A steady clock keeps the limit independent of changes to the system time.
  const auto start = std::chrono::steady_clock::now();
  std::optional<std::string> turn_id;
  std::vector<ThreadAgent> agents;
  bool complete = false;
  bool timed_out = false;
  for (;;) {
    const auto status = (*runtime)->status();
    // The choice is made again on each pass. When the caller named no turn, one that is created
    // during the wait takes over, and its agents are followed from then on.
    turn_id = chosen_turn(status, args->turn_id);
    agents.clear();
    for (const auto& agent : status.agents) {
      // If the thread has no turns and none was named, every agent on it is selected.
      if (!turn_id || agent.turn_id == *turn_id) agents.push_back(agent);
    }
    // Ready counts as working because the agent is recorded but not yet running; leaving it out
    // would end the wait during a launch. Any other status, an error included, counts as finished.
    const bool working = std::any_of(agents.begin(), agents.end(), [](const ThreadAgent& agent) {
      return agent.status == ThreadAgentStatus::Ready || agent.status == ThreadAgentStatus::Running;
    });
    if (!working) {
      // With no agents selected nothing is working either, so the wait ends at once with complete
      // and timed_out both false.
      complete = !agents.empty();
      break;
    }
    // The limit is tested after the statuses, so agents found finished on the last look count as
    // complete, not timed out. The wait can overrun by about one interval: with a limit of 1000 ms
    // and polls every 400 ms, it gives up on the look at about 1200 ms.
    if (std::chrono::steady_clock::now() - start >= limit) {
      timed_out = true;
      break;
    }
    auto sleeping = rt::sleep_for(poll_interval);
    co_await std::move(sleeping);
  }
  Json result = Json::object();
  result["protocol"] = "qb-agent-protocol";
  result["kind"] = "subagent_reports";
  result["thread_id"] = thread_id;
  // Null when no turn was named and the thread has none; otherwise the turn followed on the last
  // pass.
  result["turn_id"] = turn_id ? Json(*turn_id) : Json();
  result["complete"] = complete;
  result["timed_out"] = timed_out;
  // These are the records from the last pass, so after a timeout the list mixes finished agents
  // with those still at work.
  result["agents"] = agent_values(agents);
  co_return tool_result_ok(std::move(id), json::to_pretty(result));
}

}  // namespace qb::server::mcp::subagents
