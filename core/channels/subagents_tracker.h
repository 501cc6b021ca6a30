#pragma once
// The subagent report tracker: watches the text a subagent streams, lets through only what the
// channels may see, and keeps the protocol outcome of the subagent's last message until the
// subagent's task reads its report. A handle on a task of its own (the tracker owner) that holds
// the stream's scanner; shared by the subagent's client handler and its task.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/channels/scan_owners.h"
#include "core/json/json.h"
#include "core/workspace/threads/runtime/subagents_turn.h"
#include "core/workspace/threads/thread_agent.h"

namespace qb::channels::subagents {

inline constexpr std::string_view kOwnerGoneText = "subagent report owner must outlive its tracker";
inline constexpr std::string_view kOwnerReplyText = "subagent report owner must reply";

struct TrackerFinish {
  bool keep = false;  // keep the message's outcome as the last result
  rt::OneshotSender<StreamEnd> reply;
};
struct TrackerReset {
  rt::OneshotSender<std::monostate> reply;
};
struct LastResult {
  rt::OneshotSender<std::optional<agent_protocol::AgentProtocolOutcome>> reply;
};
using TrackerRequest = std::variant<scan::Feed, TrackerFinish, TrackerReset, LastResult>;

// The tracker owner: serves the requests until the last tracker is gone.
boost::asio::awaitable<void> run_tracker_owner(rt::Receiver<TrackerRequest> requests);

// What an accepted report says.
struct SubagentReportResult {
  workspace::threads::ThreadAgentStatus status = workspace::threads::ThreadAgentStatus::Completed;
  std::optional<std::string> error;  // the trimmed summary of an "error" report
  json::Json report;                 // the whole object, every key kept
};

class SubagentReportTracker final
    : public workspace::threads::runtime::subagents::SubagentReportTracker {
 public:
  SubagentReportTracker(workspace::threads::ThreadAgent agent,
                        rt::OwnerHandle<TrackerRequest> owner)
      : agent_(std::move(agent)), owner_(std::move(owner)) {}

  // The subagent's record as it was when the tracker was made.
  const workspace::threads::ThreadAgent& agent() const { return agent_; }

  // The visible text of the next chunk of the subagent's message stream.
  boost::asio::awaitable<std::expected<std::string, std::string>> feed(std::string session_id,
                                                                       std::string chunk) const;
  // Ends the current message; `keep` stores its outcome as the last result, otherwise the last
  // result is cleared.
  boost::asio::awaitable<std::expected<StreamEnd, std::string>> finish(bool keep) const;
  // Forgets the scanner's state, the session id and the last result. A dropped reply is taken as
  // done; only a gone owner fails.
  boost::asio::awaitable<std::expected<void, std::string>> reset() const;
  // The outcome kept by the last finish, or none.
  boost::asio::awaitable<
      std::expected<std::optional<agent_protocol::AgentProtocolOutcome>, std::string>>
  last_result() const;

  // The subagent task's view: reset before each attempt, the report after it.
  boost::asio::awaitable<void> begin_attempt() override;
  boost::asio::awaitable<workspace::threads::runtime::subagents::ReportResult> take_report()
      override;

 private:
  workspace::threads::ThreadAgent agent_;
  rt::OwnerHandle<TrackerRequest> owner_;
};

// Makes a tracker for `agent` and starts its owner on `ex`, which ends when the last reference to
// the tracker is gone.
std::shared_ptr<SubagentReportTracker> new_tracker(const boost::asio::any_io_executor& ex,
                                                   workspace::threads::ThreadAgent agent);

// Reads the report the subagent's last message carried: the first failure as a text.
std::expected<SubagentReportResult, std::string> check_report(
    const std::optional<agent_protocol::AgentProtocolOutcome>& outcome, std::string_view turn_id,
    std::string_view agent_id);

// Asks the tracker for the last result and checks it as a report.
boost::asio::awaitable<std::expected<SubagentReportResult, std::string>> read_subagent_report(
    const SubagentReportTracker& tracker);

}  // namespace qb::channels::subagents
