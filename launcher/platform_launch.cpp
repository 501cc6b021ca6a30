/*
 * Starts a launch on Linux and builds the texts of the Windows launcher. A launch checks the
 * terminal and the command words, finds a terminal program, opens the private scripts folder,
 * writes the script into it and starts the terminal on that script. The folder stays open as a
 * descriptor from its checks to the write, so the file is created in the very folder that was
 * checked. The Windows functions share no state with this and work on text or look up files for a
 * path.
 */
#include "launcher/platform_launch.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "core/config/paths.h"
#include "core/fs/private_dir.h"
#include "core/fs/read.h"
#include "core/platform/error.h"
#include "core/platform/files.h"
#include "core/process/child.h"
#include "core/process/env/env.h"
#include "core/resources/launch.h"
#include "core/terminal/system_terminal.h"
#include "core/text/unicode.h"
#include "core/util/uuid.h"
#include "launcher/launch_profile.h"
#include "launcher/platform_script.h"
#include "launcher/platform_terminal.h"

namespace qb::launcher::platform {

using errors::ChainError;
namespace stdfs = std::filesystem;

namespace {

// Call this straight after the failing system call, since a later call may overwrite errno.
std::error_code last_errno() {
  return {errno, std::system_category()};
}

ChainError create_error(const stdfs::path& dir, std::error_code ec) {
  return ChainError(fmt::format("create {}: {}", dir.string(), qb::platform::os_error_text(ec)),
                    ec);
}

ChainError unsafe_error(const stdfs::path& dir, std::string_view reason) {
  return ChainError(fmt::format("unsafe launch scripts folder {}: {}", dir.string(), reason));
}

// File steps go through fd; path is for messages and for the terminal, which needs a name to open.
struct ScriptsDir {
  process::Fd fd;
  stdfs::path path;
};

// Makes (when missing) and opens the folder `name` inside the open folder `parent`, refusing a
// symbolic link, another user's folder and one that group or others may enter.
std::expected<process::Fd, ChainError> open_private_child(int parent, const stdfs::path& path) {
  const std::string name = path.filename().string();
  // An entry that already exists is accepted here, whatever it is; the open and the checks below
  // decide about it.
  if (::mkdirat(parent, name.c_str(), 0700) != 0 && errno != EEXIST) {
    return std::unexpected(create_error(path, last_errno()));
  }
  // O_NOFOLLOW covers only the last part of a path. Here the name is a single part, so a link is
  // refused at each level as it is opened.
  process::Fd fd(::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) {
    // A plain file gives ENOTDIR and a link gives ELOOP or ENOTDIR, so both codes lead to the same
    // refusal.
    if (errno == ELOOP || errno == ENOTDIR) {
      return std::unexpected(unsafe_error(path, "not a folder (a symbolic link or a file)"));
    }
    return std::unexpected(create_error(path, last_errno()));
  }
  struct stat st {};
  // The checks read the descriptor, not the path, so they hold for the opened folder even if its
  // name is replaced meanwhile.
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(create_error(path, last_errno()));
  if (st.st_uid != ::geteuid()) return std::unexpected(unsafe_error(path, "owned by another user"));
  // 077 covers the group and other bits: 0700 gives 0, while 0750 gives 050 and is refused. An
  // existing folder with wider rights is reported, not changed.
  if ((st.st_mode & 077) != 0) return std::unexpected(unsafe_error(path, "open to other users"));
  return fd;
}

// Walks down from the base folder, opening each part inside the descriptor of the one before. The
// base may be reached through a symbolic link; the strict rules start with the first part below
// it.
std::expected<ScriptsDir, ChainError> open_scripts_dir() {
  stdfs::path base;
  std::vector<std::string> parts;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  std::error_code ec;
  // With an error code passed in, a missing folder yields false here instead of an exception.
  if (runtime != nullptr && stdfs::path(runtime).is_absolute() &&
      stdfs::is_directory(runtime, ec)) {
    base = runtime;
    parts = {"quillbay", "launch", "scripts"};
  } else {
    base = config::data_dir();
    parts = {"launch", "scripts"};
    if (auto made = fs::create_private_dirs(base); !made) {
      return std::unexpected(create_error(base, made.error()));
    }
  }
  process::Fd fd(::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) return std::unexpected(create_error(base, last_errno()));
  stdfs::path path = base;
  for (const auto& part : parts) {
    path /= part;
    auto child = open_private_child(fd.get(), path);
    if (!child) return std::unexpected(std::move(child.error()));
    fd = std::move(*child);
  }
  return ScriptsDir{std::move(fd), std::move(path)};
}

// Writes the whole text to a new file `name` in the folder; the file is removed again when any
// step fails.
std::expected<void, std::error_code> write_new_file(int dir, const std::string& name,
                                                    std::string_view text) {
  // O_EXCL makes the open fail when the name is taken, so an existing file is not overwritten. The
  // mode is 0600 from the start because the script holds environment values in plain text.
  process::Fd fd(
      ::openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (fd.get() < 0) return std::unexpected(last_errno());
  std::size_t done = 0;
  // One write may take fewer bytes than asked: if 4 of 10 are taken, the next call starts at
  // offset 4 and asks for 6.
  while (done < text.size()) {
    const ssize_t n = ::write(fd.get(), text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved before unlinkat, which may set errno itself.
      const auto ec = last_errno();
      ::unlinkat(dir, name.c_str(), 0);
      return std::unexpected(ec);
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

}  // namespace

// Takes the same steps as a launch, so calling it may create the folders.
std::expected<stdfs::path, ChainError> launch_scripts_dir() {
  auto dir = open_scripts_dir();
  if (!dir) return std::unexpected(std::move(dir.error()));
  return std::move(dir->path);
}

// PowerShell command names ignore case, hence the lower-case comparison. The second word may carry
// a folder or an extension: {start-process, codex.exe, x} gives "Codex".
std::optional<std::string> desktop_app(const std::vector<std::string>& words) {
  if (words.size() < 2 || text::ascii_lower(words[0]) != "start-process") return std::nullopt;
  if (program_is(words[1], "claude")) return "Claude";
  if (program_is(words[1], "codex")) return "Codex";
  return std::nullopt;
}

// Refusals that need no file come first, so an unsupported terminal, a desktop app or a missing
// terminal program is reported before any folder or script is made.
std::expected<stdfs::path, ChainError> launch(const LaunchPlan& plan) {
  if (!is_launchable(plan.terminal)) {
    return std::unexpected(ChainError(fmt::format("terminal '{}' is not supported on this platform",
                                                  launch_terminal_name(plan.terminal))));
  }
  std::vector<std::string> words = plan.program;
  words.insert(words.end(), plan.args.begin(), plan.args.end());
  if (auto app = desktop_app(words)) {
    // No desktop app of these agents exists for Linux.
    return std::unexpected(ChainError(fmt::format("desktop app '{}' was not found", *app)));
  }
  const auto program = terminal::find_system_terminal();
  if (!program) return std::unexpected(ChainError(no_terminal_text()));

  auto dir = open_scripts_dir();
  if (!dir) return std::unexpected(std::move(dir.error()));
  auto uuid = util::uuid_v4_hyphenated();
  if (!uuid) {
    return std::unexpected(qb::platform::io_error(uuid.error())
                               .with_context(std::string(qb::platform::kRandomBytesFailed)));
  }
  // A random name per launch keeps launches apart; a name already taken would make the write fail,
  // not replace the file.
  const std::string name = "script-" + *uuid + ".sh";
  const stdfs::path script = dir->path / name;

  process::env::EnvMap env = process::env::child_path();
  // The PATH also goes into the script itself, because some terminals open the window from a
  // process that is already running and has its own environment.
  const auto child_path = process::env::find_path_value(env);
  const std::string text = write_sh_script(plan, plan.program, plan.args, child_path);
  if (auto written = write_new_file(dir->fd.get(), name, text); !written) {
    return std::unexpected(qb::platform::io_error(written.error())
                               .with_context("write launch script " + script.string()));
  }

  process::Command cmd;
  cmd.program = std::string(*program);
  cmd.args = terminal::system_terminal_args(*program, script.string());
  cmd.env.assign(env.begin(), env.end());
  cmd.cwd = plan.workspace;
  // Success means that the terminal program was started, not that the script ran. On failure
  // nothing will run the script, so it cannot delete itself and is removed here.
  if (auto opened = process::spawn_detached(std::move(cmd)); !opened) {
    ::unlinkat(dir->fd.get(), name.c_str(), 0);
    return std::unexpected(
        qb::platform::io_error(opened.error()).with_context(fmt::format("open {}", *program)));
  }
  // The script deletes itself early in its run, so this path may already be gone when the caller
  // looks at it.
  return script;
}

// --- The Windows launcher's texts ---

std::string quote_windows_arg(std::string_view text) {
  // An empty argument needs quotes or it would vanish from the command line. Backslashes alone
  // need none: C:\T\a.ps1 stays bare.
  bool plain = !text.empty();
  for (std::size_t i = 0; i < text.size() && plain;) {
    const auto s = text::scalar_at(text, i);
    if (text::is_unicode_whitespace(s.value) || text[i] == '"') plain = false;
    i += s.length;
  }
  if (plain) return std::string(text);
  std::string out = "\"";
  // Windows argument parsing treats backslashes specially only before a quote, so a run is counted
  // until the next character is known. In a\"b the single backslash becomes 2 * 1 + 1 = 3 before
  // the quote; before other characters a run goes out unchanged.
  std::size_t backslashes = 0;
  for (char c : text) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    if (c == '"') {
      out.append(backslashes * 2 + 1, '\\');
    } else {
      out.append(backslashes, '\\');
    }
    backslashes = 0;
    out += c;
  }
  // A run at the end stands before the closing quote and is doubled, so that the quote still ends
  // the argument.
  out.append(backslashes * 2, '\\');
  out += '"';
  return out;
}

std::string powershell_parameters(std::string_view script, bool no_exit) {
  return fmt::format("-ExecutionPolicy Bypass {}-File {}", no_exit ? "-NoExit " : "",
                     quote_windows_arg(script));
}

std::string windows_terminal_parameters(std::string_view label, std::string_view shell,
                                        std::string_view powershell_parameters) {
  // Windows Terminal reads ";" as the start of its next command, even inside a title.
  const std::string title = text::replace_all("Quillbay - " + std::string(label), ";", "\\;");
  // Only the title is quoted here; the shell and its parameters go in as given, so the caller
  // passes them ready for the command line.
  return fmt::format("new-tab --title {} {} {}", quote_windows_arg(title), shell,
                     powershell_parameters);
}

std::string claude_start_apps_query() {
  return "$app = Get-StartApps -Name 'Claude' | Select-Object -First 1; if ($app) { $app.AppID }";
}

std::string codex_start_apps_query() {
  return std::string(resources::codex_app_id_script());
}

std::optional<std::string> start_apps_output_id(std::string_view output) {
  const std::string text = text::to_utf8_lossy(output);
  std::string_view rest = text;
  while (!rest.empty()) {
    const auto nl = rest.find('\n');
    // Without a further line feed, substr takes all that is left, so a last line with no ending
    // still counts.
    std::string_view line = rest.substr(0, nl);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (const auto id = text::trim_unicode_whitespace(line); !id.empty()) return std::string(id);
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  return std::nullopt;
}

std::optional<std::string> app_user_model_id(std::string_view text) {
  const std::string_view id = text::trim_unicode_whitespace(text);
  // A path may hold "!" as well, so a separator rules the text out first: C:\x!y gives nothing.
  if (id.empty() || id.find_first_of("/\\") != std::string_view::npos) return std::nullopt;
  if (id.find('!') == std::string_view::npos) return std::nullopt;
  return std::string(id);
}

std::optional<stdfs::path> resolve_with_extensions(const stdfs::path& path) {
  std::error_code ec;
  if (path.has_extension()) {
    if (stdfs::exists(path, ec)) return path;
    return std::nullopt;
  }
  // The order decides when several exist: with claude.cmd and claude.ps1 side by side, the .ps1
  // file is returned.
  for (std::string_view ext : {".ps1", ".cmd", ".exe", ".com", ".bat"}) {
    stdfs::path candidate = path;
    candidate += ext;
    if (stdfs::exists(candidate, ec)) return candidate;
  }
  return std::nullopt;
}

// Takes the first quoted piece that holds ".js" and replaces a leading shim-folder variable with
// the folder of the shim. An unreadable file, invalid UTF-8 or a target that does not exist gives
// no result.
std::optional<stdfs::path> npm_shim_script(const stdfs::path& shim) {
  auto bytes = fs::read_file(shim);
  if (!bytes || !text::is_valid_utf8(*bytes)) return std::nullopt;
  std::string_view rest = *bytes;
  std::optional<std::string> entry;
  while (!entry) {
    const auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    if (line.ends_with('\r')) line.remove_suffix(1);
    // Quotes are taken in pairs: after "%_prog%", which holds no .js, the search goes on behind
    // its closing quote. An opening quote without a partner ends the line.
    for (std::size_t open = line.find('"'); open != std::string_view::npos && !entry;) {
      const auto close = line.find('"', open + 1);
      if (close == std::string_view::npos) break;
      const std::string_view segment = line.substr(open + 1, close - open - 1);
      // ASCII lower-casing keeps byte positions, so the offset found in the copy fits the original
      // segment, whose case is kept.
      if (const auto js = text::ascii_lower(segment).find(".js"); js != std::string::npos) {
        entry = std::string(segment.substr(0, js + 3));
      }
      open = line.find('"', close + 1);
    }
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  if (!entry) return std::nullopt;
  // Used to recognise a prefix and split what follows; an entry without a known prefix is taken as
  // written.
  const std::string slashed = text::replace_all(*entry, "\\", "/");
  stdfs::path result;
  std::string_view relative;
  for (std::string_view prefix : {"%dp0%/", "%~dp0/", "$basedir/"}) {
    if (std::string_view(slashed).starts_with(prefix)) {
      relative = std::string_view(slashed).substr(prefix.size());
      if (!shim.has_parent_path()) return std::nullopt;
      result = shim.parent_path();
      break;
    }
  }
  if (result.empty()) {
    result = *entry;
  } else {
    // Joined part by part because on Linux a backslash is an ordinary file name character:
    // %dp0%\a\cli.js in a shim under /s becomes /s/a/cli.js.
    while (true) {
      const auto slash = relative.find('/');
      result /= std::string(relative.substr(0, slash));
      if (slash == std::string_view::npos) break;
      relative.remove_prefix(slash + 1);
    }
  }
  std::error_code ec;
  if (!stdfs::exists(result, ec)) return std::nullopt;
  return result;
}

}  // namespace qb::launcher::platform
