/*
 * Works out the search path of a fresh login by merging the machine file's PATH, the login shell's
 * answer and the current PATH, and adds a folder to that path by appending a line to the user's
 * profile. Gathering the sources is kept apart from computing the result, so the computing
 * functions work on plain maps and text. The Linux and Windows merges share one routine and differ
 * in separator and trailing characters. An addition first asks the login shell what it already
 * lists, then looks through the profile, and writes only when both lack the folder.
 */
#include "core/process/env/login_path.h"

#include <fcntl.h>
#include <unistd.h>

#include <system_error>
#include <unordered_set>

#include "core/config/paths.h"
#include "core/fs/read.h"
#include "core/platform/error.h"
#include "core/platform/search_path.h"
#include "core/process/env/child_run.h"
#include "core/process/env/npm.h"
#include "core/resources/launch_shell.h"
#include "core/text/trim.h"
#include "core/text/unicode.h"

namespace qb::process::env {

namespace fs = std::filesystem;

namespace {

// Brackets the answer of the login shell, so that whatever its profile scripts print around it
// is ignored.
constexpr std::string_view kAnswerMark = "__QB_LOGIN_PATH__";
// Bounds the expansion of values that refer to themselves or to each other, which would otherwise
// not come to an end.
constexpr int kMaxExpansionPasses = 8;

// How a platform writes a search path: the list separator and the characters that may end a
// folder without changing it.
struct PathListForm {
  char separator;
  std::string_view trailing;
};

constexpr PathListForm kLinuxForm{platform::kPathSeparator, "/"};
constexpr PathListForm kWindowsForm{';', "\\/"};

// May strip everything: "/" becomes "", so callers have to sort out blank pieces before they
// compare results.
std::string_view without_trailing(std::string_view s, std::string_view trailing) {
  while (!s.empty() && trailing.find(s.back()) != std::string_view::npos) s.remove_suffix(1);
  return s;
}

std::string_view without_trailing_slashes(std::string_view s) {
  return without_trailing(s, kLinuxForm.trailing);
}

// Changes a to z alone, whatever the locale, so the bytes of UTF-8 names stay intact.
std::string ascii_upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// The pieces of `paths` in order, trimmed, blank ones dropped, a piece whose folder came before
// skipped; joined with the form's separator. Nothing when no piece is left.
std::optional<std::string> merge_in_form(const std::vector<std::optional<std::string>>& paths,
                                         const PathListForm& form) {
  std::string out;
  bool any = false;
  std::unordered_set<std::string> seen;
  for (const auto& path : paths) {
    if (!path) continue;
    std::string_view rest = *path;
    // Runs once more after the last separator, to take the final piece. For ":" the text "/a/:
    // :/A:/b" gives "/a/", a blank, "/A" and "/b", and the result is "/a/:/b".
    for (bool more = true; more;) {
      const auto sep = rest.find(form.separator);
      more = sep != std::string_view::npos;
      const std::string_view piece = text::trim_unicode_whitespace(rest.substr(0, sep));
      rest.remove_prefix(more ? sep + 1 : rest.size());
      if (piece.empty()) continue;
      // The lower-case key without trailing characters serves the comparison alone; the first
      // spelling met is the one written out.
      if (!seen.insert(text::ascii_lower(without_trailing(piece, form.trailing))).second) continue;
      if (any) out += form.separator;
      out += piece;
      any = true;
    }
  }
  if (!any) return std::nullopt;
  return out;
}

// Lets find_path_value, which looks for the exact name, find a Windows entry spelled "Path", and
// lets references be looked up by upper-case name.
EnvMap with_upper_names(const EnvMap& env) {
  EnvMap out;
  for (const auto& [name, value] : env) out.insert_or_assign(ascii_upper(name), value);
  return out;
}

// One pass from left to right. Inserted values are not scanned again, so with A = "%B%" the text
// "%A%" becomes "%B%", and the next pass resolves B.
std::string expand_once(std::string_view text, const EnvMap& vars) {
  std::string out;
  for (;;) {
    auto open = text.find('%');
    out += text.substr(0, open);
    if (open == std::string_view::npos) return out;
    auto close = text.find('%', open + 1);
    if (close == std::string_view::npos) {
      out += text.substr(open);
      return out;
    }
    const std::string_view name = text.substr(open + 1, close - open - 1);
    auto it = vars.find(ascii_upper(name));
    if (it != vars.end()) {
      out += it->second;
    } else {
      // Both percent signs are used up here, so the closing one cannot open another reference: in
      // "%x%A%" with x unknown, "A%" is left over and stays as written.
      out += '%';
      out += name;
      out += '%';
    }
    text.remove_prefix(close + 1);
  }
}

}  // namespace

EnvMap read_env_file(const fs::path& file) {
  EnvMap out;
  const std::string content = qb::fs::read_file(file).value_or("");
  for (std::string_view lines = content; !lines.empty();) {
    const auto eol = lines.find('\n');
    std::string_view rest = text::trim_ascii(lines.substr(0, eol), text::kSpaceTabCrLf);
    lines.remove_prefix(eol == std::string_view::npos ? lines.size() : eol + 1);
    if (rest.empty() || rest.front() == '#') continue;
    if (rest.starts_with("export ")) rest = text::trim_ascii(rest.substr(7), text::kSpaceTabCrLf);
    auto eq = rest.find('=');
    // Splits at the first "=", so a value may hold more of them; a line without a name is skipped.
    if (eq == std::string_view::npos || eq == 0) continue;
    std::string_view name = text::trim_ascii(rest.substr(0, eq), text::kSpaceTabCrLf);
    std::string_view value = text::trim_ascii(rest.substr(eq + 1), text::kSpaceTabCrLf);
    // The length check keeps a value that is a single quote character from counting as its own
    // closing quote. One pair is removed, and nothing inside is unescaped.
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
        value.back() == value.front()) {
      value = value.substr(1, value.size() - 2);
    }
    // A later line for the same name replaces the earlier one.
    out.insert_or_assign(std::string(name), std::string(value));
  }
  return out;
}

