/*
 * Drives one agent thread through a single owner task that serves queued commands one at a time,
 * so its record needs no lock. ThreadRuntime's methods post commands and wait for replies, while
 * status reads use the snapshot that the owner publishes. A prompt gets its host and session on
 * the owner task, then runs in a task of its own, and its outcome returns through the queue as
 * another command. Meanwhile the owner still serves cancel, close and stop, but keeps back
 * commands that need the host to itself. Events go to the store before they reach the live record.
 */
#include "core/workspace/threads/runtime/runtime.h"

#include <algorithm>
#include <deque>

#include "core/log/log.h"
#include "core/resources/agents.h"
#include "core/rt/race.h"
#include "core/rt/task.h"
#include "core/text/unicode.h"

namespace qb::workspace::threads::runtime {

namespace {

constexpr std::size_t kFirstPromptChars = 240;

constexpr const char* kTarget = "common::workspace::threads::runtime::owner";

// Both texts of an owner that is gone.
constexpr std::string_view kStopped = "thread runtime stopped";

// The owner's answer, or an internal error with its text when the owner is gone.
template <class T>
boost::asio::awaitable<std::expected<T, AcpError>> owner_answer(
    boost::asio::awaitable<std::expected<std::expected<T, AcpError>, std::string>> call) {
  auto answer = co_await std::move(call);
  // The outer error means that no reply came from the owner; the inner result, error included, is
  // the owner's own and passes unchanged.
  if (!answer) co_return std::unexpected(AcpError::internal(std::move(answer.error())));
  co_return std::move(*answer);
}

Json cancelled_response() {
  return Json{{"stopReason", "cancelled"}};
}

// The last session observed for the thread's bound agent, whichever profile it ran with (a
// profile switch that kept the session records nothing new). Observation times are fixed-width
// UTC texts, so they order as strings; on a tie the thread's own binding wins.
std::optional<std::string> latest_observed_session(const ThreadRecord& thread) {
  const ObservedAgentSession* last = nullptr;
  for (const auto& [binding, sessions] : thread.agent_sessions) {
    if (binding.agent_id != thread.host_binding.agent_id || sessions.empty()) continue;
    const auto& candidate = sessions.back();
    // Text order equals time order only with padded fields: "09:59" sorts before "10:05", while
    // "9:59" would sort after it.
    if (last == nullptr || candidate.observed_at > last->observed_at ||
        (candidate.observed_at == last->observed_at && binding == thread.host_binding))
      last = &candidate;
  }
  if (last == nullptr) return std::nullopt;
  return last->session_id;
}

// Looks through the sessions of each profile of the agent, so a session kept across a profile
// switch counts as known and is not recorded twice.
bool session_observed_for_agent(const ThreadRecord& thread, const std::string& agent_id,
                                const std::string& session_id) {
  for (const auto& [binding, sessions] : thread.agent_sessions) {
    if (binding.agent_id != agent_id) continue;
    for (const auto& s : sessions)
      if (s.session_id == session_id) return true;
  }
  return false;
}

// The first `n` Unicode scalar values of valid UTF-8 `text`.
std::string first_chars(std::string_view text, std::size_t n) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Bytes of the form 10xxxxxx continue a character and are not counted, so the cut falls
    // between characters. For "aéb" and n = 2, 'a' and the first byte of 'é' bring count to 2, the
    // second byte is skipped, and at 'b' the text is cut to its first 3 bytes.
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    if (count == n) return std::string(text.substr(0, i));
    ++count;
  }
  return std::string(text);
}

// A prompt response whose stop reason is not "cancelled"; anything that is not a prompt response
// (an agent may answer with any JSON) did not complete.
bool prompt_completed(const Json& response) {
  if (!response.is_object()) return false;
  auto reason = response.find("stopReason");
  return reason != response.end() && reason->is_string() && *reason != "cancelled";
}

// The first text block that is not blank, trimmed and cut to its first 240 characters.
std::optional<std::string> first_prompt_text(const Json& content) {
  if (!content.is_array()) return std::nullopt;
  for (const auto& block : content) {
    if (!block.is_object()) continue;
    auto type = block.find("type");
    if (type == block.end() || !type->is_string() || *type != "text") continue;
    auto it = block.find("text");
    if (it == block.end() || !it->is_string()) continue;
    const auto& text = it->get_ref<const std::string&>();
    auto trimmed = text::trim_unicode_whitespace(text);
    if (!trimmed.empty()) return first_chars(trimmed, kFirstPromptChars);
  }
  return std::nullopt;
}

// Applies an event to the live record. A status change for an agent the record lacks, or an
// event the projection refuses, only stamps the thread.
void apply_live(ThreadRecord& thread, const ThreadEvent& event) {
  if (std::holds_alternative<ThreadEvent::Created>(event.kind)) return;
  ThreadProjection projection;
  // apply_event works on a projection, so the record moves into one that holds only this thread
  // and back out afterwards. The id is copied first, because it is still needed as the key once
  // the record has been moved from.
  auto id = thread.thread_id;
  projection.threads.emplace(id, std::move(thread));
  auto applied = apply_event(projection, event);
  thread = std::move(projection.threads.at(id));
  if (!applied) thread.updated_at = event.head().occurred_at;
}

}  // namespace

