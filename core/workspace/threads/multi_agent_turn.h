#pragma once
// MultiAgentTurn: one turn of a thread in which several subagents work at once. It names its
// agents by id (the ThreadAgent records travel beside it) and carries the turn's overall status.

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/json.h"
#include "core/json/record.h"
#include "core/workspace/ids.h"
#include "core/workspace/threads/thread_agent.h"

namespace qb::workspace::threads {

enum class MultiAgentTurnMode : std::uint8_t { Parallel, Collaboration, Brainstorming };

// "parallel", "collaboration" or "brainstorming".
std::string_view mode_text(MultiAgentTurnMode mode);
json::Json to_value(MultiAgentTurnMode mode);
std::expected<MultiAgentTurnMode, std::string> deserialize_multi_agent_turn_mode(
    const json::Json& value);

// "mat_" followed by the 32 lower-case hexadecimal digits of a new random version-4 UUID.
std::string new_turn_id();

struct MultiAgentTurn {
  std::string id;
  MultiAgentTurnMode mode = MultiAgentTurnMode::Parallel;
  ThreadAgentStatus status = ThreadAgentStatus::Ready;
  std::vector<ThreadAgentId> agents;
  std::string created_at;
  std::string updated_at;

  // A ready turn, created_at and updated_at both now.
  static MultiAgentTurn create(std::string id, MultiAgentTurnMode mode,
                               std::vector<ThreadAgentId> agents);

  std::string serialize() const;
  json::Json to_value() const;
  static std::expected<MultiAgentTurn, std::string> deserialize(const json::Json& value);

  friend bool operator==(const MultiAgentTurn&, const MultiAgentTurn&) = default;
};

}  // namespace qb::workspace::threads

template <>
struct qb::json::Describe<qb::workspace::threads::MultiAgentTurnMode> {
  using M = qb::workspace::threads::MultiAgentTurnMode;
  static constexpr std::string_view name = "MultiAgentTurnMode";
  static constexpr std::array values{enum_value("parallel", M::Parallel),
                                     enum_value("collaboration", M::Collaboration),
                                     enum_value("brainstorming", M::Brainstorming)};
};

template <>
struct qb::json::Describe<qb::workspace::threads::MultiAgentTurn> {
  using R = qb::workspace::threads::MultiAgentTurn;
  static constexpr std::string_view name = "MultiAgentTurn";
  static constexpr auto fields = std::tuple{
      field("id", &R::id),
      field("mode", &R::mode),
      field("status", &R::status),
      field("agents", &R::agents),
      field("created_at", &R::created_at),
      field("updated_at", &R::updated_at),
  };
};