std::optional<std::string> read_login_shell_path(const EnvMap& shell_env,
                                                 std::chrono::milliseconds timeout) {
  std::string shell = "/bin/sh";
  if (auto it = shell_env.find("SHELL"); it != shell_env.end() && !it->second.empty()) {
    shell = it->second;
  }
  const std::string mark(kAnswerMark);
  // PATH is handed to printf as an argument and not as part of the format, so a "%" in a folder
  // name is printed as it is.
  ChildSpec spec{.program = shell,
                 .args = {"-l", "-c", "printf '" + mark + "%s" + mark + "' \"$PATH\""},
                 .env = shell_env,
                 .cwd = {}};
  auto result = run_child_blocking(std::move(spec), timeout);
  // The exit status is not consulted; whether there is an answer depends on the marks in the
  // output.
  if (!result || result->timed_out) return std::nullopt;
  return login_shell_answer(result->out);
}

std::optional<std::string> login_shell_answer(std::string_view out) {
  auto end = out.rfind(kAnswerMark);
  // The size check keeps the subtraction below from wrapping around. Starting that far back also
  // stops the opening mark from overlapping the closing one. Two marks side by side give an empty
  // string, which differs from no answer.
  if (end == std::string_view::npos || end < kAnswerMark.size()) return std::nullopt;
  auto begin = out.rfind(kAnswerMark, end - kAnswerMark.size());
  if (begin == std::string_view::npos) return std::nullopt;
  begin += kAnswerMark.size();
  return std::string(out.substr(begin, end - begin));
}

std::string expand_env_refs(std::string_view text, const EnvMap& vars) {
  std::string current(text);
  for (int pass = 0; pass < kMaxExpansionPasses; ++pass) {
    std::string next = expand_once(current, vars);
    // An unchanged text means nothing is left to expand. With X = "%X%a" that does not happen:
    // "%X%" gains one "a" per pass and is returned after the eighth as "%X%aaaaaaaa".
    if (next == current) return next;
    current = std::move(next);
  }
  return current;
}

std::optional<std::string> merge_search_paths(
    const std::vector<std::optional<std::string>>& paths) {
  return merge_in_form(paths, kLinuxForm);
}