SessionResumePlan plan_session_resume(std::string_view channel_kind,
                                      const std::optional<std::string>& session_id,
                                      const ThreadRecord& thread, bool suppress_replay) {
  auto id = session_id ? session_id : latest_observed_session(thread);
  if (!id) return {};
  using K = SessionResumePlan::Kind;
  // Tested before the channel, so this agent never gets a replay plan and its live host is not
  // restarted for one.
  if (thread.host_binding.agent_id == "gemini") return {K::ResumeGemini, std::move(*id)};
  // With session "s1" and another agent, a "web" route gets ResumeWithReplay and so load("s1");
  // the same route with suppress_replay gets Resume and so resume_or_load("s1").
  if (!suppress_replay && (channel_kind == "web" || channel_kind == "tui"))
    return {K::ResumeWithReplay, std::move(*id)};
  return {K::Resume, std::move(*id)};
}

agents::runtime::SessionRestore to_session_restore(const SessionResumePlan& plan) {
  using R = agents::runtime::SessionRestore;
  switch (plan.kind) {
    case SessionResumePlan::Kind::New:
      return R::none();
    case SessionResumePlan::Kind::ResumeWithReplay:
      return R::load(plan.session_id);
    // Without replay the session is resumed when the agent offers session/resume and loaded
    // (its replay suppressed) otherwise, so an agent without resume keeps its conversation.
    case SessionResumePlan::Kind::Resume:
    case SessionResumePlan::Kind::ResumeGemini:
      return R::resume_or_load(plan.session_id);
  }
  return R::none();
}

boost::asio::awaitable<std::expected<void, AcpError>> append_thread_event(
    const ThreadStore& store, const ThreadEvent& event) {
  auto appended = co_await store::append_event(store, event);
  if (appended) co_return std::expected<void, AcpError>{};
  co_return std::unexpected(
      AcpError::internal("append thread event to " + text::path_display(store.path()) + ": " +
                         appended.error().message() + ": " + appended.error().cause()));
}

namespace detail {

// Everything the prompt task needs; it owns all of it until the prompt has been reported.
struct PromptTask {
  // Keeps the runtime, and with it a sender of the owner's queue, alive until the outcome has been
  // posted.
  ThreadRuntimeHandle runtime;
  std::shared_ptr<ThreadHost> host;
  std::string session_id;
  Json content;
  std::shared_ptr<agents::runtime::AgentHostHandler> handler;
  rt::CancelReceiver watch;  // the turn's signal
  ActiveTurnSlot::Registration registration;
  WorkspaceThreadId thread_id;
  PromptGraces graces;
  // Not answered by the task: it travels back with the outcome, so the owner clears its busy state
  // before the caller hears of the end.
  rt::OneshotSender<PromptOutcome> reply;
};

// The owner task's own record; only the owner task touches it.
struct Owner {
  ThreadRecord thread;
  std::filesystem::path cwd;
  ThreadStore store;
  HostFactory hosts;
  rt::WatchSender<ThreadRuntimeState> status;
  std::optional<ChangeSender> changes;
  std::shared_ptr<ActiveTurnSlot> turns;
  PromptGraces graces;

  // The session the next prompt goes to. It outlives the host, so that a later host can restore
  // it.
  std::optional<std::string> session_id{};
  std::optional<std::string> last_error{};
  std::chrono::steady_clock::time_point last_activity{};
  // Counts touches, ended prompts and ensured hosts, and is published as prompt_count. An idle
  // release compares it to detect use since its caller last looked.
  std::uint64_t activity_counter = 0;
  std::shared_ptr<ThreadHost> host{};
  std::string host_agent_id{};  // the catalog id the host was started for
  std::deque<Command> pending{};
  // Set when a prompt is taken up and cleared when its outcome has come back, so it also covers
  // the time the prompt task runs outside the owner.
  bool busy = false;

  // A host that is ready for its session; `replayed` when a new agent replayed the stored
  // session's transcript to the route.
  struct HostReady {
    bool replayed = false;
  };
  using StartResult = std::expected<std::variant<HostReady, rt::Cancelled>, AcpError>;
  using SessionResult = std::expected<std::variant<std::string, rt::Cancelled>, AcpError>;

  // Status readers see only what this publishes, so it has to follow a change to the fields it
  // copies.
  void refresh() {
    status.send(ThreadRuntimeState{.thread = thread,
                                   .last_error = last_error,
                                   .session_id = session_id,
                                   .last_activity = last_activity,
                                   .host = host,
                                   .prompt_count = activity_counter,
                                   .busy = busy});
  }
  void publish_change() const {
    if (changes) (void)changes->send(std::monostate{});
  }
  void touch() {
    ++activity_counter;
    last_activity = std::chrono::steady_clock::now();
  }

  // These commands use, stop or replace the host, so they wait for the running prompt. Cancel,
  // Close and Stop must get through to end that prompt, and PromptFinished must because it clears
  // busy; held back, it would block the waiting commands for good.
  static bool held_back(const Command& c) {
    return std::holds_alternative<Command::Prompt>(c.kind) ||
           std::holds_alternative<Command::EnsureHost>(c.kind) ||
           std::holds_alternative<Command::ReleaseIdleHost>(c.kind) ||
           std::holds_alternative<Command::ChangeHost>(c.kind);
  }

  // A closed watch counts as raised: its owner can no longer lower it.
  static bool raised(const std::optional<rt::CancelReceiver>& watch) {
    return watch && (watch->borrow() || watch->is_closed());
  }

  boost::asio::awaitable<std::expected<void, AcpError>> record_event(ThreadEvent event) {
    // The store comes first: if the append fails, the live record stays as it was and does not run
    // ahead of the log.
    auto appended = co_await append_thread_event(store, event);
    if (!appended) co_return std::unexpected(std::move(appended.error()));
    apply_live(thread, event);
    refresh();
    publish_change();
    co_return std::expected<void, AcpError>{};
  }

