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
constexpr int kMaxExpansionPasses = 8;

std::string_view without_trailing_slashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

std::string folder_key(std::string_view piece) {
  return text::ascii_lower(without_trailing_slashes(piece));
}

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
    std::string upper(name);
    for (char& c : upper) {
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    auto it = vars.find(upper);
    if (it != vars.end()) {
      out += it->second;
    } else {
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
    if (eq == std::string_view::npos || eq == 0) continue;
    std::string_view name = text::trim_ascii(rest.substr(0, eq), text::kSpaceTabCrLf);
    std::string_view value = text::trim_ascii(rest.substr(eq + 1), text::kSpaceTabCrLf);
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
        value.back() == value.front()) {
      value = value.substr(1, value.size() - 2);
    }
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
  ChildSpec spec{.program = shell,
                 .args = {"-l", "-c", "printf '" + mark + "%s" + mark + "' \"$PATH\""},
                 .env = shell_env,
                 .cwd = {}};
  auto result = run_child_blocking(std::move(spec), timeout);
  if (!result || result->timed_out) return std::nullopt;
  return login_shell_answer(result->out);
}

std::optional<std::string> login_shell_answer(std::string_view out) {
  auto end = out.rfind(kAnswerMark);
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
    if (next == current) return next;
    current = std::move(next);
  }
  return current;
}

std::optional<std::string> merge_search_paths(
    const std::vector<std::optional<std::string>>& paths) {
  std::vector<std::string> pieces;
  std::unordered_set<std::string> seen;
  for (const auto& path : paths) {
    if (!path) continue;
    for (const auto& raw : platform::split_path_list(*path)) {
      const std::string_view piece = text::trim_unicode_whitespace(raw);
      if (piece.empty()) continue;
      if (seen.insert(folder_key(piece)).second) pieces.emplace_back(piece);
    }
  }
  if (pieces.empty()) return std::nullopt;
  return platform::join_path_list(pieces);
}

std::optional<std::string> compute_login_path(const LoginPathSources& sources) {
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
    if (text::trim_unicode_whitespace(piece).empty()) continue;
    if (same_folder_text(without_trailing_slashes(piece), wanted)) return true;
  }
  return false;
}

std::string profile_export_line(std::string_view folder) {
  return "export PATH=\"$PATH\":" + resources::posix_quote(folder);
}

std::expected<void, std::string> add_to_user_path_in(
    const fs::path& folder, const fs::path& profile_file,
    const std::optional<std::string>& stored_path) {
  // A search path cannot hold a folder whose name has the separator in it.
  const std::string text = strip_verbatim_prefix(folder).string();
  if (text.find(platform::kPathSeparator) != std::string::npos ||
      text.find('\n') != std::string::npos) {
    return std::unexpected("updating user PATH failed: the folder name holds \":\" or a line feed");
  }
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(folder, ec))) {
    fs::create_directories(folder, ec);
    if (ec) return std::unexpected(platform::os_error_text(ec));
  }
  if (stored_path && search_path_lists(*stored_path, text)) return {};

  const std::string line = profile_export_line(text);
  std::string existing;
  if (auto content = qb::fs::read_file(profile_file)) {
    existing = std::move(*content);
  } else if (content.error().cause != std::errc::no_such_file_or_directory) {
    return std::unexpected("updating user PATH: " + platform::os_error_text(content.error().cause));
  }
  for (std::string_view rest = existing; !rest.empty();) {
    auto eol = rest.find('\n');
    if (text::trim_ascii(rest.substr(0, eol), text::kSpaceTabCrLf) == line) return {};
    rest.remove_prefix(eol == std::string_view::npos ? rest.size() : eol + 1);
  }

  std::string addition;
  if (!existing.empty() && existing.back() != '\n') addition += '\n';
  addition += line + "\n";
  const int fd = ::open(profile_file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0)
    return std::unexpected("updating user PATH: " +
                           platform::os_error_text(platform::last_error()));
  std::string_view pending = addition;
  while (!pending.empty()) {
    const ssize_t n = ::write(fd, pending.data(), pending.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const auto error = platform::last_error();
      ::close(fd);
      return std::unexpected("updating user PATH: " + platform::os_error_text(error));
    }
    pending.remove_prefix(static_cast<std::size_t>(n));
  }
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

}  // namespace qb::process::env
