/*
 * Carries one subagent prompt from its registration to a recorded final status. The task registers
 * a cancellable turn, sends the prompt through a host adapter, tells the handler how it ended and,
 * where reports are expected, takes the report. An error or a rejected report leads to one more
 * round on the same session; other results are recorded at once. Statuses go to the thread's
 * runtime first and to the listener only after that worked. The registration is held across both
 * rounds and released last.
 */
#include "core/workspace/threads/runtime/subagents_turn.h"

#include "core/log/log.h"
#include "core/rt/task.h"
#include "core/rt/time.h"
#include "core/workspace/threads/runtime/events.h"
#include "core/workspace/threads/runtime/subagents_report.h"

namespace qb::workspace::threads::runtime::subagents {

namespace ar = agents::runtime;

namespace {

constexpr std::string_view kLogTarget = "common::workspace::threads::runtime::subagents";

// The subagent's started agent seen as a host, so the subagent's prompt takes the same bounded
// cancel as a thread's own prompt.
class ConnectionHost : public ThreadHost {
 public:
  ConnectionHost(std::shared_ptr<ar::AgentConnection> connection,
                 std::optional<ar::ProcessSupervisor> supervisor)
      : connection_(std::move(connection)), supervisor_(std::move(supervisor)) {}

  // The adapter is built around a connection that is already up and has its session, so starting
  // or opening one through it is answered with an error.
  boost::asio::awaitable<std::expected<HostStartOutcome, AcpError>> start(HostStart) override {
    co_return std::unexpected(AcpError::internal("subagent host is already started"));
  }
  boost::asio::awaitable<std::expected<std::string, AcpError>> new_session(
      std::filesystem::path) override {
    co_return std::unexpected(AcpError::internal("subagent host has its session"));
  }
  boost::asio::awaitable<PromptOutcome> prompt(std::string session_id, Json content) override {
    Json request{{"sessionId", std::move(session_id)}, {"prompt", std::move(content)}};
    auto prompting = connection_->prompt(std::move(request));
    co_return co_await std::move(prompting);
  }
  // The result is dropped because the interface returns nothing.
  void cancel(const std::string& session_id) override { (void)connection_->cancel(session_id); }
  boost::asio::awaitable<void> shutdown() override {
    // The connection is copied, not moved, so live() and initialize_response() still have a valid
    // pointer after a shutdown.
    auto stopping = ar::shutdown_agent(connection_, supervisor_);
    co_await std::move(stopping);
  }
  bool live() const override { return connection_->alive(); }
  Json initialize_response() const override { return connection_->initialize_response(); }

