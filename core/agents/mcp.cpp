/*
 * Adds, replaces and removes the program's server entry in the JSON or TOML configuration files of
 * agents. The agent catalog supplies the path, format, key of the server map and entry template.
 * Installing resolves the project file, refuses links, creates the directory, fills in the URL and
 * merges the entry into the parsed file. Removal parses the file, takes out the program's entries
 * and rewrites it when something changed. Parse and shape errors return before the write, so a
 * file that cannot be understood keeps its content. The legacy clean-up runs the global removal
 * over the whole catalog and gathers the failures.
 */
#include "core/agents/mcp.h"

#include <sys/stat.h>

#include <optional>
#include <utility>
#include <vector>

#include "core/config/paths.h"
#include "core/fs/atomic.h"
#include "core/json/reader.h"
#include "core/log/log.h"
#include "core/platform/error.h"
#include "core/resources/agents.h"
#include "core/text/unicode.h"
#include "core/toml/document.h"

namespace qb::agents::mcp {
namespace {

constexpr std::string_view kLogTarget = "common::agent::mcp";
constexpr std::string_view kUrlPlaceholder = "{mcp_url}";

std::string display(const std::filesystem::path& path) {
  return text::path_display(path);
}

// Returning std::unexpected rather than a result lets one helper serve functions with different
// value types, since it converts to any std::expected with this error type.
std::unexpected<IntegrationError> fail(std::string context,
                                       std::optional<std::string> cause = std::nullopt) {
  return std::unexpected(IntegrationError{std::move(context), std::move(cause)});
}

// The file's text, or nothing when it does not exist.
std::expected<std::optional<std::string>, IntegrationError> read_if_exists(
    const std::filesystem::path& path) {
  struct stat st {};
  // Only ENOENT means "no file"; other failures go on to the read, whose error is passed to the
  // caller. stat follows links, so a link to a missing target counts as absent too.
  if (::stat(path.c_str(), &st) != 0 && errno == ENOENT) return std::nullopt;
  auto text = read_text_file(path);
  if (!text) return std::unexpected(text.error());
  if (!text::is_valid_utf8(*text))
    return fail("Read " + display(path), "stream did not contain valid UTF-8");
  return std::move(*text);
}

// Parses JSON text. The reader's error names the fault and its position only, never the text
// around it, so a token in the file does not reach an error message.
std::expected<json::Json, IntegrationError> parse_json(const std::filesystem::path& path,
                                                       std::string_view text) {
  json::detail::Doc doc;
  json::ReadError error;
  if (!json::detail::parse_document(text, doc, nullptr, error))
    return fail("Parse JSON " + display(path), error.message());
  // A complete value followed by more text is rejected, since rewriting the file from the value
  // alone would lose the rest.
  if (auto trailing = json::detail::trailing_error(doc))
    return fail("Parse JSON " + display(path), trailing->message());
  return json::detail::to_value(doc, 0);
}

// The catalog template with the URL put into every string value that names the placeholder.
json::Json entry_for(json::Json value, std::string_view url) {
  if (value.is_string()) {
    std::string text = value.get<std::string>();
    for (std::size_t at = text.find(kUrlPlaceholder); at != std::string::npos;
         at = text.find(kUrlPlaceholder, at + url.size())) {
      text.replace(at, kUrlPlaceholder.size(), url);
    }
    return text;
  }
  if (value.is_object() || value.is_array()) {
    // Iterating an object visits its values, so member names are left alone even if they contain
    // the placeholder. Numbers, booleans and null come back unchanged.
    for (auto& member : value) member = entry_for(std::move(member), url);
  }
  return value;
}

// A project file: an existing one keeps its mode. A symbolic link there was refused before
// (refuse_symlinks_below).
IntegrationResult write_project_file(const std::filesystem::path& path, std::string text) {
  if (auto written = fs::write_atomic(path, std::move(text)); !written)
    return fail("Write " + display(path), platform::os_error_text(written.error().cause));
  return {};
}

// A global file of the user's (~/.claude.json, ~/.codex/config.toml): it keeps its mode, and
// when it is a symbolic link (dotfile managers) the file it points to gets the new content and
// the link stays.
IntegrationResult write_user_file(const std::filesystem::path& path, std::string text) {
  if (auto written = fs::write_atomic_through_link(path, std::move(text)); !written)
    return fail("Write " + display(path), platform::os_error_text(written.error().cause));
  return {};
}

// ---- The two formats ----

IntegrationResult install_json(std::string_view agent_id, const std::filesystem::path& path,
                               const resources::AgentGlobalConfig& config, json::Json entry,
                               const std::optional<std::string>& existing) {
  // The starting point for a missing file. An existing file is always parsed, even when it is
  // empty.
  json::Json root = json::Json::object();
  if (existing) {
    auto parsed = parse_json(path, *existing);
    if (!parsed) return std::unexpected(parsed.error());
    root = std::move(*parsed);
  }
  // A root of another type is an error rather than being replaced, which would discard the user's
  // content.
  if (!root.is_object()) return fail(display(path) + " root is not a JSON object");
  json::Json* servers = json::find_member(root, config.mcp_key);
  if (servers == nullptr) {
    json::set_member(root, config.mcp_key, json::Json::object());
    // Looked up again because the entry has to go into the object now stored inside root, not into
    // the temporary passed above.
    servers = json::find_member(root, config.mcp_key);
  } else if (!servers->is_object()) {
    return fail(config.mcp_key + " is not an object in " + display(path));
  }
  // Sets this one key, so the other servers in the map stay as they were.
  json::set_member(*servers, kServerName, std::move(entry));
  if (auto written = write_project_file(path, json::to_pretty(root)); !written) return written;
  log::info(kLogTarget, "[integrations] Installed MCP config for {} at {}", agent_id,
            display(path));
  return {};
}

IntegrationResult install_toml(std::string_view agent_id, const std::filesystem::path& path,
                               const resources::AgentGlobalConfig& config, const json::Json& entry,
                               const std::optional<std::string>& existing) {
  toml::Document doc;
  if (existing) {
    auto parsed = toml::Document::parse(*existing);
    if (!parsed) return fail("Parse TOML " + display(path), parsed.error().message());
    doc = std::move(*parsed);
  }
  const toml::Path table{config.mcp_key};
  // An implicit table is accepted below: in TOML a header such as [servers.other] defines
  // "servers" without a header of its own, and a new server can still be put under it.
  const toml::NodeKind kind = doc.kind(table);
  if (kind == toml::NodeKind::Missing) {
    if (!doc.ensure_table(table))
      return fail(config.mcp_key + " is not a table in " + display(path));
  } else if (kind != toml::NodeKind::Table && kind != toml::NodeKind::ImplicitTable) {
    return fail(config.mcp_key + " is not a table in " + display(path));
  }

  std::vector<std::pair<std::string, toml::Value>> items;
  if (entry.is_object()) {
    for (const auto& [key, value] : entry.items()) {
      // The order of the tests matters. Integers are also numbers, so they must be caught before
      // the floating branch. An unsigned value above INT64_MAX does not fit TOML's signed integer
      // and falls through: 9223372036854775807 stays an integer, 9223372036854775808 becomes a
      // double. Arrays, objects and null match no branch and are left out.
      if (value.is_boolean()) {
        items.emplace_back(key, toml::Value::boolean(value.get<bool>()));
      } else if (value.is_number_integer() &&
                 (value.is_number_unsigned() ? value.get<std::uint64_t>() <= INT64_MAX : true)) {
        items.emplace_back(key, toml::Value::integer(value.get<std::int64_t>()));
      } else if (value.is_number()) {
        items.emplace_back(key, toml::Value::floating(value.get<double>()));
      } else if (value.is_string()) {
        items.emplace_back(key, toml::Value::string(value.get_ref<const std::string&>()));
      }
    }
  }
  // The path has two parts, the map's key and the server name, so replacing this table leaves its
  // sibling servers in place.
  toml::Path server{config.mcp_key, std::string(kServerName)};
  if (!doc.replace_table(server, items))
    return fail(config.mcp_key + " is not a table in " + display(path));
  if (auto written = write_project_file(path, doc.render()); !written) return written;
  log::info(kLogTarget, "[integrations] Installed MCP config for {} at {} (TOML)", agent_id,
            display(path));
  return {};
}

IntegrationResult remove_toml_entry(std::string_view agent_id, const std::filesystem::path& path,
                                    const std::string& mcp_key) {
  struct stat st {};
  // Any stat failure ends in success here, whereas read_if_exists forgives only a missing file.
  // Its empty result is still handled below, for a file that disappears between the two calls.
  if (::stat(path.c_str(), &st) != 0) return {};
  auto text = read_if_exists(path);
  if (!text) return std::unexpected(text.error());
  if (!*text) return {};
  auto parsed = toml::Document::parse(**text);
  if (!parsed) return fail("Parse TOML " + display(path), parsed.error().message());
  const toml::Path table{mcp_key};
  const toml::NodeKind kind = parsed->kind(table);
  // A missing key or one that is not a table cannot hold the entry, so there is nothing to remove
  // and no error.
  if (kind != toml::NodeKind::Table && kind != toml::NodeKind::ImplicitTable) return {};
  // The entry can be a key inside the map's table or a table with its own header, so both forms
  // are tried.
  bool removed = parsed->remove(table, kServerName);
  // The call stands left of || so that it runs even when the first removal succeeded; the other
  // way round it would be short-circuited.
  removed = parsed->remove_table({mcp_key, std::string(kServerName)}) || removed;
  // Without a change the file is not rewritten, which leaves its text and modification time alone.
  if (!removed) return {};
  if (auto written = write_user_file(path, parsed->render()); !written) return written;
  log::info(kLogTarget, "[integrations] Removed MCP config for {} at {} (TOML)", agent_id,
            display(path));
  return {};
}

}  // namespace

// The key or either marker is enough, so an entry kept under another name is still found. The
// marker must be a real boolean: {"_quillbay": {"managed": "true"}} does not match.
bool is_managed_mcp_entry(std::string_view key, const json::Json& value) {
  if (key == kServerName) return true;
  if (const json::Json* metadata = json::find_member(value, "metadata");
      metadata != nullptr && metadata->is_string() && *metadata == kServerName)
    return true;
  const json::Json* marker = json::find_member(value, "_quillbay");
  const json::Json* managed = marker != nullptr ? json::find_member(*marker, "managed") : nullptr;
  return managed != nullptr && managed->is_boolean() && managed->get<bool>();
}

std::optional<std::filesystem::path> project_config_path(std::string_view agent_id,
                                                         const std::filesystem::path& workspace) {
  const resources::AgentDef* agent = resources::agent_def(agent_id);
  if (agent == nullptr || !agent->global_config || agent->global_config->mcp_key.empty())
    return std::nullopt;
  // The settings path serves both below home and below the workspace, so it must be relative:
  // joining an absolute path with "/" would drop the workspace.
  return agent_id == "claude" ? workspace / ".mcp.json"
                              : workspace / agent->global_config->settings_path;
}

IntegrationResult install_mcp_config(std::string_view agent_id,
                                     const std::filesystem::path& workspace,
                                     std::string_view mcp_url) {
  const std::optional<std::filesystem::path> target = project_config_path(agent_id, workspace);
  if (!target) return {};
  const std::filesystem::path& path = *target;
  // Dereferenced without checks because project_config_path gives a path only when the agent and
  // its global configuration exist. Keep the two conditions in step.
  const resources::AgentGlobalConfig& config = *resources::agent_def(agent_id)->global_config;
  const bool toml_format = config.settings_format == "toml";

  // Must come before the directories are created, or they could be made through a link outside the
  // workspace. write_project_file relies on this check too.
  if (auto safe = refuse_symlinks_below(workspace, path); !safe) return safe;
  const std::filesystem::path parent = path.parent_path();
  std::error_code ec;
  // Directories that already exist are not an error, so repeated installs pass.
  std::filesystem::create_directories(parent, ec);
  if (ec) return fail("Create " + display(parent), platform::os_error_text(ec));

  // Works on a copy of the template, so the catalog entry keeps its placeholder for the next
  // install.
  json::Json entry = entry_for(config.mcp_entry, mcp_url);
  auto existing = read_if_exists(path);
  if (!existing) return std::unexpected(existing.error());
  return toml_format ? install_toml(agent_id, path, config, entry, *existing)
                     : install_json(agent_id, path, config, std::move(entry), *existing);
}

IntegrationResult remove_project_entry(std::string_view agent_id,
                                       const std::filesystem::path& path) {
  const resources::AgentDef* agent = resources::agent_def(agent_id);
  // An unknown agent or one without a server map has nothing to remove, which counts as success.
  if (agent == nullptr || !agent->global_config || agent->global_config->mcp_key.empty()) return {};
  const resources::AgentGlobalConfig& config = *agent->global_config;
  return config.settings_format == "toml" ? remove_toml_entry(agent_id, path, config.mcp_key)
                                          : remove_json_mcp_entries(path, config.mcp_key, agent_id);
}

IntegrationResult remove_json_mcp_entries(const std::filesystem::path& path,
                                          std::string_view mcp_key, std::string_view agent_id) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return {};
  auto text = read_if_exists(path);
  if (!text) return std::unexpected(text.error());
  if (!*text) return {};
  auto root = parse_json(path, **text);
  if (!root) return std::unexpected(root.error());
  json::Json* servers = json::find_member(*root, mcp_key);
  if (!root->is_object() || servers == nullptr || !servers->is_object()) return {};
  // Keys are collected first because removing members while iterating would invalidate the
  // iteration. Several can match: with "quillbay", "old" carrying the metadata marker and "other",
  // the first two go and "other" stays.
  std::vector<std::string> managed;
  for (const auto& [key, value] : servers->items()) {
    if (is_managed_mcp_entry(key, value)) managed.push_back(key);
  }
  if (managed.empty()) return {};
  for (const std::string& key : managed) json::remove_member(*servers, key);
  if (auto written = write_user_file(path, json::to_pretty(*root)); !written) return written;
  log::info(kLogTarget, "[integrations] Removed MCP config for {} at {}", agent_id, display(path));
  return {};
}