std::optional<std::string> compute_login_path(const LoginPathSources& sources) {
  // It is the maps that must be empty, not their PATH: a machine file that sets just LANG still
  // leads on to the merge.
  if (sources.machine.empty() && sources.user.empty()) return sources.base_path;
  // The machine file and the login shell give finished values: neither has a reference syntax
  // to expand.
  auto merged = merge_search_paths({find_path_value(sources.machine), find_path_value(sources.user),
                                    find_path_value(sources.current)});
  return merged ? merged : sources.base_path;
}

std::optional<std::string> login_path(const LoginPathSetup& setup) {
  LoginPathSources sources;
  sources.machine = read_env_file(setup.machine_env_file);
  // Without an answer the user map stays empty, which compute_login_path reads as a missing
  // source.
  if (auto user_path =
          read_login_shell_path(setup.shell_env.value_or(setup.current_env), setup.shell_timeout)) {
    sources.user.emplace(platform::kPathName, std::move(*user_path));
  }
  sources.current = setup.current_env;
  sources.base_path = find_path_value(shared_env_cache());
  return compute_login_path(sources);
}

std::optional<std::string> login_path() {
  return login_path(LoginPathSetup{.current_env = read_process_env(), .shell_env = child_path()});
}

bool search_path_lists(std::string_view path_value, std::string_view folder) {
  const std::string_view wanted = without_trailing_slashes(folder);
  for (const auto& piece : platform::split_path_list(path_value)) {
    // Without this skip an empty piece would match the folder "/", since both are empty once
    // trailing slashes are gone.
    if (text::trim_unicode_whitespace(piece).empty()) continue;
    if (same_folder_text(without_trailing_slashes(piece), wanted)) return true;
  }
  return false;
}

// $PATH is left for the shell to expand when the profile runs. add_to_user_path_in recognises an
// earlier addition by this exact text, so another wording would no longer match lines already
// written.
std::string profile_export_line(std::string_view folder) {
  return "export PATH=\"$PATH\":" + resources::posix_quote(folder);
}

std::expected<void, std::string> add_to_user_path_in(
    const fs::path& folder, const fs::path& profile_file,
    const std::optional<std::string>& stored_path) {
  // A search path cannot hold a folder whose name has the separator in it.
  const std::string text = strip_verbatim_prefix(folder).string();
  // "/opt/a:b" would be read back as "/opt/a" and "b", and a line feed would split the export
  // line, which the line-by-line search below could then not find.
  if (text.find(platform::kPathSeparator) != std::string::npos ||
      text.find('\n') != std::string::npos) {
    return std::unexpected("updating user PATH failed: the folder name holds \":\" or a line feed");
  }
  std::error_code ec;
  // The link itself is examined, not its target, so a dangling symbolic link counts as present and
  // no folder is created over it.
  if (!fs::exists(fs::symlink_status(folder, ec))) {
    fs::create_directories(folder, ec);
    if (ec) return std::unexpected(platform::os_error_text(ec));
  }
  if (stored_path && search_path_lists(*stored_path, text)) return {};

  const std::string line = profile_export_line(text);
  std::string existing;
  if (auto content = qb::fs::read_file(profile_file)) {
    // A missing profile counts as empty. Any other read error ends the call before writing,
    // because an existing export line could not be ruled out.
    existing = std::move(*content);
  } else if (content.error().cause != std::errc::no_such_file_or_directory) {
    return std::unexpected("updating user PATH: " + platform::os_error_text(content.error().cause));
  }
  // When the login shell gave no answer, this search alone prevents a second copy of the line.
  for (std::string_view rest = existing; !rest.empty();) {
    auto eol = rest.find('\n');
    if (text::trim_ascii(rest.substr(0, eol), text::kSpaceTabCrLf) == line) return {};
    rest.remove_prefix(eol == std::string_view::npos ? rest.size() : eol + 1);
  }

  std::string addition;
  // Without this line feed the export would be glued to an unfinished last line of the profile.
  if (!existing.empty() && existing.back() != '\n') addition += '\n';
  addition += line + "\n";
  // O_APPEND without O_TRUNC keeps the present content and puts each write at the current end of
  // the file.
  const int fd = ::open(profile_file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0)
    return std::unexpected("updating user PATH: " +
                           platform::os_error_text(platform::last_error()));
  std::string_view pending = addition;
  while (!pending.empty()) {
    // write may take fewer bytes than asked, so the loop goes on with the rest; an interruption by
    // a signal is simply retried.
    const ssize_t n = ::write(fd, pending.data(), pending.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Taken before close, which may overwrite errno.
      const auto error = platform::last_error();
      ::close(fd);
      return std::unexpected("updating user PATH: " + platform::os_error_text(error));
    }
    pending.remove_prefix(static_cast<std::size_t>(n));
  }
  // Some file systems report a failed write only on close, so success is returned after this
  // check.
  if (::close(fd) != 0) {
    return std::unexpected("updating user PATH: " +
                           platform::os_error_text(platform::last_error()));
  }
  return {};
}