  // Makes `id` the current session, recording it the first time the bound agent uses it.
  boost::asio::awaitable<std::expected<void, AcpError>> remember_session(std::string id) {
    if (session_id == id) co_return std::expected<void, AcpError>{};
    if (session_observed_for_agent(thread, thread.host_binding.agent_id, id)) {
      session_id = std::move(id);
      refresh();
      co_return std::expected<void, AcpError>{};
    }
    auto event = ThreadEvent::agent_session_observed(thread.thread_id, thread.host_binding.agent_id,
                                                     thread.host_binding.profile_id, id);
    auto recorded = co_await record_event(std::move(event));
    if (!recorded) co_return recorded;
    // Set only once the observation is stored; after a failed append the former session stays
    // current.
    session_id = std::move(id);
    refresh();
    publish_change();
    co_return std::expected<void, AcpError>{};
  }

  boost::asio::awaitable<void> stop_main_host() {
    // The member is emptied before the wait, so the owner no longer holds a host that is ending.
    // session_id stays, which lets the next host restore the conversation. The new state is
    // published only after the shutdown.
    auto stopping = std::move(host);
    host.reset();
    host_agent_id.clear();
    if (stopping) co_await stopping->shutdown();
    refresh();
    publish_change();
  }

  // Cancels the active turn and ends the host.
  boost::asio::awaitable<void> shutdown_hosts() {
    // The turn is signalled before its host goes, so a running prompt takes the cancel path. That
    // path may shut the same host down too, which ThreadHost::shutdown allows.
    turns->cancel();
    co_await stop_main_host();
  }

  // A live main host for `route`: the live one reused, or restarted to replay the session to a
  // route that shows transcripts; a dead one replaced; else a fresh one.
  boost::asio::awaitable<StartResult> start_host(
      const RouteKey& route, const std::shared_ptr<agents::runtime::AgentHostHandler>& handler,
      const std::optional<rt::CancelReceiver>& cancel, bool suppress_replay) {
    using Kind = SessionResumePlan::Kind;
    // Tested before the live host is touched, so a request that is already cancelled leaves it
    // running.
    if (raised(cancel)) co_return rt::Cancelled{};
    if (host && host->live()) {
      auto plan = plan_session_resume(route.channel_kind, session_id, thread, suppress_replay);
      // A live host is reused unless the transcript has to be replayed, which takes a new start.
      // An ensure from a "web" route with a known session can restart the host this way; a prompt
      // cannot, since it suppresses replay.
      if (plan.kind != Kind::ResumeWithReplay) co_return HostReady{false};
      log::write(log::Level::Info, kTarget,
                 "restarting live ACP host to replay the session transcript",
                 {{"thread_id", thread.thread_id.as_str()}, {"agent_id", host_agent_id}});
      co_await stop_main_host();
    } else if (host) {
      log::write(log::Level::Info, kTarget, "replacing stopped ACP host generation",
                 {{"thread_id", thread.thread_id.as_str()}, {"agent_id", host_agent_id}});
      co_await stop_main_host();
    }
    // Stopping the old host may have taken a while, so the watch is tested again before a new one
    // starts.
    if (raised(cancel)) co_return rt::Cancelled{};
    if (thread.status == ThreadStatus::Closed)
      co_return std::unexpected(AcpError::internal("workspace thread is closed"));
    auto agent_id =
        resources::canonical_agent_id(text::trim_unicode_whitespace(thread.host_binding.agent_id));
    if (!agent_id)
      co_return std::unexpected(AcpError{acp::kInvalidParams, agent_id.error(), std::nullopt});

    auto plan = plan_session_resume(route.channel_kind, session_id, thread, suppress_replay);
    // Stays a local until the start has succeeded: after an error or a cancel the owner's host is
    // still empty.
    auto fresh = hosts();
    HostStart start{.agent_id = *agent_id,
                    .binding = thread.host_binding,
                    .thread_id = thread.thread_id.as_str(),
                    .workspace_id = thread.workspace_id.as_str(),
                    .route = route,
                    .cwd = cwd,
                    .restore = to_session_restore(plan),
                    .handler = handler,
                    .cancel = cancel};
    auto starting = fresh->start(std::move(start));
    auto started = co_await std::move(starting);
    if (!started) co_return std::unexpected(std::move(started.error()));
    if (std::holds_alternative<rt::Cancelled>(*started)) co_return rt::Cancelled{};
    host = std::move(fresh);
    host_agent_id = std::move(*agent_id);
    // The host is published before its session is recorded; if that recording fails, the host
    // remains and a later request can reuse it.
    refresh();
    publish_change();

    auto restored = std::get<HostStarted>(std::move(*started)).session_id;
    if (restored) {
      auto remembered = co_await remember_session(std::move(*restored));
      if (!remembered) co_return std::unexpected(std::move(remembered.error()));
      // A replay is reported only if one was planned and the agent did restore the session.
      co_return HostReady{plan.kind == Kind::ResumeWithReplay};
    }
    // The id is dropped from the current state only, not from the record, so a later host start
    // without a session falls back to the record again.
    if (plan.kind != Kind::New) {
      // The stored session did not load: a new one is created next.
      session_id.reset();
      refresh();
    }
    co_return HostReady{false};
  }