IntegrationResult remove_global_mcp_config(std::string_view agent_id) {
  // Checked before the agent, so a missing home directory is an error even for an agent that has
  // nothing to remove.
  auto home = skills::require_home_dir();
  if (!home) return std::unexpected(home.error());
  const resources::AgentDef* agent = resources::agent_def(agent_id);
  if (agent == nullptr || !agent->global_config || agent->global_config->mcp_key.empty()) return {};
  const resources::AgentGlobalConfig& config = *agent->global_config;
  const std::filesystem::path path = *home / config.settings_path;
  IntegrationResult first = config.settings_format == "toml"
                                ? remove_toml_entry(agent_id, path, config.mcp_key)
                                : remove_json_mcp_entries(path, config.mcp_key, agent_id);
  // A failure in the current file ends the removal before the legacy file is looked at.
  if (!first) return first;
  // The legacy file is handled as JSON whatever the agent's current format is, with the same
  // server map key.
  if (config.settings_path_legacy)
    return remove_json_mcp_entries(*home / *config.settings_path_legacy, config.mcp_key, agent_id);
  return {};
}

}  // namespace qb::agents::mcp

namespace qb::agents {

IntegrationResult uninstall_legacy_integrations(bool remove_mcp, bool remove_skills) {
  std::string lines;
  // Puts the line break before each line but the first, so the joined text has none at its end.
  const auto add = [&](std::string line) {
    if (!lines.empty()) lines.push_back('\n');
    lines += line;
  };
  for (const resources::AgentDef& agent : resources::agent_defs()) {
    if (remove_mcp) {
      // A failure is noted and the loop goes on, so neither this agent's skills nor later agents
      // are skipped because of it.
      if (auto result = mcp::remove_global_mcp_config(agent.id); !result)
        add(agent.id + " legacy MCP: " + result.error().chained());
    }
    if (remove_skills) {
      if (auto result = skills::remove_global_skills(agent.id); !result)
        add(agent.id + " legacy skill: " + result.error().chained());
    }
  }
  // No collected line means that every attempted removal succeeded, including the case where both
  // flags are false.
  if (lines.empty()) return {};
  return std::unexpected(IntegrationError{std::move(lines), std::nullopt});
}

}  // namespace qb::agents
