/*
 * Builds the argument vectors and command lines for launches, quoting values by the rules of
 * whichever program will parse them. The low-level quoting functions each follow one syntax;
 * shell_quote picks among them and refuses values the shell cannot carry, and shell_command_line
 * and fill_resume_template build on it and pass its error on. On the POSIX side plain_words
 * decides whether a command can run without a shell at all. The functions keep no state, and only
 * user_shell reads the environment.
 */
#include "core/resources/launch_shell.h"

#include "core/text/unicode.h"

#include <cstdlib>
#include <optional>

namespace qb::resources {
namespace {

bool is_plain_word_char(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("_@%+=:,./-").find(c) != std::string_view::npos;
}

}  // namespace

std::optional<std::vector<std::string>> plain_words(std::string_view command) {
  std::vector<std::string> words;
  std::string word;
  for (char c : command) {
    if (c == ' ' || c == '\t') {
      // Runs of blanks yield no empty words. The clear() that follows is needed because a
      // moved-from string has unspecified content.
      if (!word.empty()) words.push_back(std::move(word));
      word.clear();
    } else if (is_plain_word_char(c)) {
      word.push_back(c);
    } else {
      return std::nullopt;
    }
  }
  if (!word.empty()) words.push_back(std::move(word));
  if (words.empty()) return std::nullopt;
  return words;
}

std::string posix_quote(std::string_view value) {
  std::string out = "'";
  for (char c : value) {
    if (c == '\'') {
      // Nothing can be escaped inside single quotes, so this closes the string, adds an escaped
      // quote and opens it again.
      out += "'\\''";
    } else {
      out += c;
    }
  }
  out += '\'';
  return out;
}

std::string powershell_quote(std::string_view value) {
  std::string out = "'";
  for (std::size_t i = 0; i < value.size(); ++i) {
    std::string_view rest = value.substr(i);
    // U+2018..U+201B are E2 80 98..9B in UTF-8.
    if (rest.size() >= 3 && rest.starts_with("\xE2\x80") &&
        static_cast<unsigned char>(rest[2]) >= 0x98 &&
        static_cast<unsigned char>(rest[2]) <= 0x9B) {
      // The three bytes are one character and must be doubled as a unit; doubling single bytes
      // would break the UTF-8. The index skips two, and the loop's own step covers the third.
      out.append(rest.substr(0, 3));
      out.append(rest.substr(0, 3));
      i += 2;
      continue;
    }
    out += value[i];
    if (value[i] == '\'') out += '\'';
  }
  out += '\'';
  return out;
}

std::string windows_arg_quote(std::string_view value) {
  // An empty value must be quoted: written bare it would vanish from the command line and shift
  // the arguments after it.
  if (!value.empty() && value.find_first_of(" \t\n\v\"") == std::string_view::npos) {
    return std::string(value);
  }
  std::string out = "\"";
  std::size_t backslashes = 0;
  for (char c : value) {
    // Backslashes are held back until the next character shows whether they stand before a quote.
    // For a\"b one is pending at the quote, so three are written before it: "a\\\"b". In C:\my dir
    // the one pending at the m is written once.
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    // Backslashes before a quote are doubled and the quote escaped; elsewhere they are literal.
    out.append(c == '"' ? backslashes * 2 + 1 : backslashes, '\\');
    backslashes = 0;
    out += c;
  }
  out.append(backslashes * 2, '\\');  // they precede the closing quote
  out += '"';
  return out;
}

std::string windows_command_line(std::span<const std::string> argv) {
  std::string out;
  for (const std::string& arg : argv) {
    // Testing `out` is enough to place the separators, since even an empty first argument is
    // written as two quotes.
    if (!out.empty()) out += ' ';
    out += windows_arg_quote(arg);
  }
  return out;
}

std::expected<std::string, std::string> shell_quote(ShellKind shell, std::string_view value) {
  // Checked before the shell is chosen, as it holds for all of them.
  if (value.find('\0') != std::string_view::npos) {
    return std::unexpected(std::string("a shell cannot carry a NUL character in a value"));
  }
  switch (shell) {
    case ShellKind::Posix:
      return posix_quote(value);
    case ShellKind::PowerShell:
      return powershell_quote(value);
    case ShellKind::Cmd:
      break;
  }
  if (value.find_first_of("\r\n") != std::string_view::npos) {
    return std::unexpected(std::string("cmd.exe cannot carry a line break in a value"));
  }
  // Quoted for the program's own argument parsing, then every character cmd.exe treats
  // specially (the quotes included, so that cmd's quote state never changes) caret-escaped.
  std::string out;
  // The value a&b needs no quotes and becomes a^&b, while a b is quoted first and becomes ^"a b^".
  // The order matters: the carets must also cover the quotes that windows_arg_quote adds.
  for (char c : windows_arg_quote(value)) {
    if (std::string_view("()%!^\"<>&|").find(c) != std::string_view::npos) out += '^';
    out += c;
  }
  return out;
}

std::expected<std::string, std::string> shell_command_line(ShellKind shell,
                                                           std::string_view command,
                                                           std::span<const std::string> args) {
  // The command is taken as shell text and not quoted, so it must come from the catalog rather
  // than from outside.
  std::string out(command);
  for (const std::string& arg : args) {
    auto quoted = shell_quote(shell, arg);
    if (!quoted) return quoted;
    if (!out.empty()) out += ' ';
    out += *quoted;
  }
  return out;
}

std::expected<std::string, std::string> fill_resume_template(ShellKind shell,
                                                             std::string_view templ,
                                                             std::string_view cwd,
                                                             std::string_view session_id) {
  // Both values are quoted before the template is looked at, so one that cannot be quoted is an
  // error even if the template never uses it.
  auto quoted_cwd = shell_quote(shell, cwd);
  if (!quoted_cwd) return quoted_cwd;
  auto quoted_id = shell_quote(shell, session_id);
  if (!quoted_id) return quoted_id;
  constexpr std::string_view kCwd = "{cwd}";
  constexpr std::string_view kSession = "{session_id}";
  std::string out;
  std::size_t pos = 0;
  // Only the template is scanned, never the output: a folder named {session_id} is written out
  // quoted and left alone.
  while (pos < templ.size()) {
    std::string_view rest = templ.substr(pos);
    if (rest.starts_with(kCwd)) {
      out += *quoted_cwd;
      pos += kCwd.size();
    } else if (rest.starts_with(kSession)) {
      out += *quoted_id;
      pos += kSession.size();
    } else {
      out += templ[pos++];
    }
  }
  return out;
}

std::vector<std::string> posix_launch_argv(std::string_view command,
                                           std::span<const std::string> args,
                                           std::string_view shell) {
  // "claude code" with the argument "a b" gives claude, code, a b, with no quoting since no shell
  // parses it. A command with a character such as $ or a quote, or one that is blank, goes to the
  // shell instead.
  if (auto words = plain_words(command)) {
    words->insert(words->end(), args.begin(), args.end());
    return std::move(*words);
  }
  std::string line(command);
  for (const std::string& arg : args) line += ' ' + posix_quote(arg);
  return {std::string(shell), "-c", std::move(line)};
}

std::string user_shell() {
  const char* shell = std::getenv("SHELL");
  // The first-character test also turns down an empty $SHELL, whose first character is the
  // terminating NUL.
  if (shell != nullptr && shell[0] == '/') return shell;
  return "/bin/sh";
}

std::vector<std::string> powershell_script_argv(std::string_view script) {
  return {"powershell.exe", "-NoProfile", "-NonInteractive", "-Command", std::string(script)};
}

std::vector<std::string> powershell_terminal_argv(std::string_view script) {
  return {"powershell.exe", "-NoLogo", "-NoExit", "-Command", std::string(script)};
}

std::string cmd_command_line(std::string_view line) {
  // /d keeps cmd.exe from running the AutoRun commands of the registry first.
  return "cmd.exe /d /s /c \"" + std::string(line) + "\"";
}

std::string wt_command_line(std::string_view cwd, std::span<const std::string> argv) {
  // Semicolons are escaped before quoting, so that the quoting sees the final text: "a; b" turns
  // into a\; b and is then put in quotes for its space.
  std::string out = "wt.exe new-tab -d " + windows_arg_quote(text::replace_all(cwd, ";", "\\;"));
  for (const std::string& arg : argv)
    out += ' ' + windows_arg_quote(text::replace_all(arg, ";", "\\;"));
  return out;
}

}  // namespace qb::resources
