#pragma once

// Pure text builders for what runs in a pseudo-terminal: the PowerShell launch script and its
// -EncodedCommand form (the Windows shell), the POSIX shell script used on Linux, the error
// scripts that replace an agent command that could not be resolved, and the terminal colour
// query replies.

#include <optional>
#include <string>
#include <string_view>

namespace qb::pty::scripts {

// PowerShell: "Set-Location -LiteralPath '<cwd>'" (single quotes doubled) when a cwd is given,
// then, when the command is not blank, the command unchanged and the line that exits with the
// command's exit code. Lines joined with CR LF, no final line end.
std::string launch_script(std::optional<std::string_view> cwd,
                          std::optional<std::string_view> command);

// The script as UTF-16LE code units in standard base64 with padding (PowerShell's
// -EncodedCommand form). Invalid UTF-8 bytes count as U+FFFD.
std::string encode_powershell_script(std::string_view script);

// "Write-Error '<message>'; exit 127" with single quotes of the message doubled.
std::string powershell_error_script(std::string_view message);

// A word for a POSIX shell: the text between single quotes, each ' written as '\''.
std::string sh_quote(std::string_view text);

// POSIX shell: "cd -- '<cwd>'" when a cwd is given, then the command unchanged when it is not
// blank; lines joined with LF. A shell running it with -c exits with the command's exit code.
std::string posix_launch_script(std::optional<std::string_view> cwd,
                                std::optional<std::string_view> command);

// "printf '%s\n' '<message>' >&2; exit 127": prints the message on standard error and fails
// with 127, the POSIX counterpart of powershell_error_script.
std::string posix_error_script(std::string_view message);

// The OSC reply that reports a colour: ESC "]<code>;rgb:RRRR/GGGG/BBBB" ESC "\" for a colour
// written as six hexadecimal digits RRGGBB (each pair doubled, case kept). `code` is 10 for the
// foreground and 11 for the background.
std::string osc_color_reply(int code, std::string_view rrggbb);

// Whether `bytes` holds the foreground (OSC 10) or background (OSC 11) colour query, terminated
// by ST (ESC \) or BEL.
bool has_foreground_query(std::string_view bytes);
bool has_background_query(std::string_view bytes);

}  // namespace qb::pty::scripts
