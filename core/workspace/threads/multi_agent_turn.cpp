/*
 * Creates multi-agent turns and turn ids, and converts turns and their mode to and from JSON,
 * reducing read errors to their message text.
 */
#include "core/workspace/threads/multi_agent_turn.h"

#include <utility>

#include "core/workspace/event_head.h"

namespace qb::workspace::threads {

// These words must stay equal to those in the mode's Describe table in the header, or a mode
// written by to_value may not read back.
std::string_view mode_text(MultiAgentTurnMode mode) {
  switch (mode) {
    case MultiAgentTurnMode::Parallel:
      return "parallel";
    case MultiAgentTurnMode::Collaboration:
      return "collaboration";
    case MultiAgentTurnMode::Brainstorming:
      return "brainstorming";
  }
  // Reached only by a value outside the enumerators, such as one made by a cast.
  return "parallel";
}

json::Json to_value(MultiAgentTurnMode mode) {
  return std::string(mode_text(mode));
}

std::expected<MultiAgentTurnMode, std::string> deserialize_multi_agent_turn_mode(
    const json::Json& value) {
  auto read = json::from_json_nested<MultiAgentTurnMode>(value);
  if (!read) return std::unexpected(read.error().message());
  return *read;
}

std::string new_turn_id() {
  return "mat_" + workspace::detail::uuid_v4_simple();
}

MultiAgentTurn MultiAgentTurn::create(std::string id, MultiAgentTurnMode mode,
                                      std::vector<ThreadAgentId> agents) {
  // One clock reading serves both timestamps, so created_at equals updated_at in a new turn.
  std::string now = now_rfc3339();
  return MultiAgentTurn{std::move(id), mode, ThreadAgentStatus::Ready, std::move(agents), now, now};
}

std::string MultiAgentTurn::serialize() const {
  return json::write_record_compact(*this);
}

json::Json MultiAgentTurn::to_value() const {
  return json::to_json(*this);
}

std::expected<MultiAgentTurn, std::string> MultiAgentTurn::deserialize(const json::Json& value) {
  auto read = json::from_json_nested<MultiAgentTurn>(value);
  if (!read) return std::unexpected(read.error().message());
  return std::move(*read);
}

}  // namespace qb::workspace::threads
