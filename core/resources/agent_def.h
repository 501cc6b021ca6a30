#pragma once

// The records of the agent catalog (agents.json): one AgentDef per coding agent the program
// knows, with how it is installed, run over ACP, opened in a terminal and configured.
//
// Reading follows the record layer: keys matched exactly, unknown keys skipped, a repeated key is
// a duplicate-field error, null stands for absence only in optional members (and is a plain value
// for `mcp_entry`), and a key repeated inside a map keeps its last value. Texts are kept exactly
// as written, placeholders ("{mcp_url}", "{cwd}", "{session_id}") included.

#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "core/json/json.h"
#include "core/json/record.h"
#include "core/resources/catalog_platform.h"

namespace qb::resources {

struct AgentInstallInfo {
  std::string type;  // "npm": the ACP side is an npm package run by node; "path": own CLI
};

struct AgentAcpConfig {
  std::string program;  // executable of the ACP side; blank when the agent has none
  std::vector<std::string> args;
  std::optional<std::string> npm_package;  // "name@version"
  std::optional<std::string> bin_name;     // executable provided by that package
  std::optional<std::string> install_cmd;  // shell line installing the agent's CLI
};

struct AgentPtyConfig {
  std::string command;                                   // opens the agent in a terminal
  std::map<std::string, std::string> platform_commands;  // platform name -> replacement

  // The terminal command on `platform`: its platform entry, else `command`.
  const std::string& command_for(Platform platform = kBuildPlatform) const {
    const std::string* entry = platform_entry(platform_commands, platform);
    return entry != nullptr ? *entry : command;
  }
};

struct AgentGlobalConfig {
  std::string settings_path;  // relative to the home folder or a workspace; may be empty
  std::optional<std::string> settings_path_legacy;
  std::optional<std::string> settings_format;  // "toml", else JSON
  std::string mcp_key;                         // empty: the agent gets no MCP entry
  json::Json mcp_entry;                        // any value, "{mcp_url}" inside
  std::optional<std::string> skill_dir;
  std::optional<std::string> project_skill_dir;
  std::optional<std::string> skill_filename;  // skills in one file inside skill_dir
};

struct AgentDef {
  std::string id;  // canonical id, lower-case words joined by "-"
  std::string display_name;
  std::string description;
  std::vector<std::string> aliases;    // further names found by name lookups
  std::vector<std::string> platforms;  // empty: every platform
  bool direct_only = false;            // a desktop app opened through its terminal command only
  bool built_in = false;               // the program's own agent
  bool requires_profile = false;
  std::optional<AgentInstallInfo> install;
  AgentAcpConfig acp;
  AgentPtyConfig pty;
  std::optional<std::string> resume_template;  // "{cwd}" and "{session_id}" inside
  std::optional<AgentGlobalConfig> global_config;
};

}  // namespace qb::resources

template <>
struct qb::json::Describe<qb::resources::AgentInstallInfo> {
  using T = qb::resources::AgentInstallInfo;
  static constexpr std::string_view name = "AgentInstallInfo";
  static constexpr auto fields = std::tuple{field("type", &T::type)};
};

template <>
struct qb::json::Describe<qb::resources::AgentAcpConfig> {
  using T = qb::resources::AgentAcpConfig;
  static constexpr std::string_view name = "AgentAcpConfig";
  static constexpr auto fields = std::tuple{
      field("program", &T::program),
      default_field("args", &T::args),
      optional_field("npm_package", &T::npm_package),
      optional_field("bin_name", &T::bin_name),
      optional_field("install_cmd", &T::install_cmd),
  };
};

template <>
struct qb::json::Describe<qb::resources::AgentPtyConfig> {
  using T = qb::resources::AgentPtyConfig;
  static constexpr std::string_view name = "AgentPtyConfig";
  static constexpr auto fields = std::tuple{
      field("command", &T::command),
      default_field("platform_commands", &T::platform_commands),
  };
};

template <>
struct qb::json::Describe<qb::resources::AgentGlobalConfig> {
  using T = qb::resources::AgentGlobalConfig;
  static constexpr std::string_view name = "AgentGlobalConfig";
  static constexpr auto fields = std::tuple{
      default_field("settings_path", &T::settings_path),
      optional_field("settings_path_legacy", &T::settings_path_legacy),
      optional_field("settings_format", &T::settings_format),
      default_field("mcp_key", &T::mcp_key),
      default_field("mcp_entry", &T::mcp_entry),
      optional_field("skill_dir", &T::skill_dir),
      optional_field("project_skill_dir", &T::project_skill_dir),
      optional_field("skill_filename", &T::skill_filename),
  };
};

template <>
struct qb::json::Describe<qb::resources::AgentDef> {
  using T = qb::resources::AgentDef;
  static constexpr std::string_view name = "AgentDef";
  static constexpr auto fields = std::tuple{
      field("id", &T::id),
      field("display_name", &T::display_name),
      field("description", &T::description),
      default_field("aliases", &T::aliases),
      default_field("platforms", &T::platforms),
      default_field("direct_only", &T::direct_only),
      default_field("built_in", &T::built_in),
      default_field("requires_profile", &T::requires_profile),
      optional_field("install", &T::install),
      field("acp", &T::acp),
      field("pty", &T::pty),
      optional_field("resume_template", &T::resume_template),
      optional_field("global_config", &T::global_config),
  };
};
