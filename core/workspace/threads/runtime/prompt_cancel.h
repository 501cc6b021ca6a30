#pragma once
// A prompt that keeps running after its turn was cancelled, and the bounded cancel of it: ask the
// agent to cancel, wait a grace period, shut the agent down, wait a second, shorter one, and
// abandon the prompt if it still hangs.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "core/rt/cancel.h"
#include "core/rt/task.h"
#include "core/rt/time.h"
#include "core/workspace/threads/runtime/host.h"

namespace qb::workspace::threads::runtime {

// How long a cancelled prompt may take: after "session/cancel", then after the forced agent
// shutdown. The program always uses the defaults; tests shorten them.
struct PromptGraces {
  rt::Duration cancel = std::chrono::seconds(30);
  rt::Duration shutdown = std::chrono::seconds(2);
};

// A host prompt running as a task of its own, so that it can be waited for again after a wait
// was given up, and dropped when it is abandoned.
class PendingPrompt {
 public:
  // Starts the prompt on `ex`; the task keeps `host` alive.
  PendingPrompt(const boost::asio::any_io_executor& ex, std::shared_ptr<ThreadHost> host,
                std::string session_id, Json content);
  PendingPrompt(const PendingPrompt&) = delete;
  PendingPrompt& operator=(const PendingPrompt&) = delete;
  // Abandons a prompt that has not ended.
  ~PendingPrompt() { abandon(); }

  // Waits for the prompt's end. Giving the wait up leaves the prompt running; once ended, every
  // call yields the same outcome.
  boost::asio::awaitable<PromptOutcome> outcome();
  // Whether the prompt has ended.
  bool ended() const { return done_.has_value() || task_.is_finished(); }
  // Stops waiting for the agent's answer: the pending request is dropped.
  void abandon() const { task_.abort(); }

 private:
  rt::JoinHandle<PromptOutcome> task_;
  std::optional<PromptOutcome> done_;
};

// The prompt was still pending after the agent had been shut down.
struct PromptAbandoned {};

// Sends "session/cancel" for `session_id` and waits for `pending` up to the cancel grace; then
// shuts `host` down (warning "ACP prompt did not finish after cancel; forcing agent shutdown")
// and waits up to the shutdown grace; then gives up (warning "ACP prompt remained pending after
// agent shutdown"). Yields the prompt's outcome as the agent gave it, or PromptAbandoned.
boost::asio::awaitable<std::expected<PromptOutcome, PromptAbandoned>> cancel_prompt(
    ThreadHost& host, const std::string& session_id, PendingPrompt& pending,
    PromptGraces graces = {});

// Runs one prompt of `host` against `watch`: the agent's outcome, or, once the watch is raised,
// what cancel_prompt yields ({"stopReason": "cancelled"} for an abandoned prompt). Sets
// `*cancelled` when the watch won.
boost::asio::awaitable<PromptOutcome> run_cancellable_prompt(std::shared_ptr<ThreadHost> host,
                                                             std::string session_id, Json content,
                                                             rt::CancelReceiver& watch,
                                                             PromptGraces graces,
                                                             bool* cancelled = nullptr);

}  // namespace qb::workspace::threads::runtime
