/*
 * Runs a host prompt as a separate task and ends it in bounded steps once its turn is cancelled.
 * run_cancellable_prompt starts the task and races its outcome against the watch; if the watch
 * wins, cancel_prompt goes from a cancel request to a host shutdown to dropping the task.
 * PendingPrompt lets each step wait anew for the same outcome, because giving up a wait leaves the
 * task running.
 */
#include "core/workspace/threads/runtime/prompt_cancel.h"

#include <boost/asio/this_coro.hpp>

#include <fmt/format.h>

#include "core/log/log.h"
#include "core/rt/race.h"

namespace qb::workspace::threads::runtime {

namespace {

constexpr const char* kTarget = "common::workspace::threads::runtime";

// A coroutine with by-value parameters, so its frame owns the host and the arguments for as long
// as the task runs.
boost::asio::awaitable<PromptOutcome> run_prompt(std::shared_ptr<ThreadHost> host,
                                                 std::string session_id, Json content) {
  co_return co_await host->prompt(std::move(session_id), std::move(content));
}

std::string seconds_text(rt::Duration d) {
  return fmt::format("{}", std::chrono::duration<double>(d).count());
}

// Waits for `pending` at most `grace`; none when it is still pending then.
boost::asio::awaitable<std::optional<PromptOutcome>> wait_within(PendingPrompt& pending,
                                                                 rt::Duration grace) {
  // The timeout gives up this wait only, not the prompt's task, so a later call can wait for it
  // again.
  auto waiting = rt::with_timeout(grace, pending.outcome());
  auto within = co_await std::move(waiting);
  if (within) co_return std::move(*within);
  // It may have ended just as the time ran out.
  if (pending.ended()) co_return co_await pending.outcome();
  co_return std::nullopt;
}

}  // namespace

PendingPrompt::PendingPrompt(const boost::asio::any_io_executor& ex,
                             std::shared_ptr<ThreadHost> host, std::string session_id, Json content)
    : task_(rt::spawn(ex, run_prompt(std::move(host), std::move(session_id), std::move(content)))) {
}

boost::asio::awaitable<PromptOutcome> PendingPrompt::outcome() {
  // The task is joined once and its result kept; later calls get a copy. A failed join becomes an
  // internal error, so callers handle one kind of failure.
  if (!done_) {
    auto joined = co_await task_.join();
    if (joined)
      done_.emplace(std::move(*joined));
    else
      done_.emplace(std::unexpected(AcpError::internal("ACP prompt " + joined.error().message())));
  }
  co_return *done_;
}

boost::asio::awaitable<std::expected<PromptOutcome, PromptAbandoned>> cancel_prompt(
    ThreadHost& host, const std::string& session_id, PendingPrompt& pending, PromptGraces graces) {
  host.cancel(session_id);
  auto after_cancel = co_await wait_within(pending, graces.cancel);
  if (after_cancel) co_return std::move(*after_cancel);

  log::write(log::Level::Warn, kTarget,
             "ACP prompt did not finish after cancel; forcing agent shutdown",
             {{"grace_seconds", seconds_text(graces.cancel)}});
  co_await host.shutdown();

  // With the default graces a hanging prompt takes 30 s, then the host's own shutdown time, then 2
  // s more.
  auto after_shutdown = co_await wait_within(pending, graces.shutdown);
  if (after_shutdown) co_return std::move(*after_shutdown);

  log::write(log::Level::Warn, kTarget, "ACP prompt remained pending after agent shutdown",
             {{"grace_seconds", seconds_text(graces.shutdown)}});
  pending.abandon();
  co_return std::unexpected(PromptAbandoned{});
}

boost::asio::awaitable<PromptOutcome> run_cancellable_prompt(std::shared_ptr<ThreadHost> host,
                                                             std::string session_id, Json content,
                                                             rt::CancelReceiver& watch,
                                                             PromptGraces graces, bool* cancelled) {
  auto ex = co_await boost::asio::this_coro::executor;
  PendingPrompt pending(ex, host, session_id, std::move(content));
  auto signalled = rt::wait_cancelled(watch);
  auto racing = rt::race_guarded(std::move(signalled), pending.outcome());
  auto raced = co_await std::move(racing);
  // Looking at the prompt's value first lets a finished prompt win; *cancelled then stays
  // untouched.
  if (raced.step_value) co_return std::move(*raced.step_value);
  if (!raced.guard_first) co_return std::unexpected(AcpError::internal("ACP prompt failed"));
  if (cancelled) *cancelled = true;
  auto cancelling = cancel_prompt(*host, session_id, pending, graces);
  auto outcome = co_await std::move(cancelling);
  // An outcome that arrives within a grace is returned as it is, even an error; only an abandoned
  // prompt gets the response built below.
  if (outcome) co_return std::move(*outcome);
  co_return Json{{"stopReason", "cancelled"}};
}

}  // namespace qb::workspace::threads::runtime