  // The main host's session, created when there is none yet.
  boost::asio::awaitable<SessionResult> ensure_session(
      const std::optional<rt::CancelReceiver>& cancel) {
    // With a session at hand the watch is not looked at, so the caller has to test it itself.
    if (session_id) co_return *session_id;
    if (!host) co_return std::unexpected(AcpError::internal("agent host is not started"));
    auto creating = host->new_session(cwd);
    std::expected<std::string, AcpError> created;
    if (cancel) {
      auto watch = *cancel;
      auto racing = rt::run_cancellable(&watch, std::move(creating));
      auto raced = co_await std::move(racing);
      if (!raced) {
        // The agent may still create the session, whose id would never arrive here, so the host is
        // ended instead of reused.
        co_await stop_main_host();
        co_return rt::Cancelled{};
      }
      created = std::move(*raced);
    } else {
      created = co_await std::move(creating);
    }
    if (!created) co_return std::unexpected(std::move(created.error()));
    auto remembered = co_await remember_session(*created);
    if (!remembered) co_return std::unexpected(std::move(remembered.error()));
    co_return std::move(*created);
  }

  // Tells the requester's handler how the prompt ended; a failing hook is only logged.
  static boost::asio::awaitable<void> notify_handler(
      const std::shared_ptr<agents::runtime::AgentHostHandler>& handler,
      const WorkspaceThreadId& thread_id, const PromptOutcome& outcome) {
    if (!handler) co_return;
    // An error, a "cancelled" stop reason and a response without a stop reason all count as not
    // completed.
    bool completed = outcome && prompt_completed(*outcome);
    auto hooked = co_await handler->prompt_finished(completed);
    if (!hooked)
      log::write(log::Level::Warn, kTarget, "host prompt_finished hook failed",
                 {{"thread_id", thread_id.as_str()}, {"error", hooked.error()}});
  }

  // Ends a prompt that never reached its prompt task.
  boost::asio::awaitable<void> end_early(PromptRequest& request, PromptOutcome outcome) {
    // Here the hook runs on the owner task, so it must not wait for an answer from this same
    // runtime: the owner cannot serve that command until the hook returns.
    co_await notify_handler(request.handler, thread.thread_id, outcome);
    finish_prompt(std::move(request.reply), std::move(outcome));
  }

  void finish_prompt(rt::OneshotSender<PromptOutcome> reply, PromptOutcome outcome) {
    // The state is published before the reply goes out, so a caller woken by the reply finds the
    // prompt's end already in the status.
    busy = false;
    touch();
    // A cancelled prompt is an ordinary response here, so it clears the last error; only a failed
    // outcome leaves its text.
    last_error = outcome ? std::nullopt : std::optional<std::string>(outcome.error().text);
    refresh();
    (void)std::move(reply).send(std::move(outcome));
  }

  // The prompt's outcome: the agent's answer, or, once the turn is cancelled, what the bounded
  // cancel yields.
  static boost::asio::awaitable<PromptOutcome> run_turn(PromptTask& task) {
    return run_cancellable_prompt(task.host, task.session_id, std::move(task.content), task.watch,
                                  task.graces);
  }

  static boost::asio::awaitable<void> prompt_task(std::unique_ptr<PromptTask> task) {
    // The hook runs before the outcome is posted, so the handler is done before the runtime turns
    // idle and the caller gets its reply. Unlike in end_early, the owner is free to serve commands
    // meanwhile.
    auto outcome = co_await run_turn(*task);
    co_await notify_handler(task->handler, task->thread_id, outcome);
    Command finished{
        Command::PromptFinished{.reply = std::move(task->reply),
                                .outcome = std::make_unique<PromptOutcome>(std::move(outcome))}};
    (void)task->runtime->post(std::move(finished));
    task->registration.release();
    // The runtime goes last: it may hold the last sender of the owner's queue.
    auto runtime = std::move(task->runtime);
    task.reset();
    runtime.reset();
  }

  boost::asio::awaitable<void> serve_prompt(std::unique_ptr<PromptRequest> request) {
    // Stays true when this returns with a prompt task started; PromptFinished clears it later.
    // Each way out before that goes through end_early, which clears it as well. A return that does
    // neither would leave the held-back commands waiting for good.
    busy = true;
    last_error.reset();
    refresh();
    // Cancelled while it waited in the queue: it ends before a turn is registered or an event
    // recorded.
    if (raised(request->cancel)) {
      PromptOutcome cancelled = cancelled_response();
      co_await end_early(*request, std::move(cancelled));
      co_return;
    }
    auto registration = turns->register_turn(request->route, request->text);
    // Recorded once per thread and before the host starts, so the text is kept even if the start
    // fails. A prompt without usable text leaves this to a later one.
    if (!thread.first_user_prompt) {
      if (auto first = first_prompt_text(request->content)) {
        auto event = ThreadEvent::first_user_prompt_set(thread.thread_id, std::move(*first));
        auto recorded = co_await record_event(std::move(event));
        if (!recorded) {
          PromptOutcome failed = std::unexpected(std::move(recorded.error()));
          co_await end_early(*request, std::move(failed));
          co_return;
        }
      }
    }
    // The last argument suppresses replay: a prompt continues on the live host and does not
    // restart it to show the transcript.
    auto starting = start_host(request->route, request->handler, request->cancel, true);
    auto started = co_await std::move(starting);
    if (!started) {
      PromptOutcome failed = std::unexpected(std::move(started.error()));
      co_await end_early(*request, std::move(failed));
      co_return;
    }
    if (std::holds_alternative<rt::Cancelled>(*started)) {
      PromptOutcome cancelled = cancelled_response();
      co_await end_early(*request, std::move(cancelled));
      co_return;
    }
    auto session = co_await ensure_session(request->cancel);
    if (!session) {
      PromptOutcome failed = std::unexpected(std::move(session.error()));
      co_await end_early(*request, std::move(failed));
      co_return;
    }
    // ensure_session returns a known session without testing the watch, so a cancel raised in the
    // meantime is caught here.
    if (std::holds_alternative<rt::Cancelled>(*session) || raised(request->cancel)) {
      PromptOutcome cancelled = cancelled_response();
      co_await end_early(*request, std::move(cancelled));
      co_return;
    }
    auto watch = registration.watch();
    auto task = std::make_unique<PromptTask>(
        PromptTask{.runtime = std::move(request->runtime),
                   .host = host,
                   .session_id = std::get<std::string>(std::move(*session)),
                   .content = std::move(request->content),
                   .handler = std::move(request->handler),
                   .watch = std::move(watch),
                   .registration = std::move(registration),
                   .thread_id = thread.thread_id,
                   .graces = graces,
                   .reply = std::move(request->reply)});
    auto ex = co_await boost::asio::this_coro::executor;
    // Not awaited, so the owner returns to its queue and can serve a cancel while the agent works.
    rt::spawn(ex, prompt_task(std::move(task)));
  }

