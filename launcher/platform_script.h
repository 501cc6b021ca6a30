#pragma once

// The launch script: what runs in the opened terminal. On Linux an sh script; the PowerShell
// script of the Windows launcher is kept as tested text. Both set the window title, delete their
// own file, print a banner, set the agent's environment, the children's PATH and the colour
// variables, enter the workspace, run the program with one quoted word per argument, optionally
// wait for a desktop process, remove the cleanup paths and report a non-zero exit code.

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "launcher/plan.h"

namespace qb::launcher::platform {

// The desktop probes of the built-in resource "desktop-launch.toml", read once per process.
struct DesktopLaunchTemplates {
  std::string macos_app_probe;
  std::string windows_process_probe;
  // Parses the built-in text; a fault in it ends the program with "Failed to parse
  // desktop-launch.toml" and the reader's description.
  static const DesktopLaunchTemplates& load();
};

// The built-in text of "desktop-launch.toml".
std::string_view desktop_launch_toml();

// Replaces every "{name}" of `text` in one left-to-right pass; inserted values are not searched.
std::string render_template(std::string_view text,
                            const std::vector<std::pair<std::string, std::string>>& values);

// The Windows probe with "{process_name}" filled (`process_name` already a PowerShell literal).
std::string render_process_probe(std::string_view process_name);

// Every apostrophe (and each of the typographic single quotes U+2018 to U+201B) doubled.
std::string escape_single_quotes(std::string_view text);

// The words of `text` (rules of executable::split_words) followed by `extra`.
std::vector<std::string> split_command_line(std::string_view text,
                                            const std::vector<std::string>& extra);

// Whether the command word names the program `name`: the last path component, double quotes
// stripped from both ends, cut at its last full stop, equal ignoring ASCII case.
bool program_is(std::string_view word, std::string_view name);

// One of the six model variables of claude.
bool is_claude_model_key(std::string_view name);

// What the script runs and sets after the claude rules: with ANTHROPIC_MODEL set, its model
// option in the arguments; with any of the Anthropic connection variables set, the model
// variables left out of the environment. Other programs pass unchanged.
struct ScriptCommand {
  std::vector<std::string> words;  // program words, then the arguments
  std::vector<std::pair<std::string, std::string>> env;
};
ScriptCommand script_command(const std::vector<std::string>& program_words,
                             std::vector<std::string> args,
                             const std::map<std::string, std::string>& env);

// The PowerShell launch script for `program` (a command text) and `args`; `child_path` is the
// children's PATH value (no "$env:Path" line when it is none or blank).
std::string write_launch_script(const LaunchPlan& plan, std::string_view program,
                                const std::vector<std::string>& args,
                                const std::optional<std::string>& child_path);

// `text` as one sh word: in apostrophes, each apostrophe written as '\''.
std::string sh_quote(std::string_view text);

// The window title text: control characters (C0, DEL, C1) dropped.
std::string title_text(std::string_view label);

// The sh launch script, run as `sh <script>`: its steps in the PowerShell script's order; the
// desktop probe waits for `pgrep -x <name>`; without a probe an interactive shell stays open.
std::string write_sh_script(const LaunchPlan& plan, const std::vector<std::string>& program_words,
                            const std::vector<std::string>& args,
                            const std::optional<std::string>& child_path);

}  // namespace qb::launcher::platform
