#pragma once

// Turning a resolved launch into something a shell or the operating system runs, with every
// value that comes from outside (a working folder, a session id, an argument) kept as data: it is
// quoted for the target shell or passed as an argument of its own, never spliced into a command
// line as it is.
//
// The Linux launch runs the command directly when it is plain words, otherwise through the user's
// shell with "-c". The Windows builders (PowerShell, cmd.exe, Windows Terminal) are pure functions
// producing the text that would be handed to the system.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qb::resources {

enum class ShellKind : std::uint8_t { Posix, PowerShell, Cmd };

// POSIX sh single-quoting: 'it'\''s'. Every byte other than the quote is literal inside.
std::string posix_quote(std::string_view value);

// PowerShell single-quoting: 'it''s'. The typographic single quotes PowerShell also accepts as
// quotes (U+2018 to U+201B) are doubled as well.
std::string powershell_quote(std::string_view value);

// One argument of a Windows command line, quoted so that CommandLineToArgvW gives it back.
std::string windows_arg_quote(std::string_view value);

// A Windows command line from separate arguments.
std::string windows_command_line(std::span<const std::string> argv);

// `value` quoted for `shell`. cmd.exe gets the Windows quoting with every cmd metacharacter
// caret-escaped. Fails for a NUL character (no shell can carry it) and, for cmd.exe, for a line
// break, which ends a cmd command whatever its quoting.
std::expected<std::string, std::string> shell_quote(ShellKind shell, std::string_view value);

// The catalog command line followed by `args`, each quoted for `shell`.
std::expected<std::string, std::string> shell_command_line(ShellKind shell,
                                                           std::string_view command,
                                                           std::span<const std::string> args);

// A resume template with "{cwd}" and "{session_id}" replaced, in one pass from left to right, by
// the values quoted for `shell` (a value holding a placeholder's text is not replaced again).
std::expected<std::string, std::string> fill_resume_template(ShellKind shell,
                                                             std::string_view templ,
                                                             std::string_view cwd,
                                                             std::string_view session_id);

// The command split at blanks when it is plain words (letters, digits and _ @ % + = : , . / -,
// separated by spaces or tabs): words a shell would pass on unchanged, with no expansion,
// quoting, redirection or sequencing (a leading NAME=value, which a shell takes as a variable,
// is a word like any other here). Nothing when any other character appears or no word is there.
std::optional<std::vector<std::string>> plain_words(std::string_view command);

// The argument vector that runs `command` with `args` on Linux: the command's words and the
// arguments when the command is plain words (letters, digits and _ @ % + = : , . / -, separated
// by blanks), else `shell` "-c" with the command and the POSIX-quoted arguments.
std::vector<std::string> posix_launch_argv(std::string_view command,
                                           std::span<const std::string> args,
                                           std::string_view shell);

// The user's shell: $SHELL when it is an absolute path, else "/bin/sh".
std::string user_shell();

// PowerShell running `script` without profile or prompt (hidden background queries).
std::vector<std::string> powershell_script_argv(std::string_view script);

// PowerShell running `script` in a terminal window that stays open afterwards.
std::vector<std::string> powershell_terminal_argv(std::string_view script);

// The command line that runs `line` through cmd.exe: cmd.exe /d /s /c "<line>". With /s cmd.exe
// strips exactly the outer quotes, so `line` is passed as written; quote its values with
// shell_quote(ShellKind::Cmd, ...).
std::string cmd_command_line(std::string_view line);

// The Windows Terminal command line opening a new tab in `cwd` that runs `argv`. Windows Terminal
// splits its own command line at ";", so every ";" of the values is escaped as "\;".
std::string wt_command_line(std::string_view cwd, std::span<const std::string> argv);

}  // namespace qb::resources
