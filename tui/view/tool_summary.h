#pragma once
// Short summaries of an agent's tool calls, read from the payload of a tool call update (its
// fields at the top level) or of a permission request (its fields under `toolCall`): the
// transcript text (a label line, a detail line and an optional output line) and the one-line
// activity phrase shown while a turn runs. Nothing here fails; missing or odd fields only change
// which text is chosen.

#include "core/json/json.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qb::tui::view {

// Runs of Unicode white space collapsed to one space, ends trimmed, and at most 120 characters
// followed by "…".
std::string compact_text(std::string_view s);

namespace tool_summary {

enum class ToolKind { Execute, Search, Edit, List, Read, Other };
enum class ToolStatus { Running, Completed, Failed };

struct ToolSummary {
  std::optional<std::string> call_id;
  std::string text;
  friend bool operator==(const ToolSummary&, const ToolSummary&) = default;
};

// The transcript summary; none for an unnamed call that fits no kind.
std::optional<ToolSummary> summarize(const json::Json& obj);
// The activity phrase; never empty.
std::string activity_text(const json::Json& obj);

// A JSON string that is not blank after trimming Unicode white space, trimmed; none otherwise.
std::optional<std::string> text_field(const json::Json* v);

// The steps, exposed for their own tests.
std::optional<std::string> value_text(const json::Json* v);
std::optional<std::string> lookup_text(const json::Json& obj,
                                       const std::vector<std::string_view>& keys);
std::optional<std::string> display_name(const json::Json& obj);
ToolKind classify(const json::Json& obj, std::string_view name);
ToolStatus status_of(const json::Json& obj);
std::optional<std::string> location_text(const json::Json* v);
std::optional<std::string> detail_of(const json::Json& obj, ToolKind kind);
std::optional<std::string> short_output(const json::Json* v);

}  // namespace tool_summary
}  // namespace qb::tui::view
