/*
 * Writes the script that a launch runs in its window, in a PowerShell and a POSIX sh form. Both
 * writers pass the program, arguments and environment through script_command, which settles the
 * model settings for claude, and then quote the values for their own shell. Both scripts set the
 * title, delete their own file, set the environment, enter the workspace, run the program, wait
 * for a desktop app if a process probe is set, clean up and report a failing exit code. The
 * PowerShell wait comes from a TOML text parsed on first use.
 */
#include "launcher/platform_script.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <sstream>

#include <fmt/format.h>
#include <toml++/toml.h>

#include "core/text/unicode.h"
#include "launcher/executable.h"

namespace qb::launcher::platform {

namespace {

// TOML drops the line break right after the opening triple quotes and reads backslash escapes
// inside them, so a template needs its backslashes doubled. The loops wait half a second per round
// and look for the app from round 4 on: after 2 seconds at the earliest, and for 5 seconds at
// most.
constexpr std::string_view kDesktopLaunchToml =
    "[macos]\r\n"
    "app_probe = \"\"\"\r\n"
    "{command}\r\n"
    "status=$?\r\n"
    "if [ \"$status\" -eq 0 ]; then\r\n"
    "  for attempt in 1 2 3 4 5 6 7 8 9 10; do\r\n"
    "    sleep 0.5\r\n"
    "    if [ \"$attempt\" -ge 4 ] && [ \"$(osascript -e {app_script} 2>/dev/null)\" = \"true\" ]; "
    "then\r\n"
    "      break\r\n"
    "    fi\r\n"
    "  done\r\n"
    "fi\r\n"
    "exit \"$status\"\r\n"
    "\"\"\"\r\n"
    "\r\n"
    "[windows]\r\n"
    "process_probe = \"\"\"\r\n"
    "if ($?) {\r\n"
    "  for ($attempt = 1; $attempt -le 10; $attempt++) {\r\n"
    "    Start-Sleep -Milliseconds 500\r\n"
    "    if ($attempt -ge 4 -and (Get-Process -Name {process_name} -ErrorAction "
    "SilentlyContinue)) { break }\r\n"
    "  }\r\n"
    "}\r\n"
    "\"\"\"\r\n";

// The text is built into the program, so a failure here does not come from user input, and the
// process ends instead of going on without templates.
[[noreturn]] void resource_fault(std::string_view what) {
  std::fprintf(stderr, "Failed to parse desktop-launch.toml: %.*s\n", static_cast<int>(what.size()),
               what.data());
  std::abort();
}

// A missing table, a missing key and a value of another type all end in the same fault, as
// as_string gives null for each.
std::string template_string(const toml::table& doc, std::string_view table, std::string_view key) {
  const auto* value = doc[table][key].as_string();
  if (value == nullptr) resource_fault(fmt::format("missing string {}.{}", table, key));
  return value->get();
}

const std::vector<std::string_view>& claude_model_keys() {
  static const std::vector<std::string_view> keys = {"ANTHROPIC_MODEL",
                                                     "ANTHROPIC_SMALL_FAST_MODEL",
                                                     "CLAUDE_CODE_SUBAGENT_MODEL",
                                                     "ANTHROPIC_DEFAULT_OPUS_MODEL",
                                                     "ANTHROPIC_DEFAULT_HAIKU_MODEL",
                                                     "ANTHROPIC_DEFAULT_SONNET_MODEL"};
  return keys;
}

// PowerShell expands neither $ nor backticks inside single quotes, so only the quotes themselves
// need escaping.
std::string ps_literal(std::string_view text) {
  return "'" + escape_single_quotes(text) + "'";
}

}  // namespace

std::string_view desktop_launch_toml() {
  return kDesktopLaunchToml;
}

const DesktopLaunchTemplates& DesktopLaunchTemplates::load() {
  // The static is built once, even when several threads make the first call together.
  static const DesktopLaunchTemplates templates = [] {
    toml::table doc;
    try {
      doc = toml::parse(kDesktopLaunchToml);
    } catch (const toml::parse_error& e) {
      resource_fault(e.description());
    }
    DesktopLaunchTemplates out;
    out.macos_app_probe = template_string(doc, "macos", "app_probe");
    out.windows_process_probe = template_string(doc, "windows", "process_probe");
    return out;
  }();
  return templates;
}

// Values are filled in one after another over the whole text, so their order matters if one holds
// another's placeholder. Braces that match no name stay, as in "{ break }".
std::string render_template(std::string_view text,
                            const std::vector<std::pair<std::string, std::string>>& values) {
  std::string out(text);
  for (const auto& [name, value] : values) {
    out = text::replace_all(out, "{" + name + "}", value);
  }
  return out;
}

// The name goes in as given, so the caller passes a finished PowerShell literal, quotes included.
std::string render_process_probe(std::string_view process_name) {
  return render_template(DesktopLaunchTemplates::load().windows_process_probe,
                         {{"process_name", std::string(process_name)}});
}

std::string escape_single_quotes(std::string_view text) {
  // PowerShell also reads the typographic single quotes U+2018 to U+201B as apostrophes.
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    const auto s = text::scalar_at(text, i);
    const std::string_view piece = text.substr(i, s.length);
    out += piece;
    // A quote inside a single-quoted PowerShell string is written twice: it's becomes it''s. The
    // whole piece is repeated because a typographic quote takes three bytes in UTF-8.
    if (s.value == U'\'' || (s.value >= 0x2018 && s.value <= 0x201B)) out += piece;
    i += s.length;
  }
  return out;
}

