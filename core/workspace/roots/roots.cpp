/*
 * Decides which folders may serve as workspaces and edits the list of them in the settings
 * document. The checks build on each other: form_refusal judges the bare path, existing_folder
 * asks the disk, and registrable_workspace and default_workspace_folder also refuse protected
 * places. The listing is built from one read of the document, while add, reorder, set default and
 * remove each hand a lambda to config::update_settings_json. Those changes do not run the folder
 * checks, so a caller that needs them makes them first.
 */
#include "core/workspace/roots/roots.h"

#include <algorithm>
#include <variant>

#include "core/agents/preferences/launcher.h"
#include "core/config/paths.h"
#include "core/config/settings.h"
#include "core/config/settings_update.h"
#include "core/fs/paths.h"
#include "core/text/unicode.h"
#include "core/workspace/store.h"

namespace qb::workspace::roots {

using json::Json;

namespace {

// Removes from the "workspaces" array every string element that denotes `path`.
void remove_matching_workspaces(Json& doc, const std::filesystem::path& path) {
  Json* list = json::find_member(doc, "workspaces");
  if (list == nullptr || !list->is_array()) return;
  Json kept = Json::array();
  for (auto& element : *list) {
    if (element.is_string() && config::path_matches(element.get_ref<const std::string&>(), path))
      continue;
    kept.push_back(std::move(element));
  }
  *list = std::move(kept);
}

bool any_equal(const std::vector<std::filesystem::path>& list, const std::filesystem::path& p) {
  return std::any_of(list.begin(), list.end(),
                     [&](const std::filesystem::path& e) { return config::paths_equal(e, p); });
}

// The form every workspace path must have before the disk is asked about it.
std::optional<WorkspaceRefusal> form_refusal(const std::filesystem::path& path) {
  // Tested first, because an empty path is not absolute and would otherwise be reported as
  // Relative.
  if (path.empty()) return WorkspaceRefusal::Missing;
  if (text::has_control_character(path.native())) return WorkspaceRefusal::ControlCharacter;
  if (!path.is_absolute()) return WorkspaceRefusal::Relative;
  return std::nullopt;
}

// Expects a normalized path: the root test compares it as written, and a link or dot segment would
// hide the real place.
bool protected_folder(const std::filesystem::path& canonical) {
  if (canonical == canonical.root_path()) return true;
  // Without a home folder the test is skipped, since an empty path normalizes to the working
  // directory and would protect that instead. Folders below home are not affected.
  if (const auto home = config::home_dir();
      !home.empty() && config::paths_equal(canonical, normalize_workspace_path(home)))
    return true;
  // Both sides are normalized so that links do not matter. With data at /d and the built-in folder
  // at /d/workspaces, /d/cache is refused and /d/workspaces/x is allowed.
  const auto data = normalize_workspace_path(config::data_dir());
  const auto builtin = normalize_workspace_path(config::workspaces_dir());
  return fs::paths::within(canonical.native(), data.native()) &&
         !fs::paths::within(canonical.native(), builtin.native());
}

}  // namespace

std::string refusal_text(WorkspaceRefusal refusal, std::string_view shown) {
  const std::string path(shown);
  switch (refusal) {
    case WorkspaceRefusal::ControlCharacter:
      return "Workspace path must not contain control characters";
    case WorkspaceRefusal::Relative:
      return "Workspace path must be absolute: " + path;
    case WorkspaceRefusal::Missing:
      return "Path does not exist or is not a directory: " + path;
    case WorkspaceRefusal::NotFolder:
      return "Path exists but is not a directory: " + path;
    case WorkspaceRefusal::ParentMissing:
      return "Cannot create " + path + ": its parent folder does not exist";
    case WorkspaceRefusal::Protected:
      break;
  }
  return "Directory cannot be registered as a workspace: " + path;
}

std::expected<std::filesystem::path, WorkspaceRefusal> existing_folder(
    const std::filesystem::path& path) {
  if (auto refused = form_refusal(path)) return std::unexpected(*refused);
  std::error_code ec;
  // The error_code overload answers false when the disk cannot be queried, so an unreadable path
  // and a plain file both come out as Missing here, not as NotFolder.
  if (!std::filesystem::is_directory(path, ec)) return std::unexpected(WorkspaceRefusal::Missing);
  return normalize_workspace_path(path);
}

std::expected<std::filesystem::path, WorkspaceRefusal> registrable_workspace(
    const std::filesystem::path& path) {
  auto folder = existing_folder(path);
  // Runs on the canonical folder, so a link that leads to the home folder is refused like the home
  // folder itself.
  if (folder && protected_folder(*folder)) return std::unexpected(WorkspaceRefusal::Protected);
  return folder;
}

std::expected<std::filesystem::path, DefaultFolderError> default_workspace_folder(
    const std::filesystem::path& path) {
  auto refused = [](WorkspaceRefusal why) { return std::unexpected(DefaultFolderError{why, {}}); };
  if (auto wrong = form_refusal(path)) return refused(*wrong);
  std::error_code ec;
  // One query, links followed, serves both tests below. If it fails without learning the file
  // type, exists is false and the creation path is taken.
  const auto status = std::filesystem::status(path, ec);
  if (std::filesystem::exists(status)) {
    if (!std::filesystem::is_directory(status)) return refused(WorkspaceRefusal::NotFolder);
    auto canonical = normalize_workspace_path(path);
    if (protected_folder(canonical)) return refused(WorkspaceRefusal::Protected);
    return canonical;
  }
  // A trailing separator leaves an empty file name and is cut off: /p/x/../new/ becomes /p/new/
  // and then /p/new.
  auto lexical = path.lexically_normal();
  if (!lexical.has_filename()) lexical = lexical.parent_path();
  const auto name = lexical.filename();
  if (name.empty() || name == "." || name == "..") return refused(WorkspaceRefusal::ParentMissing);
  // Only one level may be missing: with /p present, /p/new can be made, but /p/a/new is refused
  // while /p/a does not exist.
  if (!std::filesystem::is_directory(lexical.parent_path(), ec))
    return refused(WorkspaceRefusal::ParentMissing);
  // A missing folder has no canonical form yet, so its parent is resolved and the name added.
  // Checking before creation means a refusal leaves no folder behind.
  const auto folder = normalize_workspace_path(lexical.parent_path()) / name;
  if (protected_folder(folder)) return refused(WorkspaceRefusal::Protected);
  // A false result without an error code means the folder appeared since the status query, which
  // counts as success.
  if (!std::filesystem::create_directory(folder, ec) && ec)
    return std::unexpected(DefaultFolderError{std::nullopt, ec.message()});
  return folder;
}

std::string WorkspaceRemovalError::message() const {
  switch (kind_) {
    case Kind::DefaultWorkspace:
      return "cannot remove the default workspace";
    case Kind::BuiltInWorkspace:
      return "cannot remove the built-in workspace";
    case Kind::NotRegistered:
      return "workspace is not registered";
    case Kind::Failed:
      break;
  }
  return text_;
}

void push_unique(std::vector<std::filesystem::path>& list, const std::filesystem::path& path) {
  for (const auto& existing : list) {
    if (config::paths_equal(existing, path)) return;
  }
  list.push_back(path);
}

bool is_workspace_root(const json::Json& document, const std::filesystem::path& path) {
  for (const auto& root : config::workspace_roots(config::Settings::from_value(document))) {
    if (config::paths_equal(root, path)) return true;
  }
  return false;
}

std::filesystem::path normalize_workspace_path(const std::filesystem::path& path) {
  std::filesystem::path absolute = path;
  if (path.is_relative()) {
    std::error_code ec;
    std::filesystem::path cwd = std::filesystem::current_path(ec);
    if (!ec) absolute = path.empty() ? cwd : cwd / path;
  }
  std::error_code ec;
  // This fails for a path that does not exist; the absolute form is then used with its dot
  // segments intact, so /x/../a stays as written when x is missing.
  std::filesystem::path canonical = std::filesystem::canonical(absolute, ec);
  return strip_verbatim_prefix(ec ? absolute : canonical);
}

std::expected<WorkspacesResponse, std::string> list_workspaces() {
  auto document = config::read_settings_value();
  if (!document) return std::unexpected(std::move(document.error()));
  const config::WorkspaceSettings settings = config::workspace_settings(*document);
  const std::filesystem::path builtin = config::workspaces_dir();

  // The order decides which spelling survives. If the default and built-in workspaces are one
  // folder, only the default's form remains and its row gets both flags.
  std::vector<std::filesystem::path> list{settings.default_workspace};
  push_unique(list, builtin);
  for (const auto& path : settings.workspaces) push_unique(list, path);

  return WorkspacesResponse{workspace_entries(list, settings.default_workspace, builtin),
                            text::path_display(settings.default_workspace)};
}

WorkspaceItem workspace_entry(const std::filesystem::path& path,
                              const std::filesystem::path& default_workspace,
                              const std::filesystem::path& builtin_workspace) {
  return WorkspaceItem{text::path_display(path), config::paths_equal(path, default_workspace),
                       config::paths_equal(path, builtin_workspace)};
}

std::vector<WorkspaceItem> workspace_entries(const std::vector<std::filesystem::path>& paths,
                                             const std::filesystem::path& default_workspace,
                                             const std::filesystem::path& builtin_workspace) {
  std::vector<WorkspaceItem> items;
  items.reserve(paths.size());
  for (const auto& path : paths) {
    items.push_back(workspace_entry(path, default_workspace, builtin_workspace));
  }
  return items;
}

std::expected<std::string, HttpFailure> validate_name(std::string_view text) {
  // Trimming comes before the checks, so " .. " is refused as ".." and a blank name counts as
  // empty.
  const std::string_view name = text::trim_unicode_whitespace(text);
  if (name.empty()) return std::unexpected(HttpFailure{400, "Workspace name is required"});
  if (text::has_control_character(name)) {
    return std::unexpected(HttpFailure{400, "Workspace name must not contain control characters"});
  }
  // Both separators are refused on every platform, so the result is one path component whichever
  // of them the system uses.
  if (name == "." || name == ".." || name.find_first_of("/\\") != std::string_view::npos) {
    return std::unexpected(HttpFailure{400, "Workspace name must be a single folder name"});
  }
  return std::string(name);
}

HttpFailure remove_error_text(const WorkspaceRemovalError& error,
                              const std::filesystem::path& path) {
  using Kind = WorkspaceRemovalError::Kind;
  switch (error.kind()) {
    case Kind::DefaultWorkspace:
      return {400, "Cannot remove the default workspace"};
    case Kind::BuiltInWorkspace:
      return {400, "Cannot remove the built-in workspace"};
    case Kind::NotRegistered:
      return {404, "Workspace is not registered: " + text::path_display(path)};
    case Kind::Failed:
      break;
  }
  return {500, error.message()};
}

std::expected<void, std::string> add_workspace(const std::filesystem::path& path) {
  // The path is not checked here; registrable_workspace does that. An error from
  // add_workspace_entry, such as a "workspaces" member that is not an array, reaches the caller as
  // text.
  return config::update_settings_json(
      [&](Json& doc) { return config::add_workspace_entry(doc, path); });
}

std::expected<void, std::string> reorder_workspaces(
    const std::vector<std::filesystem::path>& wanted) {
  return config::update_settings_json([&](Json& doc) -> std::expected<void, std::string> {
    const config::WorkspaceSettings ws = config::workspace_settings(doc);
    const std::filesystem::path builtin = config::workspaces_dir();
    auto fixed = [&](const std::filesystem::path& p) {
      return config::paths_equal(p, ws.default_workspace) || config::paths_equal(p, builtin);
    };
    std::vector<std::filesystem::path> order;
    for (const auto& w : wanted) {
      if (fixed(w)) continue;
      // The listed entry is pushed, not the wanted path, so a request cannot add a folder through
      // this call; unknown paths are ignored.
      auto listed =
          std::find_if(ws.workspaces.begin(), ws.workspaces.end(),
                       [&](const std::filesystem::path& e) { return config::paths_equal(e, w); });
      if (listed != ws.workspaces.end()) push_unique(order, *listed);
    }
    // Entries the request left out follow in their old order, and push_unique skips those already
    // placed. A list of /a, /b, /c with /c, /a wanted gives /c, /a, /b.
    for (const auto& e : ws.workspaces) {
      if (!fixed(e)) push_unique(order, e);
    }
    // The array is rebuilt from parsed paths, so elements that are not strings disappear.
    Json list = Json::array();
    for (const auto& p : order) list.push_back(text::path_display(p));
    json::set_member(doc, "workspaces", std::move(list));
    return {};
  });
}

std::expected<void, std::string> set_default_workspace(const std::filesystem::path& path) {
  return config::update_settings_json([&](Json& doc) -> std::expected<void, std::string> {
    json::set_member(doc, "default_workspace", text::path_display(path));
    // Keeps the new default out of the list. The former default is not added in exchange, so it
    // stays visible only if it had an entry or is the built-in folder.
    remove_matching_workspaces(doc, path);
    return {};
  });
}

std::expected<void, WorkspaceRemovalError> remove_workspace(const std::filesystem::path& path) {
  using Stop = std::variant<std::string, WorkspaceRemovalError>;
  // The variant lets a typed refusal travel through the update beside the plain text errors.
  auto result = config::update_settings_json([&](Json& doc) -> std::expected<void, Stop> {
    const config::WorkspaceSettings ws = config::workspace_settings(doc);
    // The default and built-in workspaces are tested before the list because they need no entry
    // there and would otherwise be reported as NotRegistered.
    if (config::paths_equal(path, ws.default_workspace)) {
      return std::unexpected(
          WorkspaceRemovalError{WorkspaceRemovalError::Kind::DefaultWorkspace, {}});
    }
    if (config::paths_equal(path, config::workspaces_dir())) {
      return std::unexpected(
          WorkspaceRemovalError{WorkspaceRemovalError::Kind::BuiltInWorkspace, {}});
    }
    if (!any_equal(ws.workspaces, path)) {
      return std::unexpected(WorkspaceRemovalError{WorkspaceRemovalError::Kind::NotRegistered, {}});
    }
    if (!doc.is_object())
      return std::unexpected(std::string("settings.json root must be a JSON object"));
    remove_matching_workspaces(doc, path);
    // The launcher's own choice moves to the default workspace, so it does not keep naming the
    // removed folder.
    if (Json* launcher = json::find_member(doc, "launcher"); launcher && launcher->is_object()) {
      Json* workspace = json::find_member(*launcher, "workspace");
      if (workspace && workspace->is_string() &&
          config::path_matches(workspace->get_ref<const std::string&>(), path)) {
        *workspace = text::path_display(ws.default_workspace);
      }
    }
    if (auto cleared = agents::preferences::forget_workspace(doc, path); !cleared) {
      return std::unexpected(std::move(cleared.error()));
    }
    return {};
  });
  if (result) return {};
  // A typed refusal is passed on as it is; the other alternative is text and becomes Failed, which
  // remove_error_text answers with 500.
  if (auto* rejection = std::get_if<WorkspaceRemovalError>(&result.error())) {
    return std::unexpected(std::move(*rejection));
  }
  return std::unexpected(WorkspaceRemovalError::failed(std::get<std::string>(result.error())));
}

}  // namespace qb::workspace::roots
