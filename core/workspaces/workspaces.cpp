/*
 * Lists the known workspaces, checks names for workspaces and words the errors of a removal.
 * list_workspaces reads the settings, gathers the default, built-in and registered folders in that
 * order without repeats, and turns each into a row with two flags. Whether two paths name the same
 * workspace is decided by config::paths_equal throughout, not by comparing text.
 */
#include "core/workspaces/workspaces.h"

#include "core/config/paths.h"
#include "core/config/settings.h"
#include "core/text/unicode.h"

namespace qb::workspaces {

std::string WorkspaceRemovalError::display() const {
  switch (kind) {
    case Kind::DefaultWorkspace:
      return "cannot remove the default workspace";
    case Kind::BuiltInWorkspace:
      return "cannot remove the built-in workspace";
    case Kind::NotRegistered:
      return "workspace is not registered";
    case Kind::Failed:
      break;
  }
  // Only Failed, or a kind outside the enumeration, gets here; the other kinds ignore message.
  return message;
}

// The form added first stays and later spellings of the same folder are dropped, so the order of
// calls decides which spelling is shown.
void push_unique(std::vector<std::filesystem::path>& list, const std::filesystem::path& path) {
  for (const auto& existing : list) {
    if (config::paths_equal(existing, path)) return;
  }
  list.push_back(path);
}

// True only for a root itself, not for a folder inside one. It judges the document passed in and
// does not read the settings file.
bool is_workspace_root(const json::Json& document, const std::filesystem::path& path) {
  for (const auto& root : config::workspace_roots(config::Settings::from_value(document))) {
    if (config::paths_equal(root, path)) return true;
  }
  return false;
}

std::expected<WorkspacesResponse, std::string> list_workspaces() {
  auto document = config::read_settings_value();
  // Settings that cannot be read fail the listing; they are not treated as empty.
  if (!document) return std::unexpected(std::move(document.error()));
  const config::WorkspaceSettings settings = config::workspace_settings(*document);
  const std::filesystem::path builtin = config::workspaces_dir();

  // The default goes first so that its written form wins. If it is also the built-in folder, one
  // row remains with both flags set.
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

// Trimming comes before the checks, so " .. " is refused as "..". The result is the trimmed copy,
// which callers should use in place of their input; inner spaces stay. Both slash kinds are
// refused on every platform.
std::expected<std::string, HttpFailure> validate_name(std::string_view text) {
  const std::string_view name = text::trim_unicode_whitespace(text);
  if (name.empty()) return std::unexpected(HttpFailure{400, "Workspace name is required"});
  if (name == "." || name == ".." || name.find_first_of("/\\") != std::string_view::npos) {
    return std::unexpected(HttpFailure{400, "Workspace name must be a single folder name"});
  }
  return std::string(name);
}

// The HTTP counterpart of display(): 400 for the two protected folders, 404 for an unknown one and
// 500 with the error's own message for the rest. The path is used only in the 404 text.
HttpFailure remove_error_text(const WorkspaceRemovalError& error,
                              const std::filesystem::path& path) {
  using Kind = WorkspaceRemovalError::Kind;
  switch (error.kind) {
    case Kind::DefaultWorkspace:
      return {400, "Cannot remove the default workspace"};
    case Kind::BuiltInWorkspace:
      return {400, "Cannot remove the built-in workspace"};
    case Kind::NotRegistered:
      return {404, "Workspace is not registered: " + text::path_display(path)};
    case Kind::Failed:
      break;
  }
  return {500, error.message};
}

}  // namespace qb::workspaces
