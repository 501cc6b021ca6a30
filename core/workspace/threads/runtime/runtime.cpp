#include "core/workspace/threads/runtime/runtime.h"

#include <deque>

#include "core/logging/log.h"
#include "core/rt/task.h"
#include "core/text/unicode.h"

namespace qb::workspace::threads::runtime {

namespace {

constexpr std::size_t kFirstPromptChars = 240;

constexpr const char* kTarget = "common::workspace::threads::runtime::owner";

AcpError stopped_error() {
  return AcpError::internal("thread runtime stopped");
}

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};

// The last session observed for the thread's own host binding (agent and profile together).
std::optional<std::string> latest_observed_session(const ThreadRecord& thread) {
  auto it = thread.agent_sessions.find(thread.host_binding);
  if (it == thread.agent_sessions.end() || it->second.empty()) return std::nullopt;
  return it->second.back().session_id;
}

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
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    if (count == n) return std::string(text.substr(0, i));
    ++count;
  }
  return std::string(text);
}

// The first text block that is not blank, trimmed and cut to its first 240 characters.
std::optional<std::string> first_prompt_text(const Json& content) {
  if (!content.is_array()) return std::nullopt;
  for (const auto& block : content) {
    if (!block.is_object() || block.value("type", "") != "text") continue;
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
  if (thread.host_binding.agent_id == "gemini") return {K::ResumeGemini, std::move(*id)};
  if (!suppress_replay && (channel_kind == "web" || channel_kind == "tui"))
    return {K::ResumeWithReplay, std::move(*id)};
  return {K::Resume, std::move(*id)};
}

agent::runtime::SessionRestore to_session_restore(const SessionResumePlan& plan) {
  using R = agent::runtime::SessionRestore;
  switch (plan.kind) {
    case SessionResumePlan::Kind::New:
      return R::none();
    case SessionResumePlan::Kind::ResumeWithReplay:
      return R::load(plan.session_id);
    case SessionResumePlan::Kind::Resume:
      return R::resume(plan.session_id);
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
                         appended.error().display() + ": " + appended.error().cause()));
}

namespace detail {

// The owner task's own record; only the owner task touches it.
struct Owner {
  ThreadRecord thread;
  std::filesystem::path cwd;
  ThreadStore store;
  HostFactory hosts;
  rt::WatchSender<ThreadRuntimeState> status;
  std::optional<ChangeSender> changes;

  std::optional<std::string> session_id;
  std::optional<std::string> last_error;
  std::chrono::steady_clock::time_point last_activity;
  std::uint64_t activity_counter = 0;
  std::shared_ptr<ThreadHost> host;
  std::deque<Command> pending;
  bool busy = false;

  void refresh() {
    status.send(ThreadRuntimeState{thread, last_error, session_id, last_activity, host,
                                   activity_counter, busy});
  }
  void publish_change() const {
    if (changes) (void)changes->send(std::monostate{});
  }
  void touch() {
    ++activity_counter;
    last_activity = std::chrono::steady_clock::now();
  }

  static bool held_back(const Command& c) {
    return std::holds_alternative<Command::Prompt>(c.kind) ||
           std::holds_alternative<Command::ReleaseIdleHost>(c.kind);
  }

  boost::asio::awaitable<std::expected<void, AcpError>> record_event(ThreadEvent event) {
    auto appended = co_await append_thread_event(store, event);
    if (!appended) co_return std::unexpected(std::move(appended.error()));
    apply_live(thread, event);
    refresh();
    publish_change();
    co_return std::expected<void, AcpError>{};
  }

  boost::asio::awaitable<std::expected<void, AcpError>> remember_session(std::string id) {
    if (session_id == id) co_return std::expected<void, AcpError>{};
    if (!session_observed_for_agent(thread, thread.host_binding.agent_id, id)) {
      auto event = ThreadEvent::agent_session_observed(
          thread.thread_id, thread.host_binding.agent_id, thread.host_binding.profile_id, id);
      auto recorded = co_await record_event(std::move(event));
      if (!recorded) co_return recorded;
    }
    session_id = std::move(id);
    refresh();
    co_return std::expected<void, AcpError>{};
  }

  // Cancels the running prompt and ends the host.
  boost::asio::awaitable<void> shutdown_hosts() {
    auto stopping = std::move(host);
    host.reset();
    if (stopping) {
      if (busy && session_id) stopping->cancel(*session_id);
      co_await stopping->shutdown();
    }
    refresh();
    publish_change();
  }