 private:
  std::shared_ptr<ar::AgentConnection> connection_;
  std::optional<ar::ProcessSupervisor> supervisor_;
};

bool is_cancelled_response(const PromptOutcome& outcome) {
  if (!outcome) return false;
  // find_member gives a pointer that may be null, so a response without a stop reason counts as
  // not cancelled.
  const Json* reason = json::find_member(*outcome, "stopReason");
  return reason && *reason == "cancelled";
}

}  // namespace

boost::asio::awaitable<void> update_subagent_status(const ThreadRuntimeHandle& runtime,
                                                    const ThreadAgentId& agent_id,
                                                    const std::optional<StatusSender>& statuses,
                                                    ThreadAgentStatus status,
                                                    std::optional<std::string> last_error,
                                                    std::optional<Json> report) {
  auto recording = events::handle_runtime_event(runtime, agent_id, status, std::move(last_error),
                                                std::move(report));
  auto recorded = co_await std::move(recording);
  // A failed record is logged and not passed on: the caller goes on as if it had worked, and the
  // listener hears nothing.
  if (!recorded) {
    log::write(log::Level::Warn, kLogTarget, "failed to update subagent status",
               {{"agent_id", agent_id.as_str()}, {"error", recorded.error().text}});
    co_return;
  }
  // An empty result means that there is no changed agent to pass on.
  if (*recorded && statuses) (void)statuses->send(std::move(**recorded));
}

boost::asio::awaitable<void> run_subagent_prompt(SubagentTurn turn) {
  auto registration = turn.slot->register_turn(turn.route, turn.text);
  // The one watch serves both attempts, so a cancel is looked for under the same registration in
  // the second round too.
  auto watch = registration.watch();
  const ThreadAgentId agent_id = turn.agent.id;
  auto host = std::make_shared<ConnectionHost>(turn.connection, turn.supervisor);
  // Captures by reference and hands references on to the coroutine it returns, so the result has
  // to be awaited while this frame lives, as each use below does.
  auto record = [&](ThreadAgentStatus status, std::optional<std::string> last_error,
                    std::optional<Json> report) {
    return update_subagent_status(turn.runtime, agent_id, turn.statuses, status,
                                  std::move(last_error), std::move(report));
  };

  // A copy of its own, because a rejected report replaces it for the second round while an error
  // sends the same text again.
  std::string prompt = turn.prompt;
  // Both kinds of retry share this counter: an error in round 1 followed by a rejected report in
  // round 2 ends in an error, with no third round.
  for (int attempt = 1; attempt <= 2; ++attempt) {
    if (turn.reports) {
      // Has to precede the prompt, so that the report taken below belongs to this attempt.
      auto beginning = turn.reports->begin_attempt();
      co_await std::move(beginning);
    }
    // Built anew in each round, since the content is moved into the call.
    Json content = Json::array({Json{{"type", "text"}, {"text", prompt}}});
    bool cancelled = false;
    auto running = run_cancellable_prompt(host, turn.session_id, std::move(content), watch,
                                          turn.graces, &cancelled);
    PromptOutcome outcome = co_await std::move(running);

    // The handler is told false for an error, for a response that says "cancelled" and for a
    // cancel flagged by the prompt runner.
    const bool completed = outcome && !is_cancelled_response(outcome) && !cancelled;
    if (turn.handler) {
      auto finishing = turn.handler->prompt_finished(completed);
      auto finished = co_await std::move(finishing);
      // A failing hook is logged and does not change the status of the subagent.
      if (!finished)
        log::write(log::Level::Warn, kLogTarget, "subagent prompt_finished hook failed",
                   {{"agent_id", agent_id.as_str()}, {"error", finished.error()}});
    }

    // Tested before the error branch: a cancelled prompt may also carry an error, and it must not
    // be sent again.
    if (cancelled) {
      // If the agent still answered, the fixed cancel text is recorded; if the call failed, its
      // own message is.
      std::string text = outcome ? std::string(kCancelledText) : outcome.error().text;
      auto recording = record(ThreadAgentStatus::Error, std::move(text), std::nullopt);
      co_await std::move(recording);
      break;
    }
    if (!outcome) {
      if (attempt >= 2) {
        auto recording = record(ThreadAgentStatus::Error, outcome.error().text, std::nullopt);
        co_await std::move(recording);
        break;
      }
      log::write(log::Level::Info, kLogTarget, "retrying subagent prompt after error",
                 {{"agent_id", agent_id.as_str()}, {"error", outcome.error().text}});
      co_await rt::sleep_for(turn.retry_pause);
      continue;
    }
    // Without a report collector, a response is all it takes to complete the subagent.
    if (!turn.reports) {
      auto recording = record(ThreadAgentStatus::Completed, std::nullopt, std::nullopt);
      co_await std::move(recording);
      break;
    }
    auto taking = turn.reports->take_report();
    ReportResult report = co_await std::move(taking);
    if (auto* accepted = std::get_if<AcceptedReport>(&report)) {
      // The status comes from the report itself, so an accepted report can also record something
      // other than completed.
      auto recording =
          record(accepted->status, std::move(accepted->last_error), std::move(accepted->report));
      co_await std::move(recording);
      break;
    }
    // The result was not an accepted report, so it has to be this alternative; std::get would
    // throw for a third one.
    auto& rejected = std::get<RejectedReport>(report);
    if (attempt >= 2) {
      auto recording = record(ThreadAgentStatus::Error, std::move(rejected.reason), std::nullopt);
      co_await std::move(recording);
      break;
    }
    log::write(log::Level::Info, kLogTarget, "retrying subagent completion report",
               {{"agent_id", agent_id.as_str()}, {"error", rejected.reason}});
    // The second round asks just for the report, with the reason for the refusal, and does not
    // repeat the assignment.
    prompt = report_retry_prompt(turn.agent, rejected.reason);
    co_await rt::sleep_for(turn.retry_pause);
  }
  // Each way out of the loop is a break, so this runs after the final status was recorded or its
  // failure logged.
  registration.release();
}

// The turn is moved into the coroutine's parameter, so the task owns what it uses and the caller's
// objects may go away.
void spawn_subagent_task(const boost::asio::any_io_executor& ex, SubagentTurn turn) {
  // Nobody waits for the task: it ends with its status record.
  (void)rt::spawn(ex, run_subagent_prompt(std::move(turn)));
}

}  // namespace qb::workspace::threads::runtime::subagents
