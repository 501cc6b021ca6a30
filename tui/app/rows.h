#pragma once

// The row texts of the dashboard's lists (channels, tunnels, agent runtimes, agents,
// workspaces): padded, coloured spans; and the numbered option lines of the chat transcript.
// Pure functions: one output item per input item, in order.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tui/client/records.h"

namespace qb::tui::app {

// Named colours of the terminal's standard palette.
enum class Colour : std::uint8_t { Red = 1, Green = 2, Yellow = 3, Gray = 7 };

struct Style {
  std::optional<Colour> fg{};
  bool bold = false;
  bool dim = false;
  bool operator==(const Style&) const = default;
};

struct Span {
  std::string text;
  Style style{};
  bool operator==(const Span&) const = default;
};

using Row = std::vector<Span>;

// `text` followed by spaces up to `width` code points; a longer text is kept whole.
std::string pad(std::string_view text, std::size_t width);

// "not-started", "spawning", "running", "crashed", "stopped".
std::string_view channel_status_word(client::ChannelStatus status);
// "running", "awaiting-approval", "stopped", "failed".
std::string_view tunnel_status_word(const client::TunnelStatus& status);

std::vector<Row> channel_rows(const std::vector<client::ChannelRuntime>& channels);
std::vector<Row> tunnel_rows(const std::vector<client::TunnelRuntime>& tunnels);
std::vector<Row> agent_runtime_rows(const std::vector<client::AgentRuntime>& agents);
std::vector<Row> agent_rows(const std::vector<client::AgentInfo>& agents);
std::vector<Row> workspace_rows(const std::vector<client::WorkspaceItem>& workspaces);

// A permission request's option as the chat shows it (texts trimmed, never empty).
struct PermissionOption {
  std::string option_id;
  std::optional<std::string> name{};
  std::optional<std::string> kind{};
};

// A session mode as the chat offers it (texts trimmed, never empty).
struct ModeOption {
  std::string value;
  std::string name;
  std::optional<std::string> description{};
  std::optional<std::string> group{};
};

// "1 Allow once (allow_once)", or "2 reject_once" when the name is missing or equals the id.
std::vector<std::string> permission_option_lines(const std::vector<PermissionOption>& options);
// "1 Default (default)", with " *" after the current one.
std::vector<std::string> mode_option_lines(const std::vector<ModeOption>& options,
                                           std::string_view current);
// The listing when there is one, else the usage line.
std::string mode_usage(std::optional<std::string> listing);

}  // namespace qb::tui::app
