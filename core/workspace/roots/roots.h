#pragma once

// The workspace list as the HTTP API shows it, membership of the workspace roots, the name check
// of a new workspace folder and the answers to a refused removal.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/errors/error.h"
#include "core/json/json.h"

namespace qb::workspace::roots {

struct WorkspaceItem {
  std::string path;  // display form, ill-formed UTF-8 replaced by U+FFFD
  bool is_default = false;
  bool is_builtin = false;
  bool operator==(const WorkspaceItem&) const = default;
};

struct WorkspacesResponse {
  std::vector<WorkspaceItem> workspaces;
  std::string default_workspace;
  bool operator==(const WorkspacesResponse&) const = default;
};

// Why a workspace was not removed from the list.
class WorkspaceRemovalError {
 public:
  enum class Kind { DefaultWorkspace, BuiltInWorkspace, NotRegistered, Failed };
  // `text` is the error text of Failed; empty otherwise.
  WorkspaceRemovalError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

  static WorkspaceRemovalError failed(std::string text) { return {Kind::Failed, std::move(text)}; }

  Kind kind() const { return kind_; }
  // "cannot remove the default workspace", "cannot remove the built-in workspace",
  // "workspace is not registered", or the carried text.
  std::string message() const;
  std::string chained() const { return message(); }

 private:
  Kind kind_;
  std::string text_;
};
static_assert(errors::Error<WorkspaceRemovalError>);

// An HTTP status with the message sent for it.
struct HttpFailure {
  int status = 0;
  std::string text;

  const std::string& message() const { return text; }
  const std::string& chained() const { return text; }
  bool operator==(const HttpFailure&) const = default;
};
static_assert(errors::Error<HttpFailure>);

// A workspace path from a request: a relative path joined to the current working directory
// (kept relative when that cannot be read), then its canonical form when the file system gives
// one, without a verbatim prefix. Never fails.
std::filesystem::path normalize_workspace_path(const std::filesystem::path& path);

// Why a folder cannot be a workspace.
enum class WorkspaceRefusal {
  // The path or name holds a control character (NUL included): what reaches the disk would not
  // be what is stored.
  ControlCharacter,
  // A relative path: it would depend on the program's working folder.
  Relative,
  // Nothing is there, or it is not a folder (links followed).
  Missing,
  // Something that is not a folder stands at the path.
  NotFolder,
  // The folder to be created has no existing parent folder.
  ParentMissing,
  // The file system's root, the home folder itself, or the data folder or anything in it other
  // than its "workspaces" folder and what lies below it.
  Protected,
};

// The text of a refusal of `shown` (the path as the caller names it): "Workspace path must not
// contain control characters", "Workspace path must be absolute: <path>", "Path does not exist or
// is not a directory: <path>", "Path exists but is not a directory: <path>", "Cannot create <path>:
// its parent folder does not exist", "Directory cannot be registered as a workspace: <path>".
std::string refusal_text(WorkspaceRefusal refusal, std::string_view shown);

// An absolute path without control characters that names an existing folder (links followed):
// what a workspace and every folder a terminal or agent starts in must be. Gives the folder's
// canonical form. Blocking.
std::expected<std::filesystem::path, WorkspaceRefusal> existing_folder(
    const std::filesystem::path& path);

// The one rule of registering a workspace, over HTTP and MCP alike: existing_folder, and not a
// protected folder (WorkspaceRefusal). Gives the folder's canonical form. Blocking.
std::expected<std::filesystem::path, WorkspaceRefusal> registrable_workspace(
    const std::filesystem::path& path);

// The folder a new default workspace names, made when it is missing: the form of
// registrable_workspace, then an existing folder, or a missing last component under an existing
// parent folder, which is created (only that one folder); never a protected one, so inside the
// data folder only its "workspaces" folder and what lies below it. Gives the canonical form;
// a failure to create the folder is the system's error text. Blocking.
struct DefaultFolderError {
  std::optional<WorkspaceRefusal> refusal;
  std::string system_error;  // when `refusal` is none
};
std::expected<std::filesystem::path, DefaultFolderError> default_workspace_folder(
    const std::filesystem::path& path);

// Appends `path` unless the list holds one equal to it by config::paths_equal.
void push_unique(std::vector<std::filesystem::path>& list, const std::filesystem::path& path);

// Whether `path` is one of the workspace roots of the document (folders inside a root do not
// count).
bool is_workspace_root(const json::Json& document, const std::filesystem::path& path);

// The listing: default workspace, built-in workspace, then the listed ones, without entries
// equal by config::paths_equal. Fails only when settings.json cannot be read or parsed.
std::expected<WorkspacesResponse, std::string> list_workspaces();

WorkspaceItem workspace_entry(const std::filesystem::path& path,
                              const std::filesystem::path& default_workspace,
                              const std::filesystem::path& builtin_workspace);

std::vector<WorkspaceItem> workspace_entries(const std::vector<std::filesystem::path>& paths,
                                             const std::filesystem::path& default_workspace,
                                             const std::filesystem::path& builtin_workspace);

// The trimmed name, or 400 with "Workspace name is required" / "Workspace name must be a single
// folder name" / "Workspace name must not contain control characters".
std::expected<std::string, HttpFailure> validate_name(std::string_view text);

// --- Changes of the workspace list (each runs one locked update of settings.json) ---

std::expected<void, std::string> add_workspace(const std::filesystem::path& path);

// Puts the listed workspaces in the wanted order: mentioned entries first (in `wanted` order),
// the others behind them in their order; duplicates, the default and the built-in workspace go.
std::expected<void, std::string> reorder_workspaces(
    const std::vector<std::filesystem::path>& wanted);

// Sets "default_workspace" and removes the path from "workspaces".
std::expected<void, std::string> set_default_workspace(const std::filesystem::path& path);

// Removes a listed workspace and clears it from the agents' workspace preferences.
std::expected<void, WorkspaceRemovalError> remove_workspace(const std::filesystem::path& path);

// The HTTP status and message for a refused removal of `path`.
HttpFailure remove_error_text(const WorkspaceRemovalError& error,
                              const std::filesystem::path& path);

}  // namespace qb::workspace::roots