  // A live host with a session, started when there is none or it has died.
  boost::asio::awaitable<std::expected<std::shared_ptr<ThreadHost>, AcpError>> ensure_host(
      const PromptRequest& request) {
    if (host && host->live() && session_id) co_return host;
    if (thread.status == ThreadStatus::Closed)
      co_return std::unexpected(AcpError::internal("workspace thread is closed"));
    if (host) {
      auto dead = std::move(host);
      host.reset();
      co_await dead->shutdown();
    }
    auto plan = plan_session_resume(request.route.channel_kind, session_id, thread, true);
    auto started_host = hosts();
    HostStart start{thread.host_binding, cwd, to_session_restore(plan), request.handler};
    auto started = co_await started_host->start(std::move(start));
    if (!started) co_return std::unexpected(std::move(started.error()));
    host = started_host;
    refresh();
    publish_change();
    auto remembered = co_await remember_session(std::move(*started));
    if (!remembered) co_return std::unexpected(std::move(remembered.error()));
    co_return host;
  }

  // Tells the requester's handler how the prompt ended; a failing hook is only logged.
  static boost::asio::awaitable<void> notify_handler(
      const std::shared_ptr<agent::runtime::AgentHostHandler>& handler,
      const WorkspaceThreadId& thread_id, const PromptOutcome& outcome) {
    if (!handler) co_return;
    bool completed = outcome && outcome->value("stopReason", "") != "cancelled";
    auto hooked = co_await handler->prompt_finished(!completed);
    if (!hooked)
      log::write(log::Level::Warn, kTarget, "host prompt_finished hook failed",
                 {{"thread_id", thread_id.as_str()}, {"error", hooked.error()}});
  }

  // Ends a prompt that never reached its prompt task.
  boost::asio::awaitable<void> end_early(PromptRequest& request, PromptOutcome outcome) {
    co_await notify_handler(request.handler, thread.thread_id, outcome);
    finish_prompt(std::move(request.reply), std::move(outcome));
  }

  void finish_prompt(rt::OneshotSender<PromptOutcome> reply, PromptOutcome outcome) {
    busy = false;
    touch();
    last_error = outcome ? std::nullopt : std::optional<std::string>(outcome.error().message);
    refresh();
    (void)std::move(reply).send(std::move(outcome));
  }

  static boost::asio::awaitable<void> prompt_task(
      ThreadRuntimeHandle runtime, std::shared_ptr<ThreadHost> host, std::string session_id,
      Json content, std::shared_ptr<agent::runtime::AgentHostHandler> handler,
      WorkspaceThreadId thread_id, rt::OneshotSender<PromptOutcome> reply) {
    auto outcome = co_await host->prompt(std::move(session_id), std::move(content));
    co_await notify_handler(handler, thread_id, outcome);
    Command finished{Command::PromptFinished{std::move(reply),
                                             std::make_unique<PromptOutcome>(std::move(outcome))}};
    (void)runtime->post(std::move(finished));
  }

  boost::asio::awaitable<void> serve_prompt(std::unique_ptr<PromptRequest> request) {
    busy = true;
    last_error.reset();
    refresh();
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
    auto ready = co_await ensure_host(*request);
    if (!ready) {
      PromptOutcome failed = std::unexpected(std::move(ready.error()));
      co_await end_early(*request, std::move(failed));
      co_return;
    }
    auto ex = co_await boost::asio::this_coro::executor;
    auto task = prompt_task(request->runtime, *ready, *session_id, std::move(request->content),
                            request->handler, thread.thread_id, std::move(request->reply));
    rt::spawn(ex, std::move(task));
  }

  boost::asio::awaitable<void> serve(Command command) {
    auto& kind = command.kind;
    if (auto* prompt = std::get_if<Command::Prompt>(&kind)) {
      co_await serve_prompt(std::move(prompt->request));
    } else if (auto* cancel = std::get_if<Command::Cancel>(&kind)) {
      if (busy && host && session_id) host->cancel(*session_id);
      Command::Done done =
          busy ? Command::Done{}
               : std::unexpected(AcpError{acp::kMethodNotFound, "Method not found", std::nullopt});
      (void)std::move(cancel->reply).send(std::move(done));
    } else if (auto* close = std::get_if<Command::Close>(&kind)) {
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
      co_await shutdown_hosts();
      (void)std::move(stop->reply).send(std::monostate{});
    } else if (auto* release = std::get_if<Command::ReleaseIdleHost>(&kind)) {
      bool idle = host && host->live() && activity_counter == release->expected_count;
      if (idle) co_await shutdown_hosts();
      (void)std::move(release->reply).send(idle);
    } else if (auto* finished = std::get_if<Command::PromptFinished>(&kind)) {
      finish_prompt(std::move(finished->reply), std::move(*finished->outcome));
    } else if (auto* apply = std::get_if<Command::ApplyEvent>(&kind)) {
      apply_live(thread, *apply->event);
      refresh();
      publish_change();
      (void)std::move(apply->reply).send(std::monostate{});
    } else {
      touch();
      refresh();
    }
  }

