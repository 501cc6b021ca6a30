#pragma once

// The search path a newly started login of the user gets, as opposed to the one this program
// inherited, and the addition of a folder to the user's stored search path.
//
// Sources on this platform: the machine PATH is the PATH="..." line of /etc/environment (read by
// pam_env at every login); the user PATH is what a login shell ends up with after its profile
// scripts ($SHELL -l -c, bounded by a time-out; a shell that does not answer in time is killed
// with its process group). Adding a folder appends one export line to ~/.profile.

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/process/env/child_run.h"
#include "core/process/env/env.h"

namespace qb::process::env {

inline constexpr std::chrono::seconds kLoginShellTimeout{10};

// The variables of an environment file of the /etc/environment form: NAME=value lines, an
// optional leading "export ", values optionally in matching single or double quotes, "#"
// comment lines. Empty when the file cannot be read.
EnvMap read_env_file(const std::filesystem::path& file);

// The PATH of a login shell: `shell_env`'s SHELL (else /bin/sh) run as a login shell that
// prints its PATH, with `shell_env` as its whole environment. Nothing when the shell cannot be
// started, does not answer within `timeout` (it is then killed) or prints no answer.
std::optional<std::string> read_login_shell_path(const EnvMap& shell_env,
                                                 std::chrono::milliseconds timeout);

// The PATH in the output of that login shell: the text between the last two answer marks, so
// that whatever its profile scripts print around the answer is ignored; none without two marks.
std::optional<std::string> login_shell_answer(std::string_view out);

// Expands %NAME% references from `vars` (names in upper case; the written name is upper-cased
// for the look-up). Unknown references and a lone "%" stay as written. Up to eight passes, so
// values that hold references expand too; a self-referring value stops after the eighth.
std::string expand_env_refs(std::string_view text, const EnvMap& vars);

// Merges search paths in order: pieces trimmed, blank ones dropped, and a piece whose folder
// (trailing "/" ignored, ASCII case ignored) came before is skipped. Nothing when no piece is
// left.
std::optional<std::string> merge_search_paths(const std::vector<std::optional<std::string>>& paths);

struct LoginPathSources {
  EnvMap machine;                        // variables of the machine environment file
  EnvMap user;                           // the user's login variables (PATH from the login shell)
  EnvMap current;                        // this program's environment as it is now
  std::optional<std::string> base_path;  // PATH of the base environment
};

// Machine PATH, then user PATH, then the current PATH, merged; the base environment's PATH when
// both the machine and the user sources are empty or nothing is left after merging.
std::optional<std::string> compute_login_path(const LoginPathSources& sources);

struct LoginPathSetup {
  std::filesystem::path machine_env_file = "/etc/environment";
  EnvMap current_env;
  std::optional<EnvMap> shell_env;  // the login shell's environment; current_env when unset
  std::chrono::milliseconds shell_timeout = kLoginShellTimeout;
};

// The login PATH from the machine file, a login shell and `setup.current_env`, computed anew.
std::optional<std::string> login_path(const LoginPathSetup& setup);

// login_path with /etc/environment and this program's current environment; the login shell gets
// child_path() like every child.
std::optional<std::string> login_path();

// Whether a ":"-separated search path lists `folder` (blank pieces ignored; trailing "/" and
// ASCII case ignored on both sides).
bool search_path_lists(std::string_view path_value, std::string_view folder);

// The line that puts `folder` at the end of PATH, with the folder quoted for the shell.
std::string profile_export_line(std::string_view folder);

// Adds `folder` (created first when missing) to the user's stored PATH: when `stored_path`
// does not list it and `profile_file` does not hold its export line yet, the export line is
// appended to `profile_file`. Errors: the OS error text of creating the folder; "updating user
// PATH: " + the OS error text of writing the profile; "updating user PATH failed: ..." for a
// folder that cannot stand on a search path.
std::expected<void, std::string> add_to_user_path_in(const std::filesystem::path& folder,
                                                     const std::filesystem::path& profile_file,
                                                     const std::optional<std::string>& stored_path);

// add_to_user_path_in with ~/.profile and the login shell's PATH. Blocks for the login shell.
std::expected<void, std::string> add_to_user_path(const std::filesystem::path& folder);

// The Windows forms, kept as tested text. There the machine and user sources are the values of
// the registry's Environment keys (HKEY_LOCAL_MACHINE\SYSTEM\CurrentControlSet\Control\Session
// Manager\Environment and HKEY_CURRENT_USER\Environment, read by a Windows call that is not
// built here), search paths are ";"-separated, and a folder is added to the stored user PATH by a
// PowerShell script.

// merge_search_paths with ";" pieces: the key of a trimmed piece is the piece without trailing
// "\" or "/" characters, in ASCII lower case; the trimmed piece is kept as written.
std::optional<std::string> windows_merge_search_paths(
    const std::vector<std::optional<std::string>>& paths);

// The login PATH from the registry's machine and user maps: every name taken in ASCII upper case;
// %NAME% references expanded with the current environment's variables, overridden by the
// machine's and then the user's (PATH excepted), the expanded machine PATH standing for %PATH%
// in the user PATH; then machine, user and the current (unexpanded) PATH merged. The base PATH
// when both maps are empty or nothing is left after merging.
std::optional<std::string> windows_compute_login_path(const LoginPathSources& sources);

// The script that adds its first argument to the user's stored PATH: a blank PATH becomes the
// folder alone; a piece equal to the folder (letter case and trailing "\" ignored) leaves it as
// it is; otherwise the folder is appended after one ";".
extern const std::string_view kWindowsUserPathScript;

// powershell.exe -NoProfile -ExecutionPolicy Bypass -Command <script> <folder>, with `env` (the
// child environment) as its whole environment; started without a console window.
ChildSpec windows_add_to_user_path_command(std::string_view folder, EnvMap env);

// The error of a PowerShell run of that script that ended with a non-zero exit code:
// "updating user PATH failed: " and its standard error, made valid UTF-8 and trimmed.
std::string windows_user_path_failure(std::string_view stderr_text);

}  // namespace qb::process::env
