#pragma once
// One prompt of a subagent, run as a task of its own: registered as the active turn of the
// subagent's host (so the thread can cancel it), sent to the subagent's session and raced against
// the turn's signal, asked once more after an error or a refused completion report, and ended by
// exactly one recorded status of the subagent.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "core/agents/runtime/spawn.h"
#include "core/rt/channel.h"
#include "core/workspace/threads/runtime/active_turn.h"
#include "core/workspace/threads/runtime/prompt_cancel.h"
#include "core/workspace/threads/runtime/runtime.h"

namespace qb::workspace::threads::runtime::subagents {

inline constexpr std::chrono::milliseconds kRetryPause{750};
inline constexpr std::string_view kCancelledText = "subagent prompt cancelled";

// A report the subagent's final response carried and that was accepted.
struct AcceptedReport {
  ThreadAgentStatus status = ThreadAgentStatus::Completed;
  std::optional<std::string> last_error;
  std::optional<Json> report;
};
// Why the final response was not accepted as a report.
struct RejectedReport {
  std::string reason;
};
using ReportResult = std::variant<AcceptedReport, RejectedReport>;

// Follows one subagent's responses and judges its completion report.
class SubagentReportTracker {
 public:
  virtual ~SubagentReportTracker() = default;
  // Before every attempt: forget what an earlier attempt said.
  virtual boost::asio::awaitable<void> begin_attempt() = 0;
  // After a prompt that ended normally: the report of the attempt's final response.
  virtual boost::asio::awaitable<ReportResult> take_report() = 0;
};

using StatusSender = rt::UnboundedSender<ThreadAgent>;

// Everything one subagent prompt needs; owned by its task.
struct SubagentTurn {
  ThreadAgent agent;
  std::string session_id;
  std::string prompt;
  RouteKey route;                   // kept in the active turn
  std::optional<std::string> text;  // likewise
  ThreadRuntimeHandle runtime;
  std::shared_ptr<agents::runtime::AgentConnection> connection;
  std::shared_ptr<ActiveTurnSlot> slot;
  std::optional<StatusSender> statuses;
  std::shared_ptr<agents::runtime::AgentHostHandler> handler;
  std::shared_ptr<SubagentReportTracker> reports;  // none: a normal end is "completed"
  // The supervisor that stops the agent when a cancel is not answered; the program's own when
  // unset.
  std::optional<agents::runtime::ProcessSupervisor> supervisor;
  PromptGraces graces;
  std::chrono::milliseconds retry_pause = kRetryPause;
};

// Records one status change of the subagent and pushes the agent as it now stands onto
// `statuses`; a failure is logged ("failed to update subagent status"), never returned.
boost::asio::awaitable<void> update_subagent_status(const ThreadRuntimeHandle& runtime,
                                                    const ThreadAgentId& agent_id,
                                                    const std::optional<StatusSender>& statuses,
                                                    ThreadAgentStatus status,
                                                    std::optional<std::string> last_error,
                                                    std::optional<Json> report);

// One subagent turn, to its single final status record.
boost::asio::awaitable<void> run_subagent_prompt(SubagentTurn turn);

// Starts run_subagent_prompt as a task on `ex` that nobody waits for.
void spawn_subagent_task(const boost::asio::any_io_executor& ex, SubagentTurn turn);

}  // namespace qb::workspace::threads::runtime::subagents