  static boost::asio::awaitable<void> run(Owner owner, rt::Receiver<Command> commands) {
    for (;;) {
      std::optional<Command> next;
      if (!owner.busy && !owner.pending.empty()) {
        next = std::move(owner.pending.front());
        owner.pending.pop_front();
      } else {
        next = co_await commands.recv();
        if (!next) break;
        if (owner.busy && held_back(*next)) {
          owner.pending.push_back(std::move(*next));
          continue;
        }
      }
      co_await owner.serve(std::move(*next));
    }
  }
};

}  // namespace detail

ThreadRuntime::ThreadRuntime(std::filesystem::path cwd, ThreadStore store,
                             rt::UnboundedSender<detail::Command> commands,
                             rt::WatchReceiver<ThreadRuntimeState> state,
                             std::optional<ChangeSender> changes)
    : cwd_(std::move(cwd)),
      store_(std::move(store)),
      commands_(std::move(commands)),
      state_(std::move(state)),
      changes_(std::move(changes)) {}

ThreadRuntime::~ThreadRuntime() = default;

ThreadRuntimeHandle ThreadRuntime::create(const boost::asio::any_io_executor& ex,
                                          ThreadRecord thread, std::filesystem::path cwd,
                                          ThreadStore store, std::optional<ChangeSender> changes,
                                          HostFactory hosts) {
  auto session = latest_observed_session(thread);
  auto [tx, rx] = rt::unbounded_channel<detail::Command>();
  auto now = std::chrono::steady_clock::now();
  auto [state_tx, state_rx] =
      rt::watch_channel(ThreadRuntimeState{thread, std::nullopt, session, now, nullptr, 0, false});
  detail::Owner owner{std::move(thread),
                      cwd,
                      store,
                      std::move(hosts),
                      std::move(state_tx),
                      changes,
                      session,
                      std::nullopt,
                      now,
                      0,
                      nullptr,
                      {},
                      false};
  rt::spawn(ex, detail::Owner::run(std::move(owner), std::move(rx)));
  return ThreadRuntimeHandle(new ThreadRuntime(std::move(cwd), std::move(store), std::move(tx),
                                               std::move(state_rx), std::move(changes)));
}

bool ThreadRuntime::post(detail::Command command) const {
  return commands_.send(std::move(command)).has_value();
}

ThreadRuntimeStatus ThreadRuntime::status() const {
  auto state = state_.borrow();
  ThreadRuntimeStatus status{state.thread.thread_id,
                             state.thread.workspace_id,
                             state.thread.host_binding.agent_id,
                             state.thread.host_binding.profile_id,
                             cwd_,
                             {},
                             {},
                             std::move(state.session_id),
                             std::move(state.last_error),
                             std::nullopt,
                             state.busy};
  for (auto& [id, agent] : state.thread.agents) status.agents.push_back(std::move(agent));
  for (auto& [id, turn] : state.thread.turns) status.turns.push_back(std::move(turn));
  if (state.host && state.host->live()) status.live_host = state.host->initialize_response();
  return status;
}

ThreadRecord ThreadRuntime::thread_snapshot() const {
  return state_.borrow().thread;
}

RuntimeActivity ThreadRuntime::activity_summary() const {
  auto state = state_.borrow();
  return {state.last_activity, state.prompt_count, state.host && state.host->live(), state.busy};
}

void ThreadRuntime::touch() {
  (void)post(detail::Command{detail::Command::Touch{}});
}

void ThreadRuntime::cancel_turn() {
  auto [tx, rx] = rt::oneshot<detail::Command::Done>();
  (void)post(detail::Command{detail::Command::Cancel{std::move(tx)}});
}

void ThreadRuntime::publish() const {
  if (changes_) (void)changes_->send(std::monostate{});
}

