/*
 * Finds the installed desktop apps of the catalog's agents and keeps the result in the detection
 * file. The full scan takes each app's name from its launch command, tries the known install
 * places, then asks PowerShell for a Start app, and writes a new file. The quick check looks at
 * the known places of one agent only and merges a hit into the stored file. The scan moves its
 * file system work to blocking threads, while the quick check blocks its caller. The other
 * functions build paths, scripts and queries or parse output, and start no process.
 */
#include "desktop/apps/detection.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <span>
#include <system_error>
#include <utility>

#include "core/agents/detection/scan.h"
#include "core/json/record.h"
#include "core/process/env/child_run.h"
#include "core/process/env/env.h"
#include "core/resources/agents.h"
#include "core/resources/launch.h"
#include "core/rt/blocking.h"
#include "core/text/case.h"
#include "core/text/unicode.h"

namespace qb::desktop::apps {

namespace {

namespace sfs = std::filesystem;

constexpr std::string_view kPowerShell = "powershell.exe";

// Answers false on any file system error, so a bad candidate is skipped and does not end the
// search.
bool names_file(const sfs::path& path) {
  std::error_code ec;
  return sfs::is_regular_file(path, ec);
}

// The value is copied into a path at once, because a later change of the environment may
// invalidate getenv's pointer.
std::optional<sfs::path> env_path(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return sfs::path(value);
}

// The keywords that make a Start app recommended for an agent.
std::span<const std::string_view> start_app_keywords(std::string_view agent_id) {
  // Keywords must be lower case: they are searched for in lowered text.
  static constexpr std::array<std::string_view, 2> kClaude{"claude", "anthropic"};
  static constexpr std::array<std::string_view, 3> kCodex{"chatgpt", "openai", "codex"};
  if (agent_id == "claude-desktop") return kClaude;
  if (agent_id == "codex-desktop") return kCodex;
  // For other agents there are no keywords, so none of their Start apps is recommended.
  return {};
}

// `text` in single quotes, each ' written as \' (Spotlight's quoting).
std::string spotlight_quote(std::string_view text) {
  return "'" + text::replace_all(text, "'", "\\'") + "'";
}

// Takes off all double quotes at both ends, paired or not. The result points into the argument's
// text and must not outlive it.
std::string_view strip_quotes(std::string_view text) {
  while (!text.empty() && text.front() == '"') text.remove_prefix(1);
  while (!text.empty() && text.back() == '"') text.remove_suffix(1);
  return text;
}

DesktopAppEntry known_location_entry(std::string app_name, const sfs::path& path) {
  return {std::move(app_name), text::path_display(path), std::string(kWindowsKnownLocation),
          std::string(kWindowsKnownLocationLabel)};
}

// The first known install place of the app that is a file.
std::optional<sfs::path> first_known_location(std::string_view app_name) {
  // The order of the candidates is the order of preference, as the first file found wins.
  for (const sfs::path& candidate : windows_candidates(app_name)) {
    if (names_file(candidate)) return candidate;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> start_process_target(std::string_view command) {
  return resources::start_process_target(command);
}

std::vector<sfs::path> windows_candidates(std::string_view app_name,
                                          const std::optional<sfs::path>& local_app_data) {
  std::vector<sfs::path> out;
  // All known places lie below this folder, so without it there are none.
  if (!local_app_data) return out;
  const sfs::path& base = *local_app_data;
  const std::string name = text::ascii_lower(app_name);
  // The name is compared without ASCII case. Names other than these two have no known place and
  // get an empty list.
  if (name == "codex") {
    out = {base / "Programs" / "Codex" / "Codex.exe", base / "OpenAI" / "Codex" / "Codex.exe"};
  } else if (name == "claude") {
    out = {base / "Programs" / "Claude" / "Claude.exe",
           base / "Anthropic" / "Claude" / "Claude.exe", base / "Claude" / "Claude.exe"};
    std::vector<std::string> dirs;
    std::error_code ec;
    // A missing or unreadable folder sets ec and skips the loop; the fixed places already in the
    // list stay.
    sfs::directory_iterator it(base / "AnthropicClaude", ec);
    for (; !ec && it != sfs::directory_iterator(); it.increment(ec)) {
      // A separate error code, so that one unreadable entry is left out without ending the
      // listing.
      std::error_code type_ec;
      if (it->is_directory(type_ec)) dirs.push_back(it->path().filename().string());
    }
    // The file system lists folders in no fixed order. Sorting by descending text makes it
    // repeatable: of app-1.1 and app-1.2, app-1.2 is tried first.
    std::sort(dirs.begin(), dirs.end(), std::greater<>());
    for (const std::string& dir : dirs)
      out.push_back(base / "AnthropicClaude" / dir / "Claude.exe");
  }
  return out;
}

std::vector<sfs::path> windows_candidates(std::string_view app_name) {
  return windows_candidates(app_name, env_path("LOCALAPPDATA"));
}

std::string start_apps_script(std::string_view app_name) {
  if (text::ascii_lower(app_name) == "codex") return std::string(resources::codex_app_id_script());
  // Inside PowerShell's single quotes a quote is written twice, so O'Neil becomes 'O''Neil'. When
  // no app matches, the script prints nothing, which first_output_line answers with nullopt.
  return "$app = Get-StartApps -Name '" + text::replace_all(app_name, "'", "''") +
         "' | Select-Object -First 1; if ($app) { $app.AppID }";
}

std::string macos_bundle_name(std::string_view name) {
  // Blanks go first, since a blank outside the quotes would hide them, and the slashes go last,
  // since they may stand inside the quotes: "Claude.app/" with its quotes ends as Claude.app, and
  // a bare Claude gets the suffix added.
  std::string_view rest = strip_quotes(text::trim_unicode_whitespace(name));
  while (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
  std::string bundle(rest);
  if (!bundle.ends_with(".app")) bundle += ".app";
  return bundle;
}

// Builds the paths only and looks at none of them. The user's own folder comes second, right after
// /Applications, and is left out without a home.
std::vector<std::string> macos_candidates(std::string_view app_name,
                                          const std::optional<std::string>& home) {
  std::vector<std::string> folders = {"/Applications"};
  if (home) folders.push_back((sfs::path(*home) / "Applications").string());
  folders.insert(folders.end(), {"/Applications/Utilities", "/System/Applications",
                                 "/System/Applications/Utilities"});
  const std::vector<std::string> bundles =
      text::ascii_lower(app_name) == "chatgpt"
          ? std::vector<std::string>{"ChatGPT.app", "Codex.app"}
          : std::vector<std::string>{macos_bundle_name(app_name)};
  std::vector<std::string> out;
  // Bundles are the outer loop, so ChatGPT.app is listed in every folder before Codex.app in any.
  // With a home that makes 2 x 5 = 10 paths, without one 2 x 4 = 8.
  for (const std::string& bundle : bundles) {
    for (const std::string& folder : folders) out.push_back(folder + "/" + bundle);
  }
  return out;
}

std::string spotlight_query(std::string_view app_name) {
  constexpr std::string_view kBundles = "kMDItemContentTypeTree == 'com.apple.application-bundle'";
  // Matched by identifier rather than file name, because this app's bundle can have either of two
  // names.
  if (text::ascii_lower(app_name) == "chatgpt") {
    return std::string(kBundles) +
           " && kMDItemCFBundleIdentifier == " + spotlight_quote("com.openai.codex");
  }
  return std::string(kBundles) +
         " && kMDItemFSName == " + spotlight_quote(macos_bundle_name(app_name));
}

std::optional<std::string> first_nonblank_line(std::string_view output) {
  // The views below point into this decoded copy, which is why the line found is returned as a
  // string of its own.
  const std::string decoded = text::to_utf8_lossy(output);
  std::string_view rest = decoded;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    // After the last line, which may lack a newline, rest becomes empty and ends the loop. For
    // "\r\n Claude_x!Claude\r\n" the first line is blank and skipped, and the second is answered
    // without its blanks.
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    line = text::trim_unicode_whitespace(line);
    if (!line.empty()) return std::string(line);
  }
  return std::nullopt;
}

boost::asio::awaitable<std::optional<std::string>> first_output_line(
    std::string program, std::vector<std::string> args, std::chrono::milliseconds timeout) {
  process::env::ChildSpec spec{.program = std::move(program),
                               .args = std::move(args),
                               .env = process::env::child_path(),
                               .cwd = std::nullopt};
  auto ran = co_await process::env::run_child(std::move(spec), timeout);
  // Not started, timed out, ended by a signal and a non-zero exit all count as no line; the caller
  // cannot tell them apart. An empty exit code also differs from 0.
  if (!ran || ran->timed_out || ran->exit_code != 0) co_return std::nullopt;
  co_return first_nonblank_line(ran->out);
}

boost::asio::awaitable<std::optional<DesktopAppEntry>> detect_app(std::string app_name,
                                                                  Platform platform) {
  if (platform != Platform::Windows) co_return std::nullopt;
  // The lambda gets its own copy of the name, which is still needed here for the script and the
  // entry.
  auto look = [name = app_name] { return first_known_location(name); };
  if (auto found = co_await rt::spawn_blocking(std::move(look))) {
    co_return known_location_entry(std::move(app_name), *found);
  }
  // Asked only when no known place has the file, which spares starting PowerShell. The script is
  // built before the name is moved into the entry.
  std::vector<std::string> args = {"-NoProfile", "-Command", start_apps_script(app_name)};
  auto line = co_await first_output_line(std::string(kPowerShell), std::move(args));
  if (!line) co_return std::nullopt;
  // For a Start app the entry's path is the app id that was printed, not a file path.
  co_return DesktopAppEntry{std::move(app_name), std::move(*line), std::string(kWindowsStartApps),
                            std::string(kWindowsStartAppsLabel)};
}

boost::asio::awaitable<std::expected<DesktopAppDetectionFile, errors::ChainError>>
detect_desktop_apps(Platform platform) {
  // Starts empty, so a full scan drops whatever earlier scans or quick checks had recorded.
  DesktopAppDetectionFile file;
  file.platform = std::string(resources::platform_key(platform));
  for (const resources::AgentDef& agent : resources::agent_defs()) {
    if (!agent.direct_only || !resources::supports_platform(agent, platform)) continue;
    DesktopAppDetection result;
    result.launch_command = resources::platform_command(agent, platform);
    // A command that names no target to start leaves the agent without an entry and not installed.
    if (auto app_name = start_process_target(result.launch_command)) {
      result.entry = co_await detect_app(std::move(*app_name), platform);
      result.installed = result.entry.has_value();
    }
    // Stored for apps that were not found too, so the file lists every agent scanned.
    file.apps[agent.id] = std::move(result);
  }
  file.scanned_at_unix_ms = agents::detection::now_unix_ms();
  // Captures a copy, since the file itself is still to be answered after the write.
  auto write = [file] { return write_detection_file(file); };
  auto written = co_await rt::spawn_blocking(std::move(write));
  if (!written) co_return std::unexpected(std::move(written.error()));
  co_return file;
}

// An empty answer means that nothing was found or the agent has no known places here, and then
// nothing is written. An error comes only from writing the file after a hit.
std::expected<std::optional<DesktopAppDetection>, errors::ChainError> detect_known_location(
    std::string_view agent_id, Platform platform) {
  const resources::AgentDef* agent = resources::agent_def(agent_id);
  if (agent == nullptr || !agent->direct_only || !resources::supports_platform(*agent, platform)) {
    return std::nullopt;
  }
  // Known install places exist on Windows only.
  if (platform != Platform::Windows) return std::nullopt;
  const std::string& command = resources::platform_command(*agent, platform);
  auto app_name = start_process_target(command);
  if (!app_name) return std::nullopt;
  auto found = first_known_location(*app_name);
  if (!found) return std::nullopt;

  DesktopAppDetection result{true, command, known_location_entry(std::move(*app_name), *found)};
  // Starts from the stored file so that the entries of other agents survive; without a usable one
  // it starts empty.
  DesktopAppDetectionFile file = read_detection_file(platform).value_or(DesktopAppDetectionFile{});
  file.schema_version = kDesktopDetectionSchemaVersion;
  file.platform = std::string(resources::platform_key(platform));
  file.scanned_at_unix_ms = agents::detection::now_unix_ms();
  // Replaces the agent's earlier entry, even one that named a Start app.
  file.apps[agent->id] = result;
  // A failed write is answered as the error although the app was found.
  if (auto written = write_detection_file(file); !written) {
    return std::unexpected(std::move(written.error()));
  }
  return result;
}

// Tells an app id from a path by its form: it has a "!" and no slash of either kind.
// "Claude_x!Claude" passes; "Pkg\OpenAI.Codex" does not, and neither does a path with a "!" in a
// folder name.
bool is_start_app_id(std::string_view text) {
  const std::string_view rest = text::trim_unicode_whitespace(text);
  return rest.find('!') != std::string_view::npos &&
         rest.find_first_of("/\\") == std::string_view::npos;
}

std::optional<WindowsStartApp> to_start_app(const PowerShellStartAppEntry& entry,
                                            std::set<std::string>& taken,
                                            std::string_view agent_id) {
  const std::string_view name = text::trim_unicode_whitespace(entry.name);
  const std::string_view id = text::trim_unicode_whitespace(entry.app_id);
  // Tested before the id is noted, so an entry without a name does not block a later one with the
  // same id.
  if (name.empty() || id.empty()) return std::nullopt;
  // Ids are compared trimmed but with their case, and the first entry with an id wins.
  if (!taken.emplace(id).second) return std::nullopt;
  // The keyword may stand in the name or in the id. The blank between them keeps a match from
  // running across both.
  const std::string haystack = text::to_lower_unicode(std::string(name) + " " + std::string(id));
  const auto keywords = start_app_keywords(agent_id);
  const bool recommended = std::any_of(keywords.begin(), keywords.end(), [&](std::string_view k) {
    return haystack.find(k) != std::string::npos;
  });
  return WindowsStartApp{std::string(name), std::string(id), recommended};
}

std::expected<std::vector<WindowsStartApp>, errors::ChainError> parse_start_apps(
    std::string_view output, std::string_view agent_id) {
  const std::string decoded = text::to_utf8_lossy(output);
  constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
  // Blanks are trimmed before the byte-order marks, so output of just a mark and a line end is
  // reduced to nothing.
  std::string_view rest = text::trim_unicode_whitespace(decoded);
  while (rest.starts_with(kByteOrderMark)) rest.remove_prefix(kByteOrderMark.size());
  // Empty output means there are no apps; as JSON it would be a parse failure.
  if (rest.empty()) return std::vector<WindowsStartApp>{};

  auto entries = json::read_record<std::vector<PowerShellStartAppEntry>>(rest);
  if (!entries) {
    // The context becomes the outermost message, the one the window is shown; the parser's own
    // text stays beneath it.
    return std::unexpected(
        errors::ChainError(entries.error().text).with_context("parse Windows Start apps"));
  }
  // Shared by all entries of this listing, which is what removes duplicates across it.
  std::set<std::string> taken;
  struct Sorted {
    std::string key;
    WindowsStartApp app;
  };
  std::vector<Sorted> options;
  for (const PowerShellStartAppEntry& entry : *entries) {
    if (auto app = to_start_app(entry, taken, agent_id)) {
      // Made once for each app, so the sort does not lower the names at every comparison, and
      // taken before the app is moved.
      std::string key = text::to_lower_unicode(app->name);
      options.push_back({std::move(key), std::move(*app)});
    }
  }
  // Recommended apps come first, then lowered names in order: for claude-desktop, Zed, Calculator
  // and Claude become Claude, Calculator, Zed. Being stable, the sort keeps apps with equal names
  // in listing order.
  std::stable_sort(options.begin(), options.end(), [](const Sorted& a, const Sorted& b) {
    if (a.app.recommended != b.app.recommended) return a.app.recommended;
    return a.key < b.key;
  });
  std::vector<WindowsStartApp> out;
  out.reserve(options.size());
  for (Sorted& option : options) out.push_back(std::move(option.app));
  return out;
}

}  // namespace qb::desktop::apps