// Only the text is split; the entries of extra are added whole, spaces included.
std::vector<std::string> split_command_line(std::string_view text,
                                            const std::vector<std::string>& extra) {
  auto words = executable::split_words(text);
  words.insert(words.end(), extra.begin(), extra.end());
  return words;
}

// Cuts the folders first, then the quotes and then the last extension, so "C:\x\Claude.EXE"
// matches claude with or without its quotes.
bool program_is(std::string_view word, std::string_view name) {
  if (const auto slash = word.find_last_of("/\\"); slash != std::string_view::npos) {
    word.remove_prefix(slash + 1);
  }
  while (!word.empty() && word.front() == '"') word.remove_prefix(1);
  while (!word.empty() && word.back() == '"') word.remove_suffix(1);
  if (const auto dot = word.rfind('.'); dot != std::string_view::npos) word = word.substr(0, dot);
  return text::ascii_lower(word) == text::ascii_lower(name);
}

bool is_claude_model_key(std::string_view name) {
  for (auto key : claude_model_keys()) {
    if (key == name) return true;
  }
  return false;
}

// Works out the words and the exported variables of a script. Programs other than claude get both
// unchanged. For claude, a non-empty ANTHROPIC_MODEL wins over a model given in the arguments. The
// tests read env, not out.env, so dropping exports at the end does not affect them.
ScriptCommand script_command(const std::vector<std::string>& program_words,
                             std::vector<std::string> args,
                             const std::map<std::string, std::string>& env) {
  ScriptCommand out;
  out.env.assign(env.begin(), env.end());
  const bool claude = !program_words.empty() && program_is(program_words.front(), "claude");
  if (claude) {
    auto model = env.find("ANTHROPIC_MODEL");
    if (model != env.end() && !model->second.empty()) {
      const std::string& m = model->second;
      std::vector<std::string> rewritten;
      bool seen = false;
      for (std::size_t i = 0; i < args.size(); ++i) {
        // With the model b, {--model, a, --x} becomes {--model, b, --x}. A --model at the very end
        // has no old value to skip, but still gets the new one.
        if (args[i] == "--model") {
          rewritten.push_back(args[i]);
          rewritten.push_back(m);
          ++i;  // the old value goes
          seen = true;
        } else if (args[i].starts_with("--model=")) {
          rewritten.push_back("--model=" + m);
          seen = true;
        } else {
          rewritten.push_back(args[i]);
        }
      }
      if (!seen) {
        rewritten.push_back("--model");
        rewritten.push_back(m);
      }
      args = std::move(rewritten);
    }
    // One non-empty variable of the four is enough to drop the model variables from the exports. A
    // value in ANTHROPIC_MODEL is not lost by this, as it has been carried into --model above.
    bool connected = false;
    for (std::string_view key :
         {"ANTHROPIC_BASE_URL", "ANTHROPIC_MODEL", "ANTHROPIC_API_KEY", "ANTHROPIC_AUTH_TOKEN"}) {
      auto it = env.find(std::string(key));
      if (it != env.end() && !it->second.empty()) connected = true;
    }
    if (connected) {
      std::erase_if(out.env, [](const auto& entry) { return is_claude_model_key(entry.first); });
    }
  }
  out.words = program_words;
  out.words.insert(out.words.end(), args.begin(), args.end());
  return out;
}

