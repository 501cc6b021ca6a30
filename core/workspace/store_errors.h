#pragma once
// Errors of the workspace and thread projections (a record that does not fit the state built so
// far) and the load errors that join them with the log's JsonlError. display() gives the fixed
// texts; a load error's text is exactly the text of the error inside it.

#include <filesystem>
#include <string>
#include <variant>

#include "core/storage/jsonl_error.h"
#include "core/workspace/ids.h"

namespace qb::workspace {

struct WorkspaceStoreError {
  struct DuplicateWorkspaceId {
    WorkspaceId workspace_id;
  };
  struct DuplicateCwd {
    std::filesystem::path cwd;
    WorkspaceId existing_workspace_id;
  };
  struct UnknownWorkspace {
    WorkspaceId workspace_id;
  };

  std::variant<DuplicateWorkspaceId, DuplicateCwd, UnknownWorkspace> kind;

  std::string display() const;
  std::string debug() const;
};

struct ThreadStoreError {
  struct DuplicateThread {
    WorkspaceThreadId thread_id;
  };
  struct UnknownThread {
    WorkspaceThreadId thread_id;
  };
  struct UnknownThreadAgent {
    ThreadAgentId agent_id;
  };

  std::variant<DuplicateThread, UnknownThread, UnknownThreadAgent> kind;

  std::string display() const;
  std::string debug() const;
};

// A failed load of the workspace store: the log could not be read, or a record did not fit.
struct WorkspaceLoadError {
  std::variant<storage::jsonl::JsonlError, WorkspaceStoreError> kind;

  std::string display() const;
  // Jsonl(<inner debug>) or Store(<inner debug>).
  std::string debug() const;
};

// A failed load of the thread store, likewise.
struct ThreadLoadError {
  std::variant<storage::jsonl::JsonlError, ThreadStoreError> kind;

  std::string display() const;
  std::string debug() const;
};

}  // namespace qb::workspace
