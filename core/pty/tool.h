#pragma once

// What a pseudo-terminal session runs, and the run state of its child.

#include "core/json/json.h"

#include <cstdint>
#include <optional>
#include <string_view>

namespace qb::pty {

enum class PtyTool : std::uint8_t {
  Generic = 0,
  Claude = 1,
  Codex = 2,
  Pi = 3,
  Gemini = 4,
  OpenCode = 5,
  Cursor = 6,
  Kiro = 7,
  QwenCode = 8,
};

// "Generic", "Claude", ... "QwenCode": the name used in thread names and log events.
std::string_view tool_label(PtyTool tool);
// "generic", "claude", ... "qwen-code": the form in JSON bodies.
std::string_view tool_serialized(PtyTool tool);
std::optional<PtyTool> tool_from_serialized(std::string_view text);
// The agent catalog id the tool starts; none for Generic (a plain shell).
std::optional<std::string_view> tool_agent_id(PtyTool tool);

struct PtyRunState {
  enum class Kind : std::uint8_t { Running, Exited };
  Kind kind = Kind::Running;
  PtyTool tool = PtyTool::Generic;
  std::uint32_t exit_code = 0;  // meaningful for Exited only

  static PtyRunState running(PtyTool t) { return {Kind::Running, t, 0}; }
  static PtyRunState exited(PtyTool t, std::uint32_t code) { return {Kind::Exited, t, code}; }
  bool is_running() const { return kind == Kind::Running; }
  bool operator==(const PtyRunState&) const = default;
};

// {"type":"running","tool":"claude"} or {"type":"exited","tool":"claude","exit_code":3}
json::Json to_json(const PtyRunState& state);

}  // namespace qb::pty
