#pragma once
// The workspace store: workspaces.jsonl, an append-only log of WorkspaceEvent lines, the lock
// that every copy of the store shares, and the projection they share: the workspaces by id
// (archived ones kept) and an index of the directories of the workspaces that are not archived.
// The projection is folded once from the whole log and then kept up to date from the lines added
// since (by appends through the store and by anyone else writing the file); a replaced or
// rewritten file is folded again.

#include <compare>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/json/reader.h"
#include "core/storage/jsonl_error.h"
#include "core/storage/jsonl_projection.h"
#include "core/workspace/events.h"
#include "core/workspace/ids.h"
#include "core/workspace/store_errors.h"

namespace qb::workspace {

struct Workspace {
  WorkspaceId workspace_id;
  std::filesystem::path cwd;  // without a verbatim prefix
  std::string name;
  std::string created_at;
  std::string updated_at;  // the time of the last event applied to it
  bool is_general = false;
  bool archived = false;

  friend bool operator==(const Workspace&, const Workspace&) = default;
};

// Orders paths as Windows paths, component by component, without touching the file system:
// slash and backslash both separate; a drive letter compares without regard to case; empty and
// "." components (but a leading "." of a relative path) are ignored; other components compare
// byte-wise. So C:/Work/app, c:\Work\\app\ and C:/Work/./app are one key, C:/work/app another.
struct PathOrder {
  bool operator()(const std::filesystem::path& a, const std::filesystem::path& b) const;
};

struct WorkspaceProjection {
  std::map<WorkspaceId, Workspace> workspaces;
  std::map<std::filesystem::path, WorkspaceId, PathOrder> cwd_index;

  friend bool operator==(const WorkspaceProjection&, const WorkspaceProjection&) = default;
};

// The log's path, its lock and its projection; copies share both. Build one per log and copy it.
class WorkspaceStore : public storage::jsonl::ProjectedLog<WorkspaceEvent, WorkspaceProjection,
                                                           WorkspaceStoreError> {
 public:
  using ProjectedLog::ProjectedLog;
};

// The cwd as the projection keeps it: a leading \\?\UNC\ becomes \\, a leading \\?\ is dropped;
// any other path is returned as it came.
std::filesystem::path strip_verbatim_prefix(const std::filesystem::path& cwd);

// The event held by one line of the log (without its line break), or the reader's error.
std::expected<WorkspaceEvent, json::ReadError> parse_workspace_event_line(std::string_view line);

namespace store {

using storage::jsonl::JsonlError;

// Appends one line for `event` (copied at the call) under the store's lock and brings the shared
// projection up to date with it. The event is not checked against the projection.
boost::asio::awaitable<std::expected<void, JsonlError>> append_event(const WorkspaceStore& store,
                                                                     const WorkspaceEvent& event);

// Every event of the log in file order; the first unreadable line fails the whole load.
boost::asio::awaitable<std::expected<std::vector<WorkspaceEvent>, JsonlError>> load_events(
    WorkspaceStore store);

// The projection of the whole log (a copy), or the read error or the first refused event.
boost::asio::awaitable<std::expected<WorkspaceProjection, WorkspaceLoadError>> load_projection(
    WorkspaceStore store);

// Folds `events` in order into a new projection; the first refused event's error ends the fold.
std::expected<WorkspaceProjection, WorkspaceStoreError> project_events(
    const std::vector<WorkspaceEvent>& events);

// Applies one event. A refused event leaves the projection as it was.
std::expected<void, WorkspaceStoreError> apply_event(WorkspaceProjection& projection,
                                                     const WorkspaceEvent& event);

}  // namespace store
}  // namespace qb::workspace