std::expected<void, std::string> add_to_user_path(const fs::path& folder) {
  const auto stored = read_login_shell_path(child_path(), kLoginShellTimeout);
  return add_to_user_path_in(folder, config::home_dir() / ".profile", stored);
}

std::optional<std::string> windows_merge_search_paths(
    const std::vector<std::optional<std::string>>& paths) {
  return merge_in_form(paths, kWindowsForm);
}

std::optional<std::string> windows_compute_login_path(const LoginPathSources& sources) {
  if (sources.machine.empty() && sources.user.empty()) return sources.base_path;
  const EnvMap current = with_upper_names(sources.current);
  const EnvMap machine = with_upper_names(sources.machine);
  const EnvMap user = with_upper_names(sources.user);
  const std::string path_name(platform::kPathName);

  // A user value wins over a machine value, which wins over the program's own.
  EnvMap vars = current;
  // Keeps %PATH% in the machine value from expanding to this program's own PATH; it stays as
  // written there.
  vars.erase(path_name);
  for (const EnvMap* layer : {&machine, &user}) {
    for (const auto& [name, value] : *layer) {
      if (name != path_name) vars.insert_or_assign(name, value);
    }
  }
  std::optional<std::string> machine_path = find_path_value(machine);
  // The order matters, as the user value may build on the machine one: "%SystemRoot%\system32"
  // with "C:\Windows" gives "C:\Windows\system32", and a user value "%PATH%;D:\bin" then becomes
  // "C:\Windows\system32;D:\bin". The merge drops the repeated folder.
  if (machine_path) {
    machine_path = expand_env_refs(*machine_path, vars);
    vars.insert_or_assign(path_name, *machine_path);
  }
  std::optional<std::string> user_path = find_path_value(user);
  if (user_path) user_path = expand_env_refs(*user_path, vars);

  auto merged = windows_merge_search_paths({machine_path, user_path, find_path_value(current)});
  return merged ? merged : sources.base_path;
}

const std::string_view kWindowsUserPathScript = R"(
$dir = $args[0]
$current = [Environment]::GetEnvironmentVariable('Path', 'User')
if ([string]::IsNullOrWhiteSpace($current)) {
  [Environment]::SetEnvironmentVariable('Path', $dir, 'User')
  exit 0
}
$parts = $current -split ';' | Where-Object { -not [string]::IsNullOrWhiteSpace($_) }
foreach ($part in $parts) {
  if ($part.TrimEnd('\') -ieq $dir.TrimEnd('\')) { exit 0 }
}
[Environment]::SetEnvironmentVariable('Path', ($current.TrimEnd(';') + ';' + $dir), 'User')
)";

ChildSpec windows_add_to_user_path_command(std::string_view folder, EnvMap env) {
  return {.program = "powershell.exe",
          .args = {"-NoProfile", "-ExecutionPolicy", "Bypass", "-Command",
                   std::string(kWindowsUserPathScript), std::string(folder)},
          .env = std::move(env),
          .cwd = {}};
}

std::string windows_user_path_failure(std::string_view stderr_text) {
  // The trimmed view points into this string, so the result copies it before the string goes away.
  const std::string text = text::to_utf8_lossy(stderr_text);
  return "updating user PATH failed: " + std::string(text::trim_unicode_whitespace(text));
}

}  // namespace qb::process::env
