/*
 * Maps each tool to its names and back through one constant table, and writes the run state of a
 * session as JSON using those names.
 */
#include "core/pty/tool.h"

#include <array>

namespace qb::pty {
namespace {

struct ToolRow {
  std::string_view label;
  std::string_view serialized;
};

// Rows are found by the enum's numeric value, so their order must match PtyTool; swapping two rows
// would silently swap the names of two tools.
constexpr std::array<ToolRow, 9> kTools{{
    {"Generic", "generic"},
    {"Claude", "claude"},
    {"Codex", "codex"},
    {"Pi", "pi"},
    {"Gemini", "gemini"},
    {"OpenCode", "opencode"},
    {"Cursor", "cursor"},
    {"Kiro", "kiro"},
    {"QwenCode", "qwen-code"},
}};

const ToolRow& row(PtyTool tool) {
  // at() throws for a value outside the table instead of reading past it.
  return kTools.at(static_cast<std::size_t>(tool));
}

}  // namespace

std::string_view tool_label(PtyTool tool) {
  return row(tool).label;
}

std::string_view tool_serialized(PtyTool tool) {
  return row(tool).serialized;
}

std::optional<PtyTool> tool_from_serialized(std::string_view text) {
  for (std::size_t i = 0; i < kTools.size(); ++i) {
    // The row index is the enum value, so the cast reverses row().
    if (kTools[i].serialized == text) return static_cast<PtyTool>(i);
  }
  return std::nullopt;
}

std::optional<std::string_view> tool_agent_id(PtyTool tool) {
  // Every agent tool starts the catalog agent whose id is its serialized name.
  if (tool == PtyTool::Generic) return std::nullopt;
  return row(tool).serialized;
}

json::Json to_json(const PtyRunState& state) {
  json::Json out = json::Json::object();
  out["type"] = state.is_running() ? "running" : "exited";
  out["tool"] = std::string(tool_serialized(state.tool));
  // A running state has no exit code yet, so the key is left out instead of showing a misleading
  // 0.
  if (!state.is_running()) out["exit_code"] = state.exit_code;
  return out;
}

}  // namespace qb::pty