  boost::asio::awaitable<void> serve_ensure_host(std::unique_ptr<EnsureHostRequest> request) {
    using Reply = std::expected<EnsureHostReply, AcpError>;
    auto& reply = request->reply;
    if (raised(request->cancel)) {
      (void)std::move(reply).send(EnsureHostReply{});
      co_return;
    }
    // Taken before start_host changes the host. A dead host counts as cold; a live one restarted
    // for a replay does not, so a successful replay there is answered with cold = false and
    // replayed = true.
    bool cold = !(host && host->live());
    auto started = co_await start_host(request->route, request->handler, request->cancel,
                                       request->suppress_replay);
    if (!started) {
      (void)std::move(reply).send(Reply(std::unexpected(std::move(started.error()))));
      co_return;
    }
    // Points into started, as id below points into session, so both must live until the reply has
    // been built. Null means the start was cancelled, which is answered with an empty reply and
    // not with an error.
    auto* ready = std::get_if<HostReady>(&*started);
    if (ready == nullptr) {
      (void)std::move(reply).send(EnsureHostReply{});
      co_return;
    }
    auto session = co_await ensure_session(request->cancel);
    if (!session) {
      (void)std::move(reply).send(Reply(std::unexpected(std::move(session.error()))));
      co_return;
    }
    auto* id = std::get_if<std::string>(&*session);
    if (id == nullptr) {
      (void)std::move(reply).send(EnsureHostReply{});
      co_return;
    }
    touch();
    refresh();
    (void)std::move(reply).send(
        EnsureHostReply{.session_id = std::move(*id), .replayed = ready->replayed, .cold = cold});
  }

  // Binds the thread to another agent or profile; the session stays only for a profile switch.
  boost::asio::awaitable<Command::Done> change_host(const Command::ChangeHost& change) {
    const HostBinding& bound = thread.host_binding;
    // Tested before anything is stopped, so a refused switch leaves host and session alone.
    if (change.keep_session && change.agent_id != bound.agent_id) {
      AcpError refused{acp::kInvalidParams, "profile switch cannot change agent", std::nullopt};
      co_return std::unexpected(std::move(refused));
    }
    if (change.agent_id == bound.agent_id && change.profile_id == bound.profile_id)
      co_return Command::Done{};
    std::optional<std::string> kept;
    // A switch without keep_session loses the session even when it names the same agent with
    // another profile.
    if (change.keep_session && change.agent_id == bound.agent_id) kept = session_id;
    // The old host goes before the new binding is recorded, so no host runs under a binding it was
    // not started with. If the recording fails, the old binding stays and the next request starts
    // a host for it.
    co_await stop_main_host();
    busy = false;
    last_error.reset();
    HostBinding binding{change.agent_id, change.profile_id};
    auto event = ThreadEvent::host_changed(thread.thread_id, std::move(binding));
    auto recording = record_event(std::move(event));
    auto changed = co_await std::move(recording);
    if (!changed) co_return changed;
    if (!kept) {
      // Clears the current id only: the next start falls back to the last session the record has
      // for the new agent, if there is one.
      session_id.reset();
    } else {
      if (!session_observed_for_agent(thread, change.agent_id, *kept)) {
        auto observation = ThreadEvent::agent_session_observed(thread.thread_id, change.agent_id,
                                                               change.profile_id, *kept);
        auto observing = record_event(std::move(observation));
        auto observed = co_await std::move(observing);
        if (!observed) co_return observed;
      }
      session_id = std::move(kept);
    }
    refresh();
    publish_change();
    co_return Command::Done{};
  }

