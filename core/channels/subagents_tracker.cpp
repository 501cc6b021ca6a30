/*
 * Serves one subagent's stream scanner from an owner task that takes requests from a channel, so
 * the state needs no lock. The tracker's methods send a request and await its reply: feed passes a
 * chunk, finish ends the message and settles the kept outcome, and the report is read from that
 * outcome alone. An attempt therefore has to run as begin_attempt, the chunks, finish(true),
 * take_report. The checks on the kept block then decide between an accepted and a rejected report.
 */
#include "core/channels/subagents_tracker.h"

#include <fmt/format.h>

#include "core/rt/task.h"
#include "core/text/unicode.h"
#include "core/util/overloaded.h"

namespace qb::channels::subagents {

namespace {

using agent_protocol::AgentProtocolOutcome;
using workspace::threads::ThreadAgentStatus;
namespace turn = workspace::threads::runtime::subagents;

}  // namespace

boost::asio::awaitable<void> run_tracker_owner(rt::Receiver<TrackerRequest> requests) {
  // Both variables live in this coroutine's frame and the handler refers to them. The handler does
  // not suspend, so a request is finished before the next one can touch them.
  scan::StreamState state;
  std::optional<AgentProtocolOutcome> last;
  co_await rt::run_owner(std::move(requests), [&](TrackerRequest request) {
    std::visit(util::Overloaded{
                   [&](scan::Feed& feed) { state.serve(std::move(feed)); },
                   [&](TrackerFinish& finish) {
                     StreamEnd end = state.end();
                     // The outcome is copied before `end` is moved into the reply. With `keep` it
                     // replaces the old one even when this message had no block, so an earlier
                     // report does not survive a later message.
                     if (finish.keep)
                       last = end.result.outcome;
                     else
                       last.reset();
                     (void)std::move(finish.reply).send(std::move(end));
                   },
                   [&](TrackerReset& reset) {
                     state = scan::StreamState{};
                     last.reset();
                     (void)std::move(reset.reply).send(std::monostate{});
                   },
                   [&](LastResult& ask) { (void)std::move(ask.reply).send(last); },
               },
               request);
  });
}

std::shared_ptr<SubagentReportTracker> new_tracker(const boost::asio::any_io_executor& ex,
                                                   workspace::threads::ThreadAgent agent) {
  // The first text is the error of a call that finds no owner, the second that of a call whose
  // reply was dropped.
  auto [handle, requests] = rt::owner_channel<TrackerRequest>(
      rt::OwnerTexts{std::string(kOwnerGoneText), std::string(kOwnerReplyText)});
  // Not joined: the owner ends by itself once the last tracker is gone.
  (void)rt::spawn(ex, run_tracker_owner(std::move(requests)));
  return std::make_shared<SubagentReportTracker>(std::move(agent), std::move(handle));
}

boost::asio::awaitable<std::expected<std::string, std::string>> SubagentReportTracker::feed(
    std::string session_id, std::string chunk) const {
  return owner_.call<scan::Feed>(std::move(session_id), std::move(chunk));
}

boost::asio::awaitable<std::expected<StreamEnd, std::string>> SubagentReportTracker::finish(
    bool keep) const {
  return owner_.call<TrackerFinish>(keep);
}

boost::asio::awaitable<std::expected<void, std::string>> SubagentReportTracker::reset() const {
  // call_typed keeps the kind of the failure, which the plain call reduces to a text; the kind is
  // needed to let a dropped reply pass.
  auto done = co_await owner_.call_typed<TrackerReset>();
  if (!done && done.error().kind() == rt::OwnerError::Kind::Gone)
    co_return std::unexpected(done.error().message());
  co_return std::expected<void, std::string>{};
}

boost::asio::awaitable<std::expected<std::optional<AgentProtocolOutcome>, std::string>>
SubagentReportTracker::last_result() const {
  return owner_.call<LastResult>();
}

boost::asio::awaitable<void> SubagentReportTracker::begin_attempt() {
  // The owner lives as long as this tracker, so the reset cannot fail here.
  (void)co_await reset();
}

// Any failure on the way, from a gone owner to a wrong field, becomes a rejection with its text.
// Taking does not clear the outcome, so without begin_attempt in between a second call would
// return the same report.
boost::asio::awaitable<turn::ReportResult> SubagentReportTracker::take_report() {
  auto read = co_await read_subagent_report(*this);
  if (!read) co_return turn::RejectedReport{std::move(read.error())};
  co_return turn::AcceptedReport{read->status, std::move(read->error), std::move(read->report)};
}

// The first failure wins, and the value of `status` is checked last: a report with status `bogus`
// and a blank summary is rejected for its summary.
std::expected<SubagentReportResult, std::string> check_report(
    const std::optional<AgentProtocolOutcome>& outcome, std::string_view turn_id,
    std::string_view agent_id) {
  // Nothing kept and a message without a block give the same text, so callers cannot tell the two
  // apart.
  if (!outcome || outcome->kind == AgentProtocolOutcome::Kind::NoBlock)
    return std::unexpected(std::string("subagent final response missing qb-agent-protocol report"));
  if (outcome->kind == AgentProtocolOutcome::Kind::Error) return std::unexpected(outcome->text);

  json::Json report;
  try {
    report = json::Json::parse(outcome->text);
  } catch (const json::Json::exception& e) {
    return std::unexpected(std::string("invalid qb-agent-protocol report JSON: ") + e.what());
  }
  if (!report.is_object())
    return std::unexpected(std::string("qb-agent-protocol report must be a JSON object"));

  // The pointer leads into `report` and holds only while that object stays put. A member of
  // another type counts as missing, so `"status":1` gives the missing-field text.
  auto string_member = [&](std::string_view key) -> const std::string* {
    const json::Json* value = json::find_member(report, key);
    return value != nullptr && value->is_string() ? &value->get_ref<const std::string&>() : nullptr;
  };
  auto missing = [](std::string_view key) {
    return std::unexpected(fmt::format("qb-agent-protocol report missing string field `{}`", key));
  };
  // Ties the block to this agent and this turn: a report for `turn-1` is refused when `turn-2` is
  // running, even if it is otherwise complete.
  const std::pair<std::string_view, std::string_view> fixed[] = {
      {"protocol", agent_protocol::kProtocolName},
      {"kind", "report"},
      {"turn_id", turn_id},
      {"from_agent_id", agent_id},
  };
  for (const auto& [key, want] : fixed) {
    const std::string* got = string_member(key);
    if (got == nullptr) return missing(key);
    if (*got != want)
      return std::unexpected(fmt::format(
          "qb-agent-protocol report field `{}` expected `{}`, got `{}`", key, want, *got));
  }
  const std::string* status = string_member("status");
  if (status == nullptr) return missing("status");
  const std::string* summary = string_member("summary");
  // An absent, non-string or blank summary ends as an empty view, so the one check below covers
  // all three.
  const std::string_view trimmed =
      summary != nullptr ? text::trim_unicode_whitespace(*summary) : std::string_view{};
  if (trimmed.empty())
    return std::unexpected(std::string("qb-agent-protocol report missing non-empty `summary`"));

  SubagentReportResult result;
  if (*status == "completed") {
    result.status = ThreadAgentStatus::Completed;
  } else if (*status == "error") {
    result.status = ThreadAgentStatus::Error;
    // The summary `  tests fail ` gives the error `tests fail`, while the report object keeps the
    // text as it was written.
    result.error = std::string(trimmed);
  } else {
    return std::unexpected(fmt::format(
        "qb-agent-protocol report has invalid status `{}`; expected `completed` or `error`",
        *status));
  }
  // Moved last, because `status`, `summary` and `trimmed` all refer to text inside `report`.
  result.report = std::move(report);
  return result;
}

boost::asio::awaitable<std::expected<SubagentReportResult, std::string>> read_subagent_report(
    const SubagentReportTracker& tracker) {
  auto last = co_await tracker.last_result();
  if (!last) co_return std::unexpected(std::move(last.error()));
  // The ids come from the tracker's own copy of the agent, so a report is measured against the
  // turn the tracker was made for.
  co_return check_report(*last, tracker.agent().turn_id, tracker.agent().id.as_str());
}

}  // namespace qb::channels::subagents
