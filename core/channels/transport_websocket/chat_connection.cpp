/*
 * Carries each chat input from the dispatch on its variant to the route's workspace thread and the
 * prompt hand-over, sharing route_ and resume_task_ between the steps. A message, a cancel or a
 * new resume first stops the resume task still held, so that two steps do not compete to bind the
 * route. When a message starts, creates or opens a thread and the workspace manager refuses, the
 * text is posted to the route and the prompt still goes out; a failed web channel call is returned
 * and ends the input. open() subscribes, join() may move that subscription to another route, and
 * release() ends it.
 */
#include "core/channels/transport_websocket/chat_connection.h"

#include <boost/asio/this_coro.hpp>

#include <fmt/format.h>

#include <utility>

#include "core/channels/key_pair.h"
#include "core/channels/transport_websocket/chat_actions.h"
#include "core/channels/transport_websocket/chat_release.h"
#include "core/channels/transport_websocket/chat_resume.h"
#include "core/log/log.h"
#include "core/rt/time.h"

namespace qb::channels::transport_websocket {

namespace asio = boost::asio;

namespace {

// The shared success value; co_return copies it into the result.
const ChatResult<void> kDone{};

// Whether the next prompt of a bound route starts on another session than the one the web
// channel remembers.
asio::awaitable<ChatResult<bool>> session_changed(const ChatServices& services,
                                                  const RouteKey& route) {
  auto remembered = owned(co_await services.web.session_id(route));
  if (!remembered) co_return std::unexpected(std::move(remembered.error()));
  // With no remembered session there is nothing to switch away from, so a first prompt is not a
  // switch.
  if (!*remembered) co_return false;
  auto runtime = co_await services.workspaces->runtime_for_route(route);
  // A failed lookup and a route without a runtime both count as a change, since nothing shows that
  // the remembered session is still the current one.
  if (!runtime || !*runtime) co_return true;
  const auto current = (**runtime)->status().session_id;
  // Remembered "s1" with current "s1" gives false; current "s2", or a runtime without a session
  // yet, gives true.
  co_return !current || *current != **remembered;
}

}  // namespace

ChatConnection::ChatConnection(ChatServices services, RouteKey route, std::string connection_id,
                               SubscriberSender events)
    : services_(std::move(services)),
      route_(std::move(route)),
      connection_id_(std::move(connection_id)),
      events_(std::move(events)) {}

ChatConnection::~ChatConnection() {
  // A destructor cannot co_await, so the task is only aborted here; release() is the path that
  // also waits for it to unwind.
  if (resume_task_) resume_task_->abort();
}

asio::awaitable<ChatResult<std::optional<ChatGreeting>>> ChatConnection::open() {
  auto subscribed = owned(co_await services_.web.subscribe(route_, connection_id_, events_));
  if (!subscribed) co_return std::unexpected(std::move(subscribed.error()));
  // The subscription already exists at this point, so a missing snapshot has to undo it before
  // none is returned.
  std::optional<SettingsSnapshot> snapshot = co_await load_settings_snapshot();
  if (!snapshot) {
    auto left = co_await unsubscribe();
    if (!left) co_return std::unexpected(std::move(left.error()));
    co_return std::nullopt;
  }
  ChatGreeting greeting{std::move(*snapshot), std::nullopt};
  auto runtime = co_await services_.workspaces->runtime_for_route(route_);
  // A failed lookup is only logged: the client is still greeted, just without a bound agent.
  if (!runtime) {
    log::write(log::Level::Warn, kChatLogTarget, "failed to resolve bound chat agent",
               {{"error", runtime.error().chained()}, {"route", key_pair::to_string(route_)}});
  } else if (*runtime) {
    std::string agent = (**runtime)->status().agent_id;
    if (!agent.empty()) greeting.bound_agent = std::move(agent);
  }
  co_return greeting;
}

asio::awaitable<ChatResult<void>> ChatConnection::unsubscribe() {
  co_return owned(co_await services_.web.unsubscribe(route_, connection_id_));
}

asio::awaitable<ChatResult<void>> ChatConnection::handle(WebInput input) {
  // A resume in progress is stopped before the ingress is asked to cancel, and if stopping fails
  // the cancel request is not made. The route used is the connection's own route_, not the one
  // carried by the input.
  if (std::holds_alternative<WebInput::Cancel>(input.kind)) {
    auto stopped = co_await stop_resume_task();
    if (!stopped) co_return stopped;
    prompt::ingress::request_cancel(services_.ingress, route_);
  } else if (auto* message = std::get_if<WebInput::Message>(&input.kind)) {
    co_return co_await on_message(std::move(*message));
  } else if (auto* mode = std::get_if<WebInput::SetMode>(&input.kind)) {
    reply_mode(services_, route_, mode->mode_id);
  } else if (auto* option = std::get_if<WebInput::SetConfigOption>(&input.kind)) {
    post_system_text(services_, route_,
                     fmt::format("Session config `{}` is no longer a route-level setting; "
                                 "requested value `{}` was ignored.",
                                 option->config_id, option->value));
  } else if (auto* answer = std::get_if<WebInput::PermissionResponse>(&input.kind)) {
    co_return co_await respond_permission(services_.web, services_.host, route_,
                                          std::move(answer->request_id),
                                          answer->outcome.to_response());
  } else if (auto* resume = std::get_if<WebInput::ResumeSession>(&input.kind)) {
    co_return co_await on_resume(std::move(*resume));
  }
  co_return kDone;
}

asio::awaitable<ChatResult<void>> ChatConnection::release() {
  if (resume_task_) {
    // Joined before the route is released, so that it cannot bind the route again after.
    resume_task_->abort();
    (void)co_await rt::with_timeout(kResumeUnwindLimit, resume_task_->join());
    // Reset whether or not the join finished within the limit, so an unwinding task delays the
    // release by two seconds at most.
    resume_task_.reset();
  }
  auto left = co_await unsubscribe();
  if (!left) co_return left;
  auto has_session = owned(co_await services_.web.has_session(route_));
  if (!has_session) co_return std::unexpected(std::move(has_session.error()));
  // A route without a session is detached, but only while no turn is active. With a session, or
  // with a turn still running, the decision passes to release_chat_agent.
  if (!*has_session) {
    auto active = owned(co_await services_.web.is_turn_active(route_));
    if (!active) co_return std::unexpected(std::move(active.error()));
    if (!*active)
      co_return co_await detach_chat_route(services_, route_, "its chat has no session");
  }
  co_return co_await release_chat_agent(services_, route_);
}

asio::awaitable<ChatResult<void>> ChatConnection::stop_resume_task() {
  if (!resume_task_) co_return kDone;
  // Moved out and reset before the first await, so that the member no longer holds this task while
  // the coroutine is suspended.
  rt::JoinHandle<void> task = std::move(*resume_task_);
  resume_task_.reset();
  // A finished resume has done its binding, so the route is left as it is; only an interrupted one
  // leads to the detach below.
  if (task.is_finished()) {
    (void)co_await task.join();
    co_return kDone;
  }
  // The aborted task is joined first, so that nothing it had in flight binds the route again
  // after the reset below.
  task.abort();
  (void)co_await rt::with_timeout(kResumeUnwindLimit, task.join());
  co_return co_await detach_chat_route(services_, route_, "its resume was interrupted");
}

asio::awaitable<ChatResult<void>> ChatConnection::on_message(WebInput::Message input) {
  auto stopped = co_await stop_resume_task();
  if (!stopped) co_return stopped;
  // A copy, so that the steps after each await keep to one route even if join() assigns route_.
  const RouteKey route = route_;
  const auto& workspaces = services_.workspaces;
  auto chosen = co_await dispatch_inbound(services_, route, input.message.agent);
  if (!chosen) co_return chosen;
  // Worked out before any thread is changed, because it compares with the session the web channel
  // remembers now. Resuming "s2" while "s1" or nothing is remembered gives true; resuming "s2"
  // while "s2" is remembered gives false. Without an action it stays false.
  bool session_switch = false;
  const auto* action = input.session_action ? &input.session_action->kind : nullptr;
  if (action != nullptr) {
    if (std::holds_alternative<SessionAction::New>(*action)) {
      session_switch = true;
    } else {
      const auto& resume = std::get<SessionAction::Resume>(*action);
      auto bound = owned(co_await services_.web.session_id(route));
      if (!bound) co_return std::unexpected(std::move(bound.error()));
      session_switch = !*bound || **bound != resume.session_id;
    }
  }
  if (action == nullptr) {
    if (input.session_workspace) {
      // The folder counts only for a route known to have no attachment: an attached route keeps
      // its thread, and a failed lookup starts nothing.
      auto attachment = co_await workspaces->find_route_attachment(route);
      if (attachment && !*attachment) {
        auto started =
            co_await workspaces->start_workspace_route_thread(route, *input.session_workspace);
        if (!started) post_failure(services_, route, started.error().chained());
      }
    }
    auto switched = co_await switch_host(services_, route, input);
    if (!switched) co_return switched;
  } else if (const auto* fresh = std::get_if<SessionAction::New>(action)) {
    auto made = co_await new_thread(fresh->workspace);
    if (!made) co_return std::unexpected(std::move(made.error()));
    // The host switch needs the new thread in place; when none was made it is skipped and the
    // message goes on to submit_prompt.
    if (*made) {
      auto switched = co_await switch_host(services_, route, input);
      if (!switched) co_return switched;
    }
  } else {
    const auto& resume = std::get<SessionAction::Resume>(*action);
    std::optional<ResumeTarget> target = co_await resolve_resume(
        services_, route, resume.agent, input.profile_id, resume.session_id, resume.workspace);
    // Without a target no agent is recorded and no session opened, yet the prompt is still
    // submitted with the session_switch found above.
    if (target) {
      // The agent is recorded before the session is opened, and a failure here returns before the
      // thread is touched.
      auto recorded = owned(co_await services_.web.set_route_agent(route, target->agent_id));
      if (!recorded) co_return recorded;
      auto opened = co_await workspaces->open_external_session(
          route, target->agent_id, target->session_id, target->workspace, target->profile_id);
      if (!opened) post_failure(services_, route, opened.error().chained());
    }
  }
  if (input.permission_mode) reply_mode(services_, route, *input.permission_mode);
  co_return co_await submit_prompt(services_, input.message, session_switch);
}

// A new thread for the route: in the given folder, else beside the route's thread with its
// host, else from the channel kind's defaults. False (posted) when a step failed.
asio::awaitable<ChatResult<bool>> ChatConnection::new_thread(std::optional<std::string> folder) {
  const RouteKey& route = route_;
  const auto& workspaces = services_.workspaces;
  if (folder) {
    auto started = co_await workspaces->start_workspace_route_thread(route, *folder);
    if (!started) post_failure(services_, route, started.error().chained());
    co_return started.has_value();
  }
  auto runtime = co_await workspaces->runtime_for_route(route);
  if (!runtime) {
    post_failure(services_, route, runtime.error().chained());
    co_return false;
  }
  // The new thread takes its workspace, agent and profile from the runtime's status, so it differs
  // from the current one only in being fresh.
  if (*runtime) {
    const auto status = (**runtime)->status();
    workspace::threads::HostBinding host{status.agent_id, status.profile_id};
    auto created =
        co_await workspaces->create_route_thread(route, status.workspace_id, std::move(host));
    if (!created) post_failure(services_, route, created.error().chained());
    co_return created.has_value();
  }
  const workspace::manager::RouteDefaults defaults =
      co_await workspaces->resolve_route_defaults(route);
  // An unattached route has no workspace to reuse, so one is registered for the default folder
  // first; its id is needed to create the thread.
  auto workspace = co_await workspaces->register_general_workspace(defaults.cwd, route);
  if (!workspace) {
    post_failure(services_, route, workspace.error().chained());
    co_return false;
  }
  workspace::threads::HostBinding host{defaults.agent_id, defaults.profile_id};
  auto created =
      co_await workspaces->create_route_thread(route, workspace->workspace_id, std::move(host));
  if (!created) post_failure(services_, route, created.error().chained());
  co_return created.has_value();
}

asio::awaitable<ChatResult<void>> ChatConnection::on_resume(WebInput::ResumeSession input) {
  auto stopped = co_await stop_resume_task();
  if (!stopped) co_return stopped;
  std::optional<std::string> agent = co_await resolve_agent(services_, route_, input.agent);
  // Without an agent the search for a route already bound to the session is skipped, and the
  // resume task starts all the same.
  if (agent) {
    auto joined = owned(co_await services_.web.find_route_for_session(*agent, input.session_id));
    if (!joined) co_return std::unexpected(std::move(joined.error()));
    if (*joined) co_return co_await join(std::move(**joined), input);
  }
  auto ex = co_await asio::this_coro::executor;
  // Returns without waiting for the task. The slot is empty here because stop_resume_task ran
  // first.
  resume_task_ = rt::spawn(ex, resume_task(services_, route_, events_, std::move(input)));
  co_return kDone;
}

// Moves the connection to the route already bound to the session.
asio::awaitable<ChatResult<void>> ChatConnection::join(RouteKey joined,
                                                       const WebInput::ResumeSession& input) {
  // unsubscribe() reads route_, so it has to run before route_ is replaced, or the old
  // subscription would stay.
  auto left = co_await unsubscribe();
  if (!left) co_return left;
  route_ = std::move(joined);
  auto subscribed = owned(co_await services_.web.subscribe(route_, connection_id_, events_));
  if (!subscribed) co_return subscribed;
  bool replay = input.replay.value_or(true);
  // An explicit replay choice wins; replay_wanted is asked only when the client gave none, and its
  // answer replaces the default of true.
  if (!input.replay)
    replay = co_await replay_wanted(services_, input.cache_updated_at, route_, input.session_id);
  // No host start announces the session on this path, so SessionReady is sent straight to this
  // connection's queue.
  if (!replay) {
    (void)events_.send(ChannelOutput{
        ChannelOutput::SessionReady{RouteTarget{route_, std::nullopt}, input.session_id}});
    co_return kDone;
  }
  auto started = co_await start_route_host(services_, route_, events_);
  if (!started) co_return std::unexpected(std::move(started.error()));
  co_return kDone;
}

asio::awaitable<ChatResult<void>> handle_bound_input(const ChatServices& services,
                                                     const RouteKey& route, BoundInput input) {
  if (auto* message = std::get_if<BoundInput::Message>(&input.kind)) {
    auto chosen = co_await dispatch_inbound(services, route, std::nullopt);
    if (!chosen) co_return chosen;
    // A bound message carries no session action, so a switch is detected by comparing sessions,
    // after the agent has been chosen.
    auto changed = co_await session_changed(services, route);
    if (!changed) co_return std::unexpected(std::move(changed.error()));
    co_return co_await submit_prompt(services, message->message, *changed);
  }
  if (std::holds_alternative<BoundInput::Cancel>(input.kind)) {
    prompt::ingress::request_cancel(services.ingress, route);
    co_return kDone;
  }
  // The only alternative left; std::get would throw if a further kind were added without a branch
  // above.
  auto& answer = std::get<BoundInput::PermissionResponse>(input.kind);
  co_return co_await respond_permission(services.web, services.host, route,
                                        std::move(answer.request_id), answer.outcome.to_response());
}

}  // namespace qb::channels::transport_websocket