  boost::asio::awaitable<void> serve(Command command) {
    auto& kind = command.kind;
    if (auto* prompt = std::get_if<Command::Prompt>(&kind)) {
      co_await serve_prompt(std::move(prompt->request));
    } else if (auto* ensure = std::get_if<Command::EnsureHost>(&kind)) {
      co_await serve_ensure_host(std::move(ensure->request));
    } else if (auto* cancel = std::get_if<Command::Cancel>(&kind)) {
      // Only signals the turn and answers at once; the prompt ends later with its own outcome.
      // With no prompt running the caller gets kMethodNotFound.
      turns->cancel();
      Command::Done done =
          busy ? Command::Done{}
               : std::unexpected(AcpError{acp::kMethodNotFound, "Method not found", std::nullopt});
      (void)std::move(cancel->reply).send(std::move(done));
    } else if (auto* close = std::get_if<Command::Close>(&kind)) {
      // The host is ended before the event is recorded, so if the append fails the thread has no
      // host but keeps its session and its former status.
      co_await shutdown_hosts();
      auto event = ThreadEvent::closed(thread.thread_id, close->reason);
      auto recorded = co_await record_event(std::move(event));
      if (recorded) {
        session_id.reset();
        refresh();
        publish_change();
      }
      (void)std::move(close->reply).send(std::move(recorded));
    } else if (auto* stop = std::get_if<Command::Stop>(&kind)) {
      // Unlike Close this records nothing and keeps the session, and the owner goes on serving: a
      // later prompt can start a new host.
      co_await shutdown_hosts();
      (void)std::move(stop->reply).send(std::monostate{});
    } else if (auto* release = std::get_if<Command::ReleaseIdleHost>(&kind)) {
      // The count must still be the one the caller saw. If it read 7 and a touch has made it 8
      // since, the release is refused and the host stays. Running subagents keep the host as well.
      bool idle = host && host->live() && activity_counter == release->expected_count &&
                  !has_running_subagents(thread);
      if (idle) co_await shutdown_hosts();
      (void)std::move(release->reply).send(idle);
    } else if (auto* finished = std::get_if<Command::PromptFinished>(&kind)) {
      finish_prompt(std::move(finished->reply), std::move(*finished->outcome));
    } else if (auto* change = std::get_if<Command::ChangeHost>(&kind)) {
      auto changed = co_await change_host(*change);
      (void)std::move(change->reply).send(std::move(changed));
    } else if (auto* apply = std::get_if<Command::ApplyEvent>(&kind)) {
      // The recorder announces the change once the owner has applied it.
      apply_live(thread, *apply->event);
      refresh();
      (void)std::move(apply->reply).send(std::monostate{});
    } else {
      touch();
      refresh();
    }
  }

  static boost::asio::awaitable<void> run(Owner owner, rt::Receiver<Command> commands) {
    for (;;) {
      std::optional<Command> next;
      // Held-back commands come before newer ones, which keeps their order. If prompt B arrives
      // while A runs, B goes to pending, a Cancel is still served, A's PromptFinished clears busy,
      // and only then is B taken.
      if (!owner.busy && !owner.pending.empty()) {
        next = std::move(owner.pending.front());
        owner.pending.pop_front();
      } else {
        next = co_await commands.recv();
        // The queue has closed because its last sender is gone. Held-back commands are not lost
        // this way, since each carries a runtime handle that keeps a sender alive.
        if (!next) break;
        if (owner.busy && held_back(*next)) {
          owner.pending.push_back(std::move(*next));
          continue;
        }
      }
      // The loop waits here, so commands are served strictly one after another. A Cancel that
      // arrives during a host start is served only after it; until then the request's own watch is
      // what can stop the start.
      co_await owner.serve(std::move(*next));
    }
  }
};

}  // namespace detail

ThreadRuntime::ThreadRuntime(Parts parts)
    : cwd_(std::move(parts.cwd)),
      store_(std::move(parts.store)),
      commands_(std::move(parts.commands)),
      state_(std::move(parts.state)),
      changes_(std::move(parts.changes)),
      turns_(std::move(parts.turns)) {}

ThreadRuntime::~ThreadRuntime() = default;

ThreadRuntimeHandle ThreadRuntime::create(const boost::asio::any_io_executor& ex,
                                          ThreadRecord thread, std::filesystem::path cwd,
                                          ThreadStore store, std::optional<ChangeSender> changes,
                                          HostFactory hosts) {
  return create(ex, std::move(thread), std::move(cwd), std::move(store), std::move(changes),
                std::move(hosts), RuntimeOptions{});
}

ThreadRuntimeHandle ThreadRuntime::create(const boost::asio::any_io_executor& ex,
                                          ThreadRecord thread, std::filesystem::path cwd,
                                          ThreadStore store, std::optional<ChangeSender> changes,
                                          HostFactory hosts, RuntimeOptions options) {
  auto session = latest_observed_session(thread);
  auto [commands, requests] = rt::owner_channel<detail::Command>(
      rt::OwnerTexts{.outlive = std::string(kStopped), .reply = std::string(kStopped)});
  auto now = std::chrono::steady_clock::now();
  // Filled with a complete first state, so status() has an answer even before the owner task has
  // run.
  auto [state_tx, state_rx] = rt::watch_channel(
      ThreadRuntimeState{.thread = thread, .session_id = session, .last_activity = now});
  auto turns = ActiveTurnSlot::create();
  detail::Owner owner{.thread = std::move(thread),
                      .cwd = cwd,
                      .store = store,
                      .hosts = std::move(hosts),
                      .status = std::move(state_tx),
                      .changes = changes,
                      .turns = turns,
                      .graces = options.graces,
                      .session_id = std::move(session),
                      .last_activity = now};
  // The owner gets the receiving end but no handle to the runtime; with one, the two would keep
  // each other alive and the queue would never close.
  rt::spawn(ex, detail::Owner::run(std::move(owner), std::move(requests)));
  // Owned by a shared handle from the start, because the methods below call shared_from_this().
  return ThreadRuntimeHandle(new ThreadRuntime(Parts{.cwd = std::move(cwd),
                                                     .store = std::move(store),
                                                     .commands = std::move(commands),
                                                     .state = std::move(state_rx),
                                                     .changes = std::move(changes),
                                                     .turns = std::move(turns)}));
}

