#pragma once
// Errors of the workspace and thread projections (a record that does not fit the state built so
// far) and the load errors that join them with the log's JsonlError. message() gives the fixed
// texts; a load error's text is exactly the text of the error inside it. Each names the
// alternatives of its `detail` variant, in order, in its Kind.

#include <filesystem>
#include <string>
#include <variant>

#include "core/errors/error.h"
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

  enum class Kind { DuplicateWorkspaceId, DuplicateCwd, UnknownWorkspace };

  std::variant<DuplicateWorkspaceId, DuplicateCwd, UnknownWorkspace> detail;

  Kind kind() const { return static_cast<Kind>(detail.index()); }
  std::string message() const;
  std::string chained() const { return message(); }
  std::string debug() const;
};
static_assert(errors::Error<WorkspaceStoreError>);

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

  enum class Kind { DuplicateThread, UnknownThread, UnknownThreadAgent };

  std::variant<DuplicateThread, UnknownThread, UnknownThreadAgent> detail;

  Kind kind() const { return static_cast<Kind>(detail.index()); }
  std::string message() const;
  std::string chained() const { return message(); }
  std::string debug() const;
};
static_assert(errors::Error<ThreadStoreError>);

// A failed load of the workspace store: the log could not be read, or a record did not fit.
struct WorkspaceLoadError {
  enum class Kind { Jsonl, Store };

  std::variant<storage::jsonl::JsonlError, WorkspaceStoreError> detail;

  Kind kind() const { return static_cast<Kind>(detail.index()); }
  std::string message() const;
  std::string chained() const;
  // Jsonl(<inner debug>) or Store(<inner debug>).
  std::string debug() const;
};
static_assert(errors::Error<WorkspaceLoadError>);

// A failed load of the thread store, likewise.
struct ThreadLoadError {
  enum class Kind { Jsonl, Store };

  std::variant<storage::jsonl::JsonlError, ThreadStoreError> detail;

  Kind kind() const { return static_cast<Kind>(detail.index()); }
  std::string message() const;
  std::string chained() const;
  std::string debug() const;
};
static_assert(errors::Error<ThreadLoadError>);

}  // namespace qb::workspace