// Takes the program as one command text and splits it here, whereas write_sh_script takes finished
// words.
std::string write_launch_script(const LaunchPlan& plan, std::string_view program,
                                const std::vector<std::string>& args,
                                const std::optional<std::string>& child_path) {
  const auto command = script_command(split_command_line(program, {}), args, plan.env);
  const std::vector<std::string>& words = command.words;
  std::string s;
  s += "$Host.UI.RawUI.WindowTitle = " + ps_literal("Quillbay - " + plan.window_label) + "\n";
  // The file holds the environment values in plain text, so it is deleted before the program
  // starts; PowerShell has read it whole by then. The repeat at the end covers a first attempt
  // that failed.
  s += "$scriptPath = $MyInvocation.MyCommand.Path\n";
  s += "if ($scriptPath) { Remove-Item -LiteralPath $scriptPath -Force -ErrorAction "
       "SilentlyContinue }\n";
  s += "Write-Host '# Quillbay profile: " + escape_single_quotes(plan.window_label) + "'\n";
  for (const auto& [name, value] : command.env)
    s += "$env:" + name + " = " + ps_literal(value) + "\n";
  // Written after the plan's variables, so this value replaces a Path set among them. A blank one
  // is left out, as it would empty the search path.
  if (child_path && !text::trim_unicode_whitespace(*child_path).empty()) {
    s += "$env:Path = " + ps_literal(*child_path) + "\n";
  }
  // Comes after the exports, so a NO_COLOR from the plan is removed too, while its COLORTERM and
  // CLICOLOR are kept unless empty.
  s += "Remove-Item Env:NO_COLOR -ErrorAction SilentlyContinue\n";
  s += "if (-not $env:TERM -or $env:TERM -eq 'dumb') { $env:TERM = 'xterm-256color' }\n";
  s += "if (-not $env:COLORTERM) { $env:COLORTERM = 'truecolor' }\n";
  s += "if (-not $env:CLICOLOR) { $env:CLICOLOR = '1' }\n";
  s += "Set-Location -LiteralPath " + ps_literal(text::path_display(plan.workspace)) + "\n";
  if (words.empty()) {
    s += "\n";
  } else {
    s += "$qbCommand = " + ps_literal(words.front()) + "\n";
    // Each line of the array is one element, and the splat passes each element as one argument, so
    // spaces inside a word do not split it.
    s += "$qbArgs = @(\n";
    for (std::size_t i = 1; i < words.size(); ++i) s += "  " + ps_literal(words[i]) + "\n";
    s += ")\n";
    s += "& $qbCommand @qbArgs\n";
  }
  // The probe begins with "if ($?)", which reads the outcome of the statement before it, so
  // nothing may be written between the program call and the probe.
  if (plan.windows_process_probe)
    s += render_process_probe(ps_literal(*plan.windows_process_probe));
  for (const auto& path : plan.cleanup_paths) {
    s += "Remove-Item -LiteralPath " + ps_literal(path) + " -Force -ErrorAction SilentlyContinue\n";
  }
  // Remove-Item does not touch $LASTEXITCODE, so this still sees the program's code after the
  // cleanup. It is null when no native program has run.
  s += "if ($LASTEXITCODE -ne $null -and $LASTEXITCODE -ne 0) {\n";
  s += "  Write-Host \"`nCommand exited with code $LASTEXITCODE\"\n";
  s += "}\n";
  s += "$scriptPath = $MyInvocation.MyCommand.Path\n";
  s += "if ($scriptPath) { Remove-Item -LiteralPath $scriptPath -Force -ErrorAction "
       "SilentlyContinue }\n";
  return s;
}

std::string sh_quote(std::string_view text) {
  // Inside single quotes sh takes all other characters literally, so only the quote needs care:
  // it's becomes 'it'\''s', which closes the string, adds an escaped quote and opens it again.
  return "'" + text::replace_all(text, "'", "'\\''") + "'";
}