bool ThreadRuntime::post(detail::Command command) const {
  return commands_.post(std::move(command));
}

ThreadRuntimeStatus ThreadRuntime::status() const {
  // A copy of one published state, so its fields belong together and can be moved out.
  auto state = state_.borrow();
  ThreadRuntimeStatus status{.thread_id = state.thread.thread_id,
                             .workspace_id = state.thread.workspace_id,
                             .agent_id = state.thread.host_binding.agent_id,
                             .profile_id = state.thread.host_binding.profile_id,
                             .cwd = cwd_,
                             .session_id = std::move(state.session_id),
                             .last_error = std::move(state.last_error),
                             .busy = state.busy};
  for (auto& [id, agent] : state.thread.agents) status.agents.push_back(std::move(agent));
  for (auto& [id, turn] : state.thread.turns) status.turns.push_back(std::move(turn));
  // The host may have stopped since the state was published, so it is asked again before its
  // response is reported.
  if (state.host && state.host->live()) status.live_host = state.host->initialize_response();
  return status;
}

ThreadRecord ThreadRuntime::thread_snapshot() const {
  return state_.borrow().thread;
}

RuntimeActivity ThreadRuntime::activity_summary() const {
  auto state = state_.borrow();
  return {.last_activity = state.last_activity,
          .prompt_count = state.prompt_count,
          .any_host_live = state.host && state.host->live(),
          .busy = state.busy,
          .has_subagent_hosts = has_running_subagents(state.thread)};
}

bool has_running_subagents(const ThreadRecord& thread) {
  return std::ranges::any_of(thread.agents, [](const auto& entry) {
    return entry.second.status == ThreadAgentStatus::Running;
  });
}

boost::asio::awaitable<bool> ThreadRuntime::wait_idle() const {
  // A receiver of its own: the handle's is shared by every caller.
  rt::WatchReceiver<ThreadRuntimeState> state = state_;
  for (;;) {
    // Marks the value as seen while reading it, so changed() wakes for a later one and none is
    // missed in between. Once the owner is gone changed() fails, hence the false.
    if (!state.borrow_and_update().busy) co_return true;
    if (!co_await state.changed()) co_return false;
  }
}

void ThreadRuntime::touch() {
  (void)post(detail::Command{detail::Command::Touch{}});
}

void ThreadRuntime::cancel_turn() {
  // Queued at once; nobody waits for the answer.
  (void)commands_.call<detail::Command::Cancel>();
}

void ThreadRuntime::publish() const {
  if (changes_) (void)changes_->send(std::monostate{});
}

boost::asio::awaitable<PromptOutcome> ThreadRuntime::send_prompt(
    RouteKey route, std::optional<std::string> text, Json content,
    std::shared_ptr<agents::runtime::AgentHostHandler> handler,
    std::optional<rt::CancelReceiver> cancel) {
  // Queued ahead of the prompt, so an idle release that relies on an earlier count no longer
  // matches.
  touch();
  // Captures by reference and moves the arguments out, so it may run only once and while this
  // coroutine's frame lives. The handle from shared_from_this() keeps the runtime alive while the
  // request is queued or held back.
  auto prompt = [&](rt::OneshotSender<PromptOutcome> reply) {
    return detail::Command::Prompt{
        std::make_unique<detail::PromptRequest>(detail::PromptRequest{.route = std::move(route),
                                                                      .text = std::move(text),
                                                                      .content = std::move(content),
                                                                      .handler = std::move(handler),
                                                                      .runtime = shared_from_this(),
                                                                      .cancel = std::move(cancel),
                                                                      .reply = std::move(reply)})};
  };
  auto answer = owner_answer(commands_.call_with<PromptOutcome>(prompt));
  co_return co_await std::move(answer);
}

boost::asio::awaitable<std::expected<EnsureHostReply, AcpError>> ThreadRuntime::ensure_host(
    RouteKey route, std::shared_ptr<agents::runtime::AgentHostHandler> handler,
    std::optional<rt::CancelReceiver> cancel, bool suppress_replay) {
  using Reply = std::expected<EnsureHostReply, AcpError>;
  touch();
  auto ensure = [&](rt::OneshotSender<Reply> reply) {
    return detail::Command::EnsureHost{std::make_unique<detail::EnsureHostRequest>(
        detail::EnsureHostRequest{.route = std::move(route),
                                  .runtime = shared_from_this(),
                                  .handler = std::move(handler),
                                  .cancel = std::move(cancel),
                                  .suppress_replay = suppress_replay,
                                  .reply = std::move(reply)})};
  };
  auto answer = owner_answer(commands_.call_with<Reply>(ensure));
  co_return co_await std::move(answer);
}

boost::asio::awaitable<std::expected<void, AcpError>> ThreadRuntime::cancel() {
  touch();
  // The answer says that the turn was signalled, not that the prompt has ended; wait_idle() waits
  // for that.
  auto answer = owner_answer(commands_.call<detail::Command::Cancel>());
  co_return co_await std::move(answer);
}

boost::asio::awaitable<std::expected<void, AcpError>> ThreadRuntime::close_thread(
    std::optional<std::string> reason) {
  touch();
  auto answer =
      owner_answer(commands_.call<detail::Command::Close>(std::move(reason), shared_from_this()));
  co_return co_await std::move(answer);
}

