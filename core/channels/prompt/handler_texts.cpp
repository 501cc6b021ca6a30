/*
 * Builds the chat replies of the slash commands as plain strings, and holds the profile check and
 * the session filter. The list builders collect a heading, one row per item and a closing hint in
 * a vector, which join_lines turns into one text. Status values arrive as arguments, while agents,
 * profiles and settings are read from their stores during the call, so two calls can differ when
 * those change.
 */
#include "core/channels/prompt/handler_texts.h"

#include <array>

#include "core/config/settings.h"
#include "core/launch_sessions/profile_id.h"
#include "core/profiles/agent_connection.h"
#include "core/profiles/profile_files.h"
#include "core/profiles/store.h"
#include "core/resources/agents.h"
#include "core/text/unicode.h"

namespace qb::channels::prompt::handler {

namespace {

constexpr std::string_view kSep = " \u00b7 ";

std::string_view marker(bool current) {
  return current ? "*" : "-";
}

// The separator is written only once `out` has text, so an empty first line would vanish: {"",
// "a"} gives "a", while {"a", "", "b"} keeps its blank line. The callers here start with a
// heading.
std::string join_lines(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& line : lines) {
    if (!out.empty()) out += '\n';
    out += line;
  }
  return out;
}

// Builds a row such as "* codex · Codex CLI" for the current agent, or one starting with "-" for
// another.
std::string agent_line(std::string_view id, std::string_view name, bool current) {
  std::string line(marker(current));
  line += ' ';
  line += id;
  line += kSep;
  line += name;
  return line;
}

}  // namespace

std::string help_text() {
  // The array size has to follow the entries: too many do not compile, and too few leave empty
  // lines at the end of the reply. The empty entry gives the blank line before the closing
  // paragraph.
  static constexpr std::array<std::string_view, 18> kLines = {
      "Commands:",
      "/status",
      "/workspace [--list]",
      "/workspace --switch <workspace_id>",
      "/agent [--list]",
      "/agent --switch <agent_id>",
      "/agent <agent-command>",
      "/profile [--list]",
      "/profile --switch <profile_id>",
      "/session [--list]",
      "/session --switch <session_id>",
      "/pair <code>",
      "/pickup <code>",
      "/new",
      "/cancel",
      "/close",
      "",
      "Bare /workspace, /agent, /profile, and /session default to --list. /stop is an alias for "
      "/cancel. Prefix with /qb, /quillbay, qb, or quillbay when a channel cannot send slash "
      "commands. Legacy /switch commands still work.",
  };
  std::string out;
  for (std::size_t i = 0; i < kLines.size(); ++i) {
    if (i > 0) out += '\n';
    out += kLines[i];
  }
  return out;
}

std::string status_text(const ThreadRuntimeStatus& status) {
  return join_lines({
      "Status:",
      "Workspace: " + status.workspace_id.as_str() + std::string(kSep) +
          text::path_display(status.cwd),
      "Thread: " + status.thread_id.as_str(),
      "Agent: " + status.agent_id,
      "Profile: " + status.profile_id.value_or("direct"),
      "Session: " + status.session_id.value_or("(not started)"),
  });
}

std::string agent_list_text(std::string_view current_agent_id) {
  std::vector<std::string> lines{"Agents:"};
  // The settings are kept in a local because the loop below walks a list inside them.
  const auto settings = config::load_settings();
  if (!settings->enabled_agents.empty()) {
    for (const auto& id : settings->enabled_agents) {
      // An enabled id without a catalog entry is still listed, with the id standing in for the
      // display name.
      const resources::AgentDef* def = resources::agent_def(id);
      lines.push_back(agent_line(id,
                                 def ? std::string_view(def->display_name) : std::string_view(id),
                                 id == current_agent_id));
    }
  } else {
    for (const auto& def : resources::agent_defs())
      lines.push_back(agent_line(def.id, def.display_name, def.id == current_agent_id));
  }
  lines.emplace_back("Switch with /agent --switch <agent_id>.");
  return join_lines(lines);
}

