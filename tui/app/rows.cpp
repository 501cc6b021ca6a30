/*
 * Builds the dashboard's rows and the chat's option lines from client records, keeping no state
 * between calls. Each row starts with a bold span, and columns that must line up go through pad,
 * which counts code points rather than bytes. Status words and tunnel colours come from tables
 * indexed by the enum's value or the variant's index, so table order and client types must change
 * together.
 */
#include "tui/app/rows.h"

#include <variant>

namespace qb::tui::app {

namespace {

std::size_t code_points(std::string_view text) {
  std::size_t n = 0;
  for (const char ch : text) {
    // UTF-8 continuation bytes have the form 10xxxxxx, so counting the other bytes gives one per
    // code point: "é" is C3 A9, and only C3 counts.
    if ((static_cast<unsigned char>(ch) & 0xC0) != 0x80) ++n;
  }
  return n;
}

Style bold() {
  return {.bold = true};
}
Style bold_in(Colour colour) {
  return {.fg = colour, .bold = true};
}
Style dim() {
  return {.dim = true};
}

// Only a missing text becomes a dash; a present but empty one stays empty.
std::string or_dash(const std::optional<std::string>& text) {
  return text ? *text : "-";
}

}  // namespace

std::string pad(std::string_view text, std::size_t width) {
  std::string out(text);
  const std::size_t n = code_points(text);
  // The comparison also guards the unsigned subtraction: for 20 code points and a width of 14, 14
  // - 20 would wrap to a huge count.
  if (n < width) out.append(width - n, ' ');
  return out;
}

std::string_view channel_status_word(client::ChannelStatus status) {
  // Indexed by the enum's value, so a new or reordered status needs the same change here.
  static constexpr std::string_view kWords[] = {"not-started", "spawning", "running", "crashed",
                                                "stopped"};
  return kWords[static_cast<std::size_t>(status)];
}

std::string_view tunnel_status_word(const client::TunnelStatus& status) {
  // Indexed by the position of the held alternative, and kColours in tunnel_rows relies on the
  // same order.
  static constexpr std::string_view kWords[] = {"running", "awaiting-approval", "stopped",
                                                "failed"};
  return kWords[status.value.index()];
}

std::vector<Row> channel_rows(const std::vector<client::ChannelRuntime>& channels) {
  using client::ChannelStatus;
  std::vector<Row> rows;
  rows.reserve(channels.size());
  for (const auto& channel : channels) {
    // Gray stays for channels that are not started or stopped.
    Colour colour = Colour::Gray;
    switch (channel.status) {
      case ChannelStatus::Spawning:
        colour = Colour::Yellow;
        break;
      case ChannelStatus::Running:
        colour = Colour::Green;
        break;
      case ChannelStatus::Crashed:
        colour = Colour::Red;
        break;
      case ChannelStatus::NotStarted:
      case ChannelStatus::Stopped:
        break;
    }
    const auto word = channel_status_word(channel.status);
    Row row{{pad(channel.instance_id, 14), bold()},
            {pad(word, 12), bold_in(colour)},
            {or_dash(channel.version), dim()}};
    // A missing or empty reason adds nothing, so such a row has three spans; otherwise a spacer
    // and the red reason make five.
    if (channel.reason && !channel.reason->empty()) {
      row.push_back({"  ", {}});
      row.push_back({*channel.reason, {.fg = Colour::Red}});
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

std::vector<Row> tunnel_rows(const std::vector<client::TunnelRuntime>& tunnels) {
  std::vector<Row> rows;
  rows.reserve(tunnels.size());
  for (const auto& tunnel : tunnels) {
    static constexpr Colour kColours[] = {Colour::Green, Colour::Yellow, Colour::Gray, Colour::Red};
    const std::size_t state = tunnel.status.value.index();
    rows.push_back({{pad(tunnel.provider, 14), bold()},
                    {pad(tunnel_status_word(tunnel.status), 10), bold_in(kColours[state])},
                    {or_dash(tunnel.url), dim()}});
  }
  return rows;
}

std::vector<Row> agent_runtime_rows(const std::vector<client::AgentRuntime>& agents) {
  std::vector<Row> rows;
  rows.reserve(agents.size());
  for (const auto& agent : agents) {
    // Only presence counts: an empty title is shown as it is.
    const auto& label = agent.agent_title  ? agent.agent_title
                        : agent.agent_name ? agent.agent_name
                                           : agent.cli_kind;
    rows.push_back({{pad(agent.thread_id, 18), bold()},
                    {pad(agent.busy ? "busy" : "idle", 8),
                     bold_in(agent.busy ? Colour::Yellow : Colour::Green)},
                    {or_dash(label), dim()}});
  }
  return rows;
}

std::vector<Row> agent_rows(const std::vector<client::AgentInfo>& agents) {
  std::vector<Row> rows;
  rows.reserve(agents.size());
  for (const auto& agent : agents)
    rows.push_back({{pad(agent.id, 14), bold()}, {agent.name, dim()}});
  return rows;
}

std::vector<Row> workspace_rows(const std::vector<client::WorkspaceItem>& workspaces) {
  std::vector<Row> rows;
  rows.reserve(workspaces.size());
  for (const auto& workspace : workspaces) {
    Row row{{workspace.path, bold()}};
    if (workspace.is_default) row.push_back({"  (default)", dim()});
    rows.push_back(std::move(row));
  }
  return rows;
}

std::vector<std::string> permission_option_lines(const std::vector<PermissionOption>& options) {
  std::vector<std::string> lines;
  lines.reserve(options.size());
  std::size_t number = 0;
  for (const auto& option : options) {
    std::string line = std::to_string(++number) + " ";
    // The comparison is exact: a name that differs from the id only in case still prints both.
    if (!option.name || *option.name == option.option_id) {
      line += option.option_id;
    } else {
      line += *option.name + " (" + option.option_id + ")";
    }
    lines.push_back(std::move(line));
  }
  return lines;
}

std::vector<std::string> mode_option_lines(const std::vector<ModeOption>& options,
                                           std::string_view current) {
  std::vector<std::string> lines;
  lines.reserve(options.size());
  std::size_t number = 0;
  for (const auto& option : options) {
    std::string line = std::to_string(++number) + " " + option.name + " (" + option.value + ")";
    // Marks by value, so options sharing the current value are all starred, and an unknown current
    // value stars none.
    if (option.value == current) line += " *";
    lines.push_back(std::move(line));
  }
  return lines;
}

std::string mode_usage(std::optional<std::string> listing) {
  // The explicit move is needed because returning *listing alone would copy the string.
  if (listing) return std::move(*listing);
  return "Usage: /mode default|plan|accept|bypass|dontask";
}

}  // namespace qb::tui::app