std::string title_text(std::string_view label) {
  std::string out;
  for (std::size_t i = 0; i < label.size();) {
    const auto s = text::scalar_at(label, i);
    const char32_t c = s.value;
    // An ESC or BEL in a label would end the title sequence early and let the rest act on the
    // terminal. The range 0x80 to 0x9f is tested on whole characters, since such bytes also occur
    // inside ordinary UTF-8 text.
    if (!(c < 0x20 || c == 0x7f || (c >= 0x80 && c <= 0x9f))) out.append(label.substr(i, s.length));
    i += s.length;
  }
  return out;
}

std::string write_sh_script(const LaunchPlan& plan, const std::vector<std::string>& program_words,
                            const std::vector<std::string>& args,
                            const std::optional<std::string>& child_path) {
  const auto command = script_command(program_words, args, plan.env);
  std::string s;
  // The title is an argument for %s and not part of the format, so a percent sign in a label
  // prints as it stands.
  s += "printf '\\033]0;%s\\007' " + sh_quote(title_text("Quillbay - " + plan.window_label)) + "\n";
  // The shell has the file open and can read on after its name is gone.
  s += "rm -f -- \"$0\"\n";
  s += "printf '%s\\n' " + sh_quote("# Quillbay profile: " + plan.window_label) + "\n";
  // The name stands outside the quotes, so it must already be a valid variable name.
  for (const auto& [name, value] : command.env)
    s += "export " + name + "=" + sh_quote(value) + "\n";
  if (child_path && !text::trim_unicode_whitespace(*child_path).empty()) {
    s += "export PATH=" + sh_quote(*child_path) + "\n";
  }
  s += "unset NO_COLOR\n";
  s += "if [ -z \"${TERM:-}\" ] || [ \"$TERM\" = dumb ]; then export TERM=xterm-256color; fi\n";
  s += "if [ -z \"${COLORTERM:-}\" ]; then export COLORTERM=truecolor; fi\n";
  s += "if [ -z \"${CLICOLOR:-}\" ]; then export CLICOLOR=1; fi\n";
  // The program runs only if the workspace can be entered; otherwise the status is 1 and the
  // cleanup and report below still happen. The "--" keeps a path that starts with a dash from
  // being read as an option.
  s += "if cd -- " + sh_quote(text::path_display(plan.workspace)) + "; then\n";
  if (command.words.empty()) {
    s += "  qb_status=0\n";
  } else {
    s += " ";
    for (const auto& word : command.words) s += " " + sh_quote(word);
    // Saved at once, because the next command overwrites $?.
    s += "\n  qb_status=$?\n";
  }
  s += "else\n  qb_status=1\nfi\n";
  // Keeps the timing of the desktop templates: rounds 1 to 3 only wait, and pgrep looks for the
  // exact process name from round 4 to 10. A failed program skips the wait.
  if (plan.windows_process_probe) {
    s += "if [ \"$qb_status\" -eq 0 ]; then\n";
    s += "  qb_attempt=1\n";
    s += "  while [ \"$qb_attempt\" -le 10 ]; do\n";
    s += "    sleep 0.5\n";
    s += "    if [ \"$qb_attempt\" -ge 4 ] && pgrep -x " + sh_quote(*plan.windows_process_probe) +
         " >/dev/null 2>&1; then break; fi\n";
    s += "    qb_attempt=$((qb_attempt + 1))\n";
    s += "  done\n";
    s += "fi\n";
  }
  for (const auto& path : plan.cleanup_paths) s += "rm -f -- " + sh_quote(path) + "\n";
  s += "if [ \"$qb_status\" -ne 0 ]; then\n";
  s += "  printf '\\n%s\\n' \"Command exited with code $qb_status\"\n";
  s += "fi\n";
  s += "rm -f -- \"$0\"\n";
  // Keeps the window open with an interactive shell that inherits the exported variables. It must
  // come last, as exec replaces the script's shell; with a process probe set, the script simply
  // ends.
  if (!plan.windows_process_probe) s += "exec \"${SHELL:-/bin/sh}\"\n";
  return s;
}

}  // namespace qb::launcher::platform