std::string profile_list_text(const ThreadRuntimeStatus& status) {
  // No profile counts as "direct", so the first row carries the mark. If the status names a
  // profile that is no longer stored, no row is marked.
  const std::string current = status.profile_id.value_or("direct");
  std::vector<std::string> lines{"Profiles for " + status.agent_id + ":"};
  lines.push_back(std::string(marker(current == "direct")) + " direct" + std::string(kSep) +
                  "Launch without Quillbay profile");
  for (const auto& profile : profiles::list_profiles()) {
    std::string line = std::string(marker(profile.id == current)) + " " + profile.id +
                       std::string(kSep) + profile.label + std::string(kSep) + profile.provider;
    // A profile that cannot serve the agent stays in the list with a fourth column, so the user
    // sees that it exists and why switching to it would be refused.
    if (!profiles::resolve_agent_connection(profile, status.agent_id))
      line += std::string(kSep) + "incompatible";
    lines.push_back(std::move(line));
  }
  lines.emplace_back("Switch with /profile --switch <profile_id>.");
  return join_lines(lines);
}

std::string session_list_text(const ThreadRuntimeStatus& status,
                              std::span<const launch_sessions::LaunchSessionEntry> sessions) {
  std::vector<std::string> lines{"Sessions in " + text::path_display(status.cwd) + ":"};
  // With nothing to choose from, the reply ends at "(none)" and leaves out the switch hint.
  if (sessions.empty()) {
    lines.emplace_back("(none)");
    return join_lines(lines);
  }
  for (const auto& session : sessions) {
    const std::string_view id = session.session_id;
    // The mark compares full ids, so of two sessions with the same short form only the running one
    // gets "*". Without a stored session no row is marked.
    std::string line(marker(status.session_id && *status.session_id == id));
    line += ' ';
    // switch_session accepts this short form through matches_reference; a change to the cut has to
    // be made in both places.
    line += id.substr(0, text::utf8_prefix_bytes(id, 8));
    if (session.agent_id != status.agent_id) line += " [" + session.agent_id + "]";
    line += kSep;
    line += session.title;
    line += kSep;
    // The time is printed as the stored number, for example "updated 1700000002", without
    // conversion to a date.
    line += "updated " + std::to_string(session.updated_at);
    lines.push_back(std::move(line));
  }
  lines.emplace_back("Switch with /session --switch <session_id>.");
  return join_lines(lines);
}

std::string workspace_list_text(std::span<const workspace::Workspace> workspaces,
                                std::string_view current_workspace_id) {
  std::vector<std::string> lines{"Workspaces:"};
  if (workspaces.empty()) {
    lines.emplace_back("(none)");
    return join_lines(lines);
  }
  // Rows keep the caller's order; nothing is sorted or filtered here.
  for (const auto& ws : workspaces) {
    lines.push_back(std::string(marker(ws.workspace_id.as_str() == current_workspace_id)) + " " +
                    ws.workspace_id.as_str() + std::string(kSep) + ws.name + std::string(kSep) +
                    text::path_display(ws.cwd));
  }
  lines.emplace_back("Switch with /workspace --switch <workspace_id>.");
  return join_lines(lines);
}

// The selection is normalised first, so " ds " is looked up as "ds" and a blank one ends at
// "direct" without touching the store. An unknown profile is reported before compatibility is
// tested, because that test needs the loaded profile.
std::optional<std::string> check_profile_for_agent(std::string_view selection,
                                                   std::string_view agent_id) {
  const std::string id = launch_sessions::normalize_profile_id(selection);
  if (id == "direct") return std::nullopt;
  const auto profile = profiles::load_profile(id);
  if (!profile) return "Profile '" + id + "' was not found.";
  if (!profiles::resolve_agent_connection(*profile, agent_id))
    return "Profile '" + id + "' cannot launch agent '" + std::string(agent_id) + "'.";
  return std::nullopt;
}

// Filters against `excluded` only: ids that occur twice in the input are both kept. The limit
// counts kept sessions, not the ones looked at, so ids 1, 2, 3, 4 without 2 and with limit 2 give
// 1 and 3.
std::vector<launch_sessions::LaunchSessionEntry> dedupe_sessions(
    std::vector<launch_sessions::LaunchSessionEntry> sessions,
    const std::set<std::string>& excluded, std::size_t limit) {
  std::vector<launch_sessions::LaunchSessionEntry> kept;
  for (auto& session : sessions) {
    // Tested before an entry is added, so a limit of 0 gives an empty result.
    if (kept.size() >= limit) break;
    if (!excluded.contains(session.session_id)) kept.push_back(std::move(session));
  }
  return kept;
}

}  // namespace qb::channels::prompt::handler
