/*
 * Builds the JSON that the launcher reads: its preferences, the workspaces to choose from and an
 * agent's sessions. launcher_preferences merges a shared core view with terminal, workspace and
 * per-agent details, and embeds launcher_workspaces for the selected agent. Both load the settings
 * and stored preferences for themselves, so one preferences answer rests on more than one load.
 * The handlers at the end unpack the arguments and call these builders; none of them takes a
 * change callback.
 */
#include <optional>
#include <string>
#include <vector>

#include "core/agents/preferences/launcher.h"
#include "core/agents/preferences/resolvers.h"
#include "core/config/paths.h"
#include "core/config/settings.h"
#include "core/json/record.h"
#include "core/launch_sessions/listing.h"
#include "core/resources/agents.h"
#include "core/terminal/terminal_choice.h"
#include "core/terminal/terminal_launch.h"
#include "core/text/unicode.h"
#include "core/workspace/launcher/preferences.h"
#include "desktop/profiles/args.h"
#include "desktop/profiles/commands.h"
#include "desktop/profiles/views.h"
#include "server/api/responses.h"

namespace qb::desktop::profiles {

namespace prefs = agents::preferences;
using json::Json;

namespace {

// Passed to list_agent_sessions as the limit for one answer.
constexpr std::size_t kSessionLimit = 25;

// Turns a known agent name into its definition's id and lets an unknown one through. An unknown
// name therefore causes no error here; it simply may match no stored entry.
std::string agent_or_text(const std::string& name) {
  const resources::AgentDef* def = resources::find_agent_def(name);
  return def != nullptr ? def->id : name;
}

std::string option_label(const std::filesystem::path& path) {
  const std::string name = path.filename().string();
  // A path can have no last component: "/" or a path with a trailing slash gives an empty
  // filename, and the whole path becomes the label. "/srv/code" gives "code".
  return name.empty() ? text::path_display(path) : name;
}

Json workspace_option(const std::filesystem::path& path, std::string label, std::string_view kind,
                      bool is_default) {
  // The room matches the five fields set below; keep the two in step. "path" and "detail" carry
  // the same text, so only the label differs between ways of showing a folder.
  Json option = json::object_with_room(5);
  option["path"] = text::path_display(path);
  option["label"] = std::move(label);
  option["detail"] = text::path_display(path);
  option["kind"] = kind;
  option["isDefault"] = is_default;
  return option;
}

Json executable_view(const prefs::AgentExecutablePreference& exe) {
  Json out = Json::object();
  out["path"] = text::path_display(exe.path);
  // Optional fields are left out when unset instead of being written as null, so a reader must
  // test for the key. The path, source, label and rank are present in every view.
  if (exe.realpath) out["realpath"] = text::path_display(*exe.realpath);
  if (exe.version) out["version"] = *exe.version;
  out["source"] = exe.source;
  out["sourceLabel"] = exe.source_label;
  out["rank"] = exe.rank;
  if (exe.package) out["package"] = *exe.package;
  return out;
}

Json agent_preferences(const prefs::AgentsPrefsFile& stored) {
  Json out = Json::object();
  for (const auto& [agent, entry] : stored.agents) {
    // Agents with nothing stored get no key at all, and within an entry only the fields that are
    // set appear.
    if (entry.empty()) continue;
    Json view = Json::object();
    if (entry.profile_id) view["profileId"] = *entry.profile_id;
    if (entry.workspace) view["workspace"] = text::path_display(*entry.workspace);
    if (entry.executable) view["executable"] = executable_view(*entry.executable);
    if (!entry.launch_args.empty()) view["launchArgs"] = json::to_json(entry.launch_args);
    out[agent] = std::move(view);
  }
  return out;
}

}  // namespace

// Cuts an id to its first eight characters, counting UTF-8 characters and not bytes, so a
// multi-byte character is never split. An id of eight characters or fewer comes back whole.
std::string session_short_id(std::string_view session_id) {
  std::size_t chars = 0;
  for (std::size_t i = 0; i < session_id.size(); ++i) {
    const auto byte = static_cast<unsigned char>(session_id[i]);
    // Bytes of the form 10xxxxxx belong to the character before them and are not counted. In
    // "é1234567x" the first character takes two bytes, so the count reaches 8 after byte index 8,
    // and the cut falls at index 9, before "x".
    if ((byte & 0xC0) == 0x80) continue;  // a continuation byte
    if (chars == 8) return std::string(session_id.substr(0, i));
    ++chars;
  }
  return std::string(session_id);
}

// Lists the workspace roots, followed by the selected folder if it is not among them. The selected
// folder is the agent's stored workspace, else the settings' default workspace; if neither passes
// check_workspace_dir, only the roots are listed.
Json launcher_workspaces(std::optional<std::string> agent_id) {
  const auto [settings, stored] = prefs::load_settings_with_prefs();
  std::optional<std::filesystem::path> selected;
  if (agent_id) {
    const auto it = stored.agents.find(agent_or_text(*agent_id));
    if (it != stored.agents.end() && it->second.workspace) {
      // A stored folder that fails the check is no error: `selected` stays empty and the default
      // below gets its turn.
      if (auto dir = terminal::check_workspace_dir(*it->second.workspace)) selected = *dir;
    }
  }
  if (!selected) {
    if (auto dir = terminal::check_workspace_dir(settings.default_workspace)) selected = *dir;
  }
  const std::filesystem::path builtin = config::workspaces_dir();
  std::vector<std::filesystem::path> listed;
  Json out = Json::array();
  // Duplicates are judged by paths_equal, the same test that recognises the built-in folder, so
  // two spellings it treats as one folder give one option.
  const auto seen = [&listed](const std::filesystem::path& path) {
    for (const auto& p : listed) {
      if (config::paths_equal(p, path)) return true;
    }
    return false;
  };
  for (const auto& root : config::workspace_roots(settings)) {
    // The first of several equal roots wins, which keeps the order of workspace_roots.
    if (seen(root)) continue;
    listed.push_back(root);
    // "isDefault" marks the built-in folder only; a different folder set as default_workspace is
    // listed as an ordinary workspace.
    if (config::paths_equal(root, builtin)) {
      out.push_back(workspace_option(root, "Default workspace", "built-in", true));
    } else {
      out.push_back(workspace_option(root, option_label(root), "workspace", false));
    }
  }
  // When the selected folder is already a root, it keeps that entry's kind, and nothing in this
  // list marks it as selected.
  if (selected && !seen(*selected))
    out.push_back(workspace_option(*selected, option_label(*selected), "selected", false));
  return out;
}

Json launcher_preferences() {
  const auto [settings, stored] = prefs::load_settings_with_prefs();
  // The fields taken from `shared` are looked up by name, so renaming one in the record behind
  // preferences_view means changing the lookups here too.
  const Json shared = json::to_json(workspace::launcher::preferences_view());
  // This agent decides both "workspace" and "workspaceOptions", so it must be known before either
  // is built.
  const std::string selected = shared.at("selectedAgent").get<std::string>();

  Json view = Json::object();
  view["terminal"] = terminal::terminal_kind_name(terminal::resolve_terminal());
  Json options = Json::array();
  // Terminals that are not installed are listed as well, flagged by "installed";
  // launcher_set_terminal refuses them by the same is_available test.
  for (const auto kind : terminal::platform_terminal_kinds()) {
    Json option = json::object_with_room(3);
    option["id"] = terminal::terminal_kind_name(kind);
    option["label"] = terminal::terminal_kind_label(kind);
    option["installed"] = terminal::is_available(kind);
    options.push_back(std::move(option));
  }
  view["options"] = std::move(options);
  view["workspace"] = text::path_display(prefs::agent_workspace(stored, settings, selected));
  view["workspaceOptions"] = launcher_workspaces(selected);
  view["selectedAgent"] = selected;
  view["agentPreferences"] = agent_preferences(stored);
  view["defaultAgent"] = shared.at("defaultAgent");
  view["defaultProfileId"] = shared.at("defaultProfileId");
  view["enabledAgents"] = shared.at("enabledAgents");
  Json defaults = Json::object();
  // Only enabled agents are considered, and one for which no profile resolves gets no key, so a
  // missing key means that there is no default profile.
  for (const auto& agent : settings.enabled_agents) {
    if (auto profile = prefs::resolve_agent_profile(stored, settings, agent))
      defaults[agent] = *profile;
  }
  view["defaultProfiles"] = std::move(defaults);
  view["compatibilityBridge"] =
      terminal::compatibility_bridge_name(terminal::load_launcher_prefs());
  view["localAgentApiEnabled"] = shared.at("localAgentApiEnabled");
  view["localAgentApiAgents"] = shared.at("localAgentApiAgents");
  view["profileConnections"] = shared.at("profileConnections");
  return view;
}

Answer launcher_get_preferences(const Json&) {
  return launcher_preferences();
}

Answer launcher_list_workspaces(const Json& args) {
  return launcher_workspaces(args::optional_text(args, "agentId"));
}

Answer launcher_list_sessions(const Json& args) {
  // The name is resolved as for stored preferences, while the workspace path is passed on as
  // received.
  const std::string agent = agent_or_text(args.at("agentId").get<std::string>());
  const std::filesystem::path workspace = args.at("workspacePath").get<std::string>();
  const bool archived = args.at("includeArchived").get<bool>();
  Json out = Json::array();
  for (const auto& entry :
       launch_sessions::list_agent_sessions(agent, workspace, kSessionLimit, archived)) {
    Json item = json::object_with_room(7);
    item["agentId"] = entry.agent_id;
    item["sessionId"] = entry.session_id;
    item["title"] = entry.title;
    item["workspace"] = entry.workspace;
    item["updatedAt"] = entry.updated_at;
    // The short form sits beside the full "sessionId", which remains the value that identifies the
    // session.
    item["shortId"] = session_short_id(entry.session_id);
    item["archived"] = entry.archived;
    out.push_back(std::move(item));
  }
  return out;
}

}  // namespace qb::desktop::profiles
