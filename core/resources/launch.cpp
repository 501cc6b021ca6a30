/*
 * Resolves what to run for an agent by layering the tables of its launch entry over its own
 * terminal command. Commands are searched from the most specific table to the least and the first
 * hit wins, while arguments and environment are built the other way round, from the base outwards.
 * The overloads without an entry look it up through entry_of and hand over to those that take one.
 * A resumed session has tables of its own and falls back to the commands of a fresh launch.
 */
#include "core/resources/launch.h"

#include <algorithm>

#include "core/resources/agents.h"
#include "core/text/unicode.h"

namespace qb::resources {
namespace {

// The result points into the table, so it is valid only while the table lives and the entry stays
// in it. Null means no such key; an empty value still gives a pointer.
template <class V>
const V* find_key(const KeyedTable<V>& table, std::string_view key) {
  auto it = table.find(std::string(key));
  return it == table.end() ? nullptr : &it->second;
}

// table[platform][terminal], when both levels have an entry.
template <class V>
const V* platform_terminal_entry(const KeyedTable<KeyedTable<V>>& table, Platform platform,
                                 std::string_view terminal) {
  const KeyedTable<V>* per_terminal = platform_entry(table, platform);
  return per_terminal != nullptr ? find_key(*per_terminal, terminal) : nullptr;
}

void append(LaunchArgs& out, const LaunchArgs* more) {
  if (more != nullptr) out.insert(out.end(), more->begin(), more->end());
}

// A name already present gets the layer's value, so the order of the calls decides which value
// wins: the last layer applied does.
void overlay(LaunchEnv& out, const LaunchEnv* layer) {
  if (layer == nullptr) return;
  for (const auto& [name, value] : *layer) out.insert_or_assign(name, value);
}

const AgentLaunchConfig* entry_of(const AgentDef& agent) {
  return agent_launch_config(agent.id);
}

}  // namespace

bool supports_platform(const AgentDef& agent, Platform platform) {
  return agent.platforms.empty() ||
         std::ranges::find(agent.platforms, platform_key(platform)) != agent.platforms.end();
}

const std::string& platform_command(const AgentDef& agent, Platform platform) {
  return agent.pty.command_for(platform);
}

// With terminal "wt" on Windows the search goes platform_terminal_commands["windows"]["wt"],
// terminal_commands["wt"], platform_commands["windows"], command. A terminal match therefore beats
// a platform match. The pointer refers into `entry`, which must outlive it.
const std::string* command_for(const AgentLaunchConfig& entry, TerminalId terminal,
                               Platform platform) {
  if (terminal) {
    if (auto* c = platform_terminal_entry(entry.platform_terminal_commands, platform, *terminal)) {
      return c;
    }
    if (auto* c = find_key(entry.terminal_commands, *terminal)) return c;
  }
  if (auto* c = platform_entry(entry.platform_commands, platform)) return c;
  return entry.command ? &*entry.command : nullptr;
}

std::string launch_command(const AgentDef& agent, const AgentLaunchConfig* entry,
                           TerminalId terminal, Platform platform) {
  // The test is for a null pointer, not for empty text: an entry whose command is "" yields "" and
  // does not fall through to the agent's own command.
  if (entry != nullptr) {
    if (const std::string* command = command_for(*entry, terminal, platform)) return *command;
  }
  return platform_command(agent, platform);
}

std::string launch_command(const AgentDef& agent, TerminalId terminal, Platform platform) {
  return launch_command(agent, entry_of(agent), terminal, platform);
}

LaunchArgs launch_args(const AgentDef&, const AgentLaunchConfig* entry, TerminalId terminal,
                       Platform platform) {
  if (entry == nullptr) return {};
  // Works on a copy, so the catalog entry stays as it was. Lists are only ever extended here: base
  // ["a"], platform ["b"] and terminal ["t"] give a, b, t, and duplicates are kept.
  LaunchArgs args = entry->args;
  append(args, platform_entry(entry->platform_args, platform));
  if (terminal) {
    append(args, find_key(entry->terminal_args, *terminal));
    append(args, platform_terminal_entry(entry->platform_terminal_args, platform, *terminal));
  }
  return args;
}

LaunchArgs launch_args(const AgentDef& agent, TerminalId terminal, Platform platform) {
  return launch_args(agent, entry_of(agent), terminal, platform);
}

LaunchEnv launch_env(const AgentDef&, const AgentLaunchConfig* entry, TerminalId terminal,
                     Platform platform) {
  if (entry == nullptr) return {};
  LaunchEnv env = entry->env;
  overlay(env, platform_entry(entry->platform_env, platform));
  if (terminal) {
    overlay(env, find_key(entry->terminal_env, *terminal));
    overlay(env, platform_terminal_entry(entry->platform_terminal_env, platform, *terminal));
  }
  return env;
}

LaunchEnv launch_env(const AgentDef& agent, TerminalId terminal, Platform platform) {
  return launch_env(agent, entry_of(agent), terminal, platform);
}

std::optional<ResumePlan> resume_command(const AgentDef& agent, const AgentLaunchConfig* entry,
                                         std::string_view session_id, TerminalId terminal,
                                         Platform platform) {
  if (entry == nullptr || !entry->resume) return std::nullopt;
  const AgentLaunchResumeConfig& resume = *entry->resume;

  // Walks from the most specific resume command to the least, each step running only while nothing
  // was found. The pointer refers to text owned elsewhere and is copied into the plan at the end.
  const std::string* command = nullptr;
  if (terminal) {
    command = platform_terminal_entry(resume.platform_terminal_commands, platform, *terminal);
    if (command == nullptr) command = find_key(resume.terminal_commands, *terminal);
  }
  if (command == nullptr) command = platform_entry(resume.platform_commands, platform);
  if (command == nullptr && resume.command) command = &*resume.command;
  // Reached when the resume section names no fitting command: the session then resumes with the
  // command a fresh launch would take from the entry, and failing that with the agent's own.
  if (command == nullptr) command = command_for(*entry, terminal, platform);
  if (command == nullptr) command = &platform_command(agent, platform);

  // The platform's list replaces the base list here rather than extending it.
  const LaunchArgs* base = platform_entry(resume.platform_args, platform);
  LaunchArgs args = base != nullptr ? *base : resume.args;
  if (terminal) {
    append(args, find_key(resume.terminal_args, *terminal));
    append(args, platform_terminal_entry(resume.platform_terminal_args, platform, *terminal));
  }
  // Runs after all lists are joined, so terminal arguments are filled as well. With id "x",
  // "{session_id}={session_id}" becomes "x=x"; other placeholders such as "{cwd}" stay as they
  // are.
  for (std::string& arg : args) arg = text::replace_all(arg, "{session_id}", session_id);
  return ResumePlan{*command, std::move(args)};
}

std::optional<ResumePlan> resume_command(const AgentDef& agent, std::string_view session_id,
                                         TerminalId terminal, Platform platform) {
  return resume_command(agent, entry_of(agent), session_id, terminal, platform);
}

std::optional<std::string> start_process_target(std::string_view command) {
  // Trimming comes first, so "Start-Process" followed only by blanks loses the space the prefix
  // ends in and is rejected by the prefix test.
  std::string_view rest = text::trim_unicode_whitespace(command);
  constexpr std::string_view kPrefix = "Start-Process ";
  if (!rest.starts_with(kPrefix)) return std::nullopt;
  rest = text::trim_unicode_whitespace(rest.substr(kPrefix.size()));
  if (rest.empty()) return std::nullopt;
  while (!rest.empty() && rest.front() == '"') rest.remove_prefix(1);
  while (!rest.empty() && rest.back() == '"') rest.remove_suffix(1);
  return std::string(rest);
}

std::optional<std::string> desktop_start_process_target(const AgentDef& agent, Platform platform) {
  if (!agent.direct_only) return std::nullopt;
  return start_process_target(launch_command(agent, std::nullopt, platform));
}

// The AppID pattern is tried first; the lookup by the name Codex runs only when that finds
// nothing. Each query keeps its first hit, so at most one AppID is printed.
std::string_view codex_app_id_script() {
  return "$app = Get-StartApps | Where-Object { $_.AppID -like 'OpenAI.Codex_2p2nqsd0c76g0!*' } "
         "| Select-Object -First 1; if (-not $app) { $app = Get-StartApps -Name 'Codex' | "
         "Select-Object -First 1 }; if ($app) { $app.AppID }";
}

}  // namespace qb::resources
