/*
 * Builds the JSON text of a launch profile and checks a launch's working folder. An identity from
 * for_profile or for_agent is merged with the launch's values into one document, in which unset
 * optional values have no key. The profile lists its own path among the files to clean up.
 */
#include "core/terminal/terminal_launch.h"

#include <map>

#include "core/json/json.h"
#include "core/platform/files.h"
#include "core/text/unicode.h"

namespace qb::terminal {

LaunchIdentity LaunchIdentity::for_profile(std::string launch_target, std::string profile_id,
                                           std::optional<std::string> session_id) {
  // The target fills both agent and launch_target, so it is copied: moving it into the first would
  // leave the second with a moved-from string.
  return LaunchIdentity{launch_target, std::move(profile_id), launch_target, std::move(session_id)};
}

LaunchIdentity LaunchIdentity::for_agent(std::string agent_id,
                                         std::optional<std::string> session_id) {
  return LaunchIdentity{std::move(agent_id), std::nullopt, std::nullopt, std::move(session_id)};
}

std::string launch_profile_text(const TerminalLaunch& launch, const LaunchIdentity& identity,
                                std::string_view launch_id, TerminalKind terminal,
                                const std::filesystem::path& own_path) {
  json::Json doc = json::Json::object();
  const auto optional = [&doc](const char* key, const std::optional<std::string>& value) {
    if (value) doc[key] = *value;
  };
  doc["schemaVersion"] = 1;
  doc["id"] = std::string(launch_id);
  doc["agent"] = identity.agent;
  optional("profileId", identity.profile_id);
  optional("launchTarget", identity.launch_target);
  optional("sessionId", identity.session_id);
  doc["terminal"] = std::string(terminal_kind_name(terminal));
  doc["command"] = launch.command;
  if (launch.windows_executable_path)
    doc["windowsExecutablePath"] = text::path_display(*launch.windows_executable_path);
  doc["windowLabel"] = launch.window_label;
  doc["workspace"] = text::path_display(launch.workspace);
  // The map gives one entry per name: A=1, A=2 ends as A=2. Entries come out sorted by name, not
  // in launch order.
  std::map<std::string, std::string> env;
  for (const auto& [name, value] : launch.env) env.insert_or_assign(name, value);
  doc["env"] = env;
  // The inner braces are a key and value pair, which makes this an object with the single key
  // "native".
  doc["args"] = json::Json{{"native", launch.args}};
  json::Json cleanup = json::Json::array();
  for (const auto& path : launch.cleanup_paths) cleanup.push_back(text::path_display(path));
  // Added after the launch's own paths, so the profile file is always the last entry.
  cleanup.push_back(text::path_display(own_path));
  doc["cleanupPaths"] = std::move(cleanup);
  optional("macosAppProbe", launch.macos_app_probe);
  optional("windowsProcessProbe", launch.windows_process_probe);
  return json::to_pretty(doc);
}

std::expected<std::filesystem::path, std::string> check_workspace_dir(
    const std::filesystem::path& path) {
  auto canonical = platform::canonical_path(path);
  std::error_code ec;
  // The error_code overload keeps is_directory from throwing, and a failed query counts as not a
  // directory. The message shows the path as given, because there may be no canonical one.
  if (!canonical || !std::filesystem::is_directory(*canonical, ec)) {
    return std::unexpected("workspace is not a directory: " + text::path_display(path));
  }
  return std::move(*canonical);
}

}  // namespace qb::terminal
