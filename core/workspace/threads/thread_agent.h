#pragma once
// ThreadAgent: one subagent of a multi-agent turn, and ThreadAgentStatus, how far an agent (or a
// whole turn) has got. The same JSON object form is used in the thread log, in socket frames and
// in tool results: keys in declaration order, absent optional fields left out.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/json/json.h"
#include "core/json/record.h"
#include "core/workspace/ids.h"

namespace qb::workspace::threads {

enum class ThreadAgentStatus : std::uint8_t { Ready, Running, Completed, Error };

// "ready", "running", "completed" or "error".
std::string_view status_text(ThreadAgentStatus status);
json::Json to_value(ThreadAgentStatus status);
// A status from its text (or the one-member object form {"running": null}), or the error text.
std::expected<ThreadAgentStatus, std::string> deserialize_thread_agent_status(
    const json::Json& value);

struct ThreadAgent {
  ThreadAgentId id;
  std::string turn_id;
  std::string name;
  std::string agent_id;  // the agent CLI's catalog id, not this agent's id
  std::optional<std::string> profile_id;
  std::optional<std::string> session_id;
  ThreadAgentStatus status = ThreadAgentStatus::Ready;
  std::string branch;
  std::string worktree;
  std::optional<std::string> task;
  std::optional<std::string> last_error;
  std::optional<json::Json> report;  // any value; a held null is written as null
  std::string created_at;
  std::string updated_at;

  // A ready agent without session, error or report, created_at and updated_at both now.
  static ThreadAgent create(ThreadAgentId id, std::string turn_id, std::string name,
                            std::string agent_id, std::optional<std::string> profile_id,
                            std::string branch, std::string worktree,
                            std::optional<std::string> task);

  // The compact JSON object.
  std::string serialize() const;
  // The same object as a JSON value; written out it gives the bytes of serialize().
  json::Json to_value() const;
  static std::expected<ThreadAgent, std::string> deserialize(const json::Json& value);

  friend bool operator==(const ThreadAgent&, const ThreadAgent&) = default;
};

}  // namespace qb::workspace::threads

template <>
struct qb::json::Describe<qb::workspace::threads::ThreadAgentStatus> {
  using S = qb::workspace::threads::ThreadAgentStatus;
  static constexpr std::string_view name = "ThreadAgentStatus";
  static constexpr std::array values{
      enum_value("ready", S::Ready), enum_value("running", S::Running),
      enum_value("completed", S::Completed), enum_value("error", S::Error)};
};

template <>
struct qb::json::Describe<qb::workspace::threads::ThreadAgent> {
  using R = qb::workspace::threads::ThreadAgent;
  static constexpr std::string_view name = "ThreadAgent";
  static constexpr auto fields = std::tuple{
      field("id", &R::id),
      field("turn_id", &R::turn_id),
      field("name", &R::name),
      field("agent_id", &R::agent_id),
      optional_field("profile_id", &R::profile_id),
      optional_field("session_id", &R::session_id),
      field("status", &R::status),
      field("branch", &R::branch),
      field("worktree", &R::worktree),
      optional_field("task", &R::task),
      optional_field("last_error", &R::last_error),
      optional_field("report", &R::report),
      field("created_at", &R::created_at),
      field("updated_at", &R::updated_at),
  };
};