boost::asio::awaitable<PromptOutcome> ThreadRuntime::send_prompt(
    RouteKey route, std::optional<std::string> text, Json content,
    std::shared_ptr<agent::runtime::AgentHostHandler> handler) {
  touch();
  auto [tx, rx] = rt::oneshot<PromptOutcome>();
  auto request = std::make_unique<detail::PromptRequest>(
      detail::PromptRequest{std::move(route), std::move(text), std::move(content),
                            std::move(handler), shared_from_this(), std::move(tx)});
  if (!post(detail::Command{detail::Command::Prompt{std::move(request)}}))
    co_return std::unexpected(stopped_error());
  auto reply = co_await rx.recv();
  if (!reply) co_return std::unexpected(stopped_error());
  co_return std::move(*reply);
}

boost::asio::awaitable<std::expected<void, AcpError>> ThreadRuntime::cancel() {
  touch();
  auto [tx, rx] = rt::oneshot<detail::Command::Done>();
  if (!post(detail::Command{detail::Command::Cancel{std::move(tx)}}))
    co_return std::unexpected(stopped_error());
  auto reply = co_await rx.recv();
  if (!reply) co_return std::unexpected(stopped_error());
  co_return std::move(*reply);
}

boost::asio::awaitable<std::expected<void, AcpError>> ThreadRuntime::close_thread(
    std::optional<std::string> reason) {
  touch();
  auto [tx, rx] = rt::oneshot<detail::Command::Done>();
  if (!post(detail::Command{
          detail::Command::Close{std::move(reason), shared_from_this(), std::move(tx)}}))
    co_return std::unexpected(stopped_error());
  auto reply = co_await rx.recv();
  if (!reply) co_return std::unexpected(stopped_error());
  co_return std::move(*reply);
}

boost::asio::awaitable<void> ThreadRuntime::stop() {
  cancel_turn();
  auto [tx, rx] = rt::oneshot<std::monostate>();
  if (!post(detail::Command{detail::Command::Stop{shared_from_this(), std::move(tx)}})) co_return;
  (void)co_await rx.recv();
}

boost::asio::awaitable<bool> ThreadRuntime::release_idle_host(std::uint64_t prompt_count) {
  auto [tx, rx] = rt::oneshot<bool>();
  if (!post(detail::Command{
          detail::Command::ReleaseIdleHost{prompt_count, shared_from_this(), std::move(tx)}}))
    co_return false;
  auto reply = co_await rx.recv();
  co_return reply&&* reply;
}

boost::asio::awaitable<std::expected<void, AcpError>> ThreadRuntime::emit_thread_event(
    const ThreadEvent& event) {
  auto [tx, rx] = rt::oneshot<std::monostate>();
  if (!post(detail::Command{
          detail::Command::ApplyEvent{std::make_unique<ThreadEvent>(event), std::move(tx)}}))
    co_return std::unexpected(stopped_error());
  auto reply = co_await rx.recv();
  if (!reply) co_return std::unexpected(stopped_error());
  co_return std::expected<void, AcpError>{};
}

boost::asio::awaitable<std::expected<std::optional<ThreadAgent>, AcpError>>
ThreadRuntime::record_thread_event(const ThreadAgentId& agent_id, ThreadAgentStatus status,
                                   std::optional<std::string> session_id,
                                   std::optional<std::string> last_error,
                                   std::optional<Json> report) {
  using Result = std::expected<std::optional<ThreadAgent>, AcpError>;
  // Held across the append and the application, so the log and the live record see this
  // runtime's recordings in the same order.
  auto guard = co_await recording_.lock();
  auto snapshot = thread_snapshot();
  if (!snapshot.agents.contains(agent_id))
    co_return std::unexpected(AcpError::internal("thread " + snapshot.thread_id.as_str() +
                                                 " has no agent " + agent_id.as_str()));
  auto event = ThreadEvent::thread_agent_status_changed(snapshot.thread_id, agent_id, status,
                                                        std::move(session_id),
                                                        std::move(last_error), std::move(report));
  auto appended = co_await append_thread_event(store_, event);
  if (!appended) co_return Result(std::unexpected(std::move(appended.error())));
  auto emitted = co_await emit_thread_event(event);
  if (!emitted) co_return Result(std::unexpected(std::move(emitted.error())));
  guard.unlock();
  publish();
  auto after = thread_snapshot();
  auto it = after.agents.find(agent_id);
  if (it == after.agents.end()) co_return Result(std::nullopt);
  co_return Result(it->second);
}

}  // namespace qb::workspace::threads::runtime