boost::asio::awaitable<std::expected<void, AcpError>> ThreadRuntime::switch_profile(
    std::string agent_id, std::optional<std::string> profile_id) {
  return change_host(std::move(agent_id), std::move(profile_id), true);
}

boost::asio::awaitable<std::expected<void, AcpError>> ThreadRuntime::switch_agent(
    std::string agent_id, std::optional<std::string> profile_id) {
  return change_host(std::move(agent_id), std::move(profile_id), false);
}

boost::asio::awaitable<std::expected<void, AcpError>> ThreadRuntime::change_host(
    std::string agent_id, std::optional<std::string> profile_id, bool keep_session) {
  touch();
  // A running prompt holds this command back, so the answer comes only after that prompt has
  // ended.
  auto answer = owner_answer(commands_.call<detail::Command::ChangeHost>(
      std::move(agent_id), std::move(profile_id), shared_from_this(), keep_session));
  co_return co_await std::move(answer);
}

boost::asio::awaitable<void> ThreadRuntime::stop() {
  touch();
  // No reply means that the owner is already gone, so the result is dropped.
  auto stopping = commands_.call<detail::Command::Stop>(shared_from_this());
  (void)co_await std::move(stopping);
}

boost::asio::awaitable<bool> ThreadRuntime::release_idle_host(std::uint64_t prompt_count) {
  // Sends no touch, since that would move the very counter it compares. A release held back behind
  // a prompt is refused too, because the end of the prompt moves the counter.
  auto releasing =
      commands_.call<detail::Command::ReleaseIdleHost>(prompt_count, shared_from_this());
  auto idle = co_await std::move(releasing);
  co_return idle.value_or(false);
}

boost::asio::awaitable<std::expected<void, AcpError>> ThreadRuntime::emit_thread_event(
    ThreadEvent event) {
  // Waits until the owner has applied the event, so a snapshot taken afterwards includes it.
  // Nothing is appended to the store here.
  auto applying =
      commands_.call<detail::Command::ApplyEvent>(std::make_unique<ThreadEvent>(std::move(event)));
  auto applied = co_await std::move(applying);
  if (!applied) co_return std::unexpected(AcpError::internal(std::move(applied.error())));
  co_return std::expected<void, AcpError>{};
}

boost::asio::awaitable<std::expected<std::optional<ThreadAgent>, AcpError>>
ThreadRuntime::record_thread_event(ThreadAgentId agent_id, ThreadAgentStatus status,
                                   std::optional<std::string> session_id,
                                   std::optional<std::string> last_error,
                                   std::optional<Json> report) {
  return record_checked(std::move(agent_id), nullptr, status, std::move(session_id),
                        std::move(last_error), std::move(report));
}

boost::asio::awaitable<std::expected<std::optional<ThreadAgent>, AcpError>>
ThreadRuntime::record_thread_event_if(ThreadAgentId agent_id, AgentCheck check,
                                      ThreadAgentStatus status,
                                      std::optional<std::string> last_error) {
  return record_checked(std::move(agent_id), std::move(check), status, std::nullopt,
                        std::move(last_error), std::nullopt);
}

boost::asio::awaitable<std::expected<std::optional<ThreadAgent>, AcpError>>
ThreadRuntime::record_checked(ThreadAgentId agent_id, AgentCheck check, ThreadAgentStatus status,
                              std::optional<std::string> session_id,
                              std::optional<std::string> last_error, std::optional<Json> report) {
  using Result = std::expected<std::optional<ThreadAgent>, AcpError>;
  // Held across the check, the append and the application, so the log and the live record see
  // this runtime's recordings in the same order and a check sees every earlier recording.
  auto guard = co_await recording_.lock();
  auto snapshot = thread_snapshot();
  auto found = snapshot.agents.find(agent_id);
  if (check) {
    // The check runs before the general test for a missing agent and gets null for one, so it can
    // refuse with its own error.
    const ThreadAgent* agent = found == snapshot.agents.end() ? nullptr : &found->second;
    if (auto passed = check(snapshot, agent); !passed)
      co_return Result(std::unexpected(std::move(passed.error())));
  }
  if (found == snapshot.agents.end())
    co_return std::unexpected(AcpError::internal("thread " + snapshot.thread_id.as_str() +
                                                 " has no agent " + agent_id.as_str()));
  auto event = ThreadEvent::thread_agent_status_changed(snapshot.thread_id, agent_id, status,
                                                        std::move(session_id),
                                                        std::move(last_error), std::move(report));
  // Appended on the caller's task, not the owner's. If the owner is gone when the event is sent to
  // it, the caller gets an error although the store has the event.
  auto appended = co_await append_thread_event(store_, event);
  if (!appended) co_return Result(std::unexpected(std::move(appended.error())));
  auto emitting = emit_thread_event(event);
  auto emitted = co_await std::move(emitting);
  if (!emitted) co_return Result(std::unexpected(std::move(emitted.error())));
  // The event is applied by now, so listeners can be told and the record read without holding up
  // the next recording.
  guard.unlock();
  publish();
  // Read again after the unlock, so the returned agent may already show a later recording.
  auto after = thread_snapshot();
  auto it = after.agents.find(agent_id);
  if (it == after.agents.end()) co_return Result(std::nullopt);
  co_return Result(it->second);
}

}  // namespace qb::workspace::threads::runtime
