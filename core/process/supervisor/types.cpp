/*
 * Puts child states, supervisor errors and exit statuses into words, and decides how long to wait
 * before a respawn and whether a generation ended cleanly. Nothing is kept here between calls: the
 * one value that carries over, the attempt counter, belongs to the caller and is advanced by
 * backoff_delay_secs. classify_exit weighs the bridge outcome first and builds its exit texts on
 * status_text.
 */
#include "core/process/supervisor/types.h"

#include <fmt/format.h>

#include <limits>

#include "core/platform/error.h"

namespace qb::process::supervisor {

std::string_view state_name(ChildState state) {
  switch (state) {
    case ChildState::NotStarted:
      return "not_started";
    case ChildState::Spawning:
      return "spawning";
    case ChildState::Running:
      return "running";
    case ChildState::Crashed:
      return "crashed";
    case ChildState::Stopped:
      return "stopped";
  }
  return "unknown";
}

SupervisorError SupervisorError::spawn(std::string program, std::error_code cause) {
  return {Kind::Spawn, std::move(program), platform::os_error_text(cause)};
}
SupervisorError SupervisorError::stdio_unavailable(std::string_view stream) {
  return {Kind::StdioUnavailable, std::string(stream)};
}
SupervisorError SupervisorError::bridge_thread(std::string error) {
  return {Kind::BridgeThread, std::move(error)};
}
// The "#" is stored with the number, so message() can insert the text as it stands: id 17 reads
// "process #17 is not registered".
SupervisorError SupervisorError::not_registered(std::uint64_t id) {
  return {Kind::NotRegistered, "#" + std::to_string(id)};
}
SupervisorError SupervisorError::bridge_protocol(std::string error) {
  return {Kind::BridgeProtocol, std::move(error)};
}
SupervisorError SupervisorError::owner_gone(std::string text) {
  return {Kind::OwnerGone, std::move(text)};
}

std::string SupervisorError::message() const {
  switch (kind_) {
    case Kind::Spawn:
      return fmt::format("failed to spawn {}: {}", a_, b_);
    case Kind::StdioUnavailable:
      return fmt::format("child stdio unavailable: {}", a_);
    case Kind::BridgeThread:
      return fmt::format("bridge thread failed to start: {}", a_);
    case Kind::NotRegistered:
      return fmt::format("process {} is not registered", a_);
    case Kind::BridgeProtocol:
      return fmt::format("bridge protocol error: {}", a_);
    case Kind::OwnerGone:
      return a_;
  }
  return a_;
}

Clock steady_seconds() {
  return [] {
    const auto since = std::chrono::steady_clock::now().time_since_epoch();
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(since).count());
  };
}

std::uint64_t backoff_delay_secs(Duration base, std::uint32_t& attempts) {
  const std::uint32_t n = attempts;
  // Stopping at the maximum keeps the counter from wrapping to 0, which would restart the schedule
  // at the base delay.
  if (attempts != std::numeric_limits<std::uint32_t>::max()) ++attempts;
  const int k = static_cast<int>(std::min<std::uint32_t>(n, 16));
  using Nanos = std::chrono::nanoseconds;
  constexpr Nanos cap = std::chrono::seconds(300);
  const Nanos b = std::chrono::duration_cast<Nanos>(base);
  Nanos delay = cap;
  // Comparing with the cap shifted down proves the product fits before it is computed, so the left
  // shift cannot overflow. With a 5 s base and k = 6 the limit is about 4.69 s, so the delay stays
  // at 300 s rather than 320 s. A negative base also gets the cap.
  if (b.count() >= 0 && b.count() <= (cap.count() >> k)) delay = Nanos(b.count() << k);
  if (delay > cap) delay = cap;
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(delay).count());
}

std::string status_text(const ExitStatus& status) {
  if (status.code) {
    // Read as unsigned, a negative int lands at 2^31 or above and so takes the hexadecimal form.
    const auto code = static_cast<std::uint32_t>(*status.code);
    if (code >= 0x80000000u) return fmt::format("exit code: {:#x}", code);
    return fmt::format("exit code: {}", code);
  }
  return status.text();
}

ExitReason classify_exit(const BridgeOutcome& outcome, const std::optional<ExitStatus>& status) {
  // The bridge outcome outranks the exit status: a cancelled generation is clean even with exit
  // code 1, and a failed one is not clean even with 0.
  switch (outcome.kind) {
    case BridgeOutcome::Kind::Cancelled:
      return {"cancelled", true};
    case BridgeOutcome::Kind::Failed:
      return {"protocol error: " + outcome.error, false};
    case BridgeOutcome::Kind::Finished:
      break;
  }
  if (!status) return {"clean bridge exit", true};
  // An empty code does not equal 0, so a child ended by a signal falls through to the unclean
  // return.
  if (status->code == 0)
    return {"process exited successfully (" + status_text(*status) + ")", true};
  return {"process exited with " + status_text(*status), false};
}

}  // namespace qb::process::supervisor
