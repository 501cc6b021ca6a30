/*
 * Folds workspace events into a projection, made of the workspaces by id and an index of the
 * directories in use, and compares those directories as split paths. Loading and project_events
 * hand each event to apply_event, which picks the handler for its kind; a handler finishes its
 * checks before it changes anything. Registration strips the verbatim prefix before it looks in
 * the index. The index finds equal directories through PathOrder, so the way a path is split
 * decides what counts as a duplicate.
 */
#include "core/workspace/store.h"

#include <algorithm>
#include <optional>
#include <tuple>
#include <utility>

#include "core/json/record.h"
#include "core/text/unicode.h"
#include "core/util/overloaded.h"

namespace qb::workspace {
namespace {

bool is_sep(char c) {
  return c == '/' || c == '\\';
}
bool is_letter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
char upper(char c) {
  return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

// The components of a path in comparison order. Kinds order as prefix, root, ".", then names.
enum class Kind : std::uint8_t { Prefix, Root, CurDir, Normal };
// text points into the string that was split, or at a literal, so a Component must not outlive
// that string.
struct Component {
  Kind kind;
  std::string_view text;
  char drive = 0;  // upper-cased drive letter of a drive prefix

  std::strong_ordering operator<=>(const Component& o) const {
    if (auto c = kind <=> o.kind; c != 0) return c;
    if (kind == Kind::Prefix) {
      if (auto c = (drive != 0) <=> (o.drive != 0); c != 0) return c;
      if (auto c = drive <=> o.drive; c != 0) return c;
    }
    return text.compare(o.text) <=> 0;
  }
  bool operator==(const Component& o) const { return (*this <=> o) == 0; }
};

// The end of the segment starting at `i` (the next separator or the end).
std::size_t segment_end(std::string_view s, std::size_t i) {
  while (i < s.size() && !is_sep(s[i])) ++i;
  return i;
}

// The prefix at the start of `s`: \\?\..., \\.\..., \\server\share or a drive.
std::optional<Component> prefix_of(std::string_view s, std::size_t& end) {
  if (s.size() >= 2 && is_sep(s[0]) && is_sep(s[1])) {
    std::size_t i = 2;
    if (i < s.size() && (s[i] == '?' || s[i] == '.') && (i + 1 == s.size() || is_sep(s[i + 1]))) {
      // Verbatim or device prefix: the next segment (or, for \\?\UNC\, the server and share).
      std::size_t at = std::min(s.size(), i + 2);
      // The clamp above matters for substr, which throws when it starts beyond the end: for a bare
      // \\? the size is 3 and i + 2 is 4, so the segment starts at 3 and is empty.
      std::size_t seg = segment_end(s, at);
      std::string_view first = s.substr(at, seg - at);
      if (s[i] == '?' && first == "UNC") {
        // In \\?\UNC\srv\share\x the first segment ends at 7, the server at 11 and the share at
        // 17. Each + 1 steps over a separator, and the clamp covers a missing server or share.
        seg = segment_end(s, std::min(s.size(), seg + 1));
        seg = segment_end(s, std::min(s.size(), seg + 1));
      }
      end = seg;
      Component c{Kind::Prefix, s.substr(0, seg)};
      if (s[i] == '?' && first.size() == 2 && is_letter(first[0]) && first[1] == ':') {
        c.drive = upper(first[0]);
        c.text = "\\\\?\\";  // verbatim disk: compared by its letter
      }
      return c;
    }
    if (i < s.size() && !is_sep(s[i])) {
      std::size_t server = segment_end(s, i);
      std::size_t share = segment_end(s, std::min(s.size(), server + 1));
      end = share;
      return Component{Kind::Prefix, s.substr(0, share)};
    }
    // Three or more leading separators name no server, so ///a has no prefix and splits like /a.
    return std::nullopt;
  }
  if (s.size() >= 2 && is_letter(s[0]) && s[1] == ':') {
    end = 2;
    return Component{Kind::Prefix, "", upper(s[0])};
  }
  return std::nullopt;
}

// prefix_of writes its end only when it finds a prefix, so otherwise i stays 0. C:\Work\.\app
// gives drive C, root, Work, app; C:Work/app gives drive C, Work, app, and the missing root keeps
// the two apart.
std::vector<Component> components(std::string_view s) {
  std::vector<Component> out;
  std::size_t i = 0;
  if (auto prefix = prefix_of(s, i)) out.push_back(*prefix);
  // The root is recorded without moving i; the loop below skips this separator together with its
  // repeats.
  if (i < s.size() && is_sep(s[i])) out.push_back({Kind::Root, ""});
  // Taken after the prefix and the root, so a leading "." is kept for ./a but dropped for /./a and
  // C:./a.
  const bool relative = out.empty();
  while (i < s.size()) {
    while (i < s.size() && is_sep(s[i])) ++i;
    if (i >= s.size()) break;
    std::size_t end = segment_end(s, i);
    std::string_view part = s.substr(i, end - i);
    if (part == ".") {
      if (relative && out.empty()) out.push_back({Kind::CurDir, part});
    } else {
      out.push_back({Kind::Normal, part});
    }
    i = end;
  }
  return out;
}

using util::Overloaded;

using Error = WorkspaceStoreError;
using Result = std::expected<void, Error>;

// The id is checked before the directory, and both before either map changes, so a refusal leaves
// the projection untouched. The id of an archived workspace still counts as taken, because
// archiving keeps its entry in workspaces.
Result apply_registered(WorkspaceProjection& p, const WorkspaceEvent::Registered& e) {
  std::filesystem::path cwd = strip_verbatim_prefix(e.cwd);
  if (p.workspaces.contains(e.workspace_id)) {
    return std::unexpected(Error{Error::DuplicateWorkspaceId{e.workspace_id}});
  }
  if (auto bound = p.cwd_index.find(cwd); bound != p.cwd_index.end()) {
    return std::unexpected(Error{Error::DuplicateCwd{std::move(cwd), bound->second}});
  }
  p.workspaces.emplace(e.workspace_id, Workspace{e.workspace_id, cwd, e.name, e.occurred_at,
                                                 e.occurred_at, e.is_general, false});
  // cwd may be moved only here, after the record above has taken its own copy.
  p.cwd_index.emplace(std::move(cwd), e.workspace_id);
  return {};
}

// The workspace stays in the map and keeps its cwd; only the index entry goes, which frees the
// directory for another id. A repeated archive succeeds and moves updated_at on.
Result apply_archived(WorkspaceProjection& p, const WorkspaceEvent::Archived& e) {
  auto it = p.workspaces.find(e.workspace_id);
  if (it == p.workspaces.end()) {
    return std::unexpected(Error{Error::UnknownWorkspace{e.workspace_id}});
  }
  Workspace& workspace = it->second;
  workspace.archived = true;
  workspace.updated_at = e.occurred_at;
  // A repeated archive finds the directory gone or held by a workspace registered there since;
  // only this workspace's own entry is removed.
  if (auto bound = p.cwd_index.find(workspace.cwd);
      bound != p.cwd_index.end() && bound->second == e.workspace_id) {
    p.cwd_index.erase(bound);
  }
  return {};
}

// When one path runs out first it sorts first, so /a comes before /a/b. The components are views
// of a and b, which must live until the comparison ends.
std::strong_ordering compare_paths(std::string_view a, std::string_view b) {
  auto ca = components(a);
  auto cb = components(b);
  return std::lexicographical_compare_three_way(ca.begin(), ca.end(), cb.begin(), cb.end());
}

}  // namespace

bool PathOrder::operator()(const std::filesystem::path& a, const std::filesystem::path& b) const {
  return compare_paths(a.native(), b.native()) < 0;
}

std::filesystem::path strip_verbatim_prefix(const std::filesystem::path& cwd) {
  std::string text = text::path_display(cwd);
  if (text.starts_with("\\\\?\\UNC\\")) return std::filesystem::path("\\\\" + text.substr(8));
  if (text.starts_with("\\\\?\\")) return std::filesystem::path(text.substr(4));
  return cwd;
}

std::expected<WorkspaceEvent, json::ReadError> parse_workspace_event_line(std::string_view line) {
  return json::read_record<WorkspaceEvent>(line);
}

namespace store {
namespace {

std::expected<void, WorkspaceStoreError> fold(WorkspaceProjection& projection,
                                              const WorkspaceEvent& event) {
  return apply_event(projection, event);
}

}  // namespace

boost::asio::awaitable<std::expected<void, JsonlError>> append_event(const WorkspaceStore& store,
                                                                     const WorkspaceEvent& event) {
  return store.append(event, fold);
}

boost::asio::awaitable<std::expected<std::vector<WorkspaceEvent>, JsonlError>> load_events(
    WorkspaceStore store) {
  co_return co_await store.log().read_events<WorkspaceEvent>();
}

// The store is taken by value so that the coroutine frame owns it while suspended. The reader
// lambda copies the projection out, because the original is shared between copies of the store and
// changes with later appends.
boost::asio::awaitable<std::expected<WorkspaceProjection, WorkspaceLoadError>> load_projection(
    WorkspaceStore store) {
  // Named first: g++ 12 destroys a lambda temporary inside a co_await expression twice.
  auto copy = [](const WorkspaceProjection& p) { return p; };
  auto reading = store.read(fold, std::move(copy));
  auto loaded = co_await std::move(reading);
  if (!loaded) co_return std::unexpected(WorkspaceLoadError{std::move(loaded.error())});
  co_return std::move(*loaded);
}

std::expected<WorkspaceProjection, WorkspaceStoreError> project_events(
    const std::vector<WorkspaceEvent>& events) {
  WorkspaceProjection projection;
  for (const auto& event : events) {
    // The partly built projection is dropped on a refusal, so the caller gets either the whole
    // fold or an error.
    if (auto applied = apply_event(projection, event); !applied) {
      return std::unexpected(std::move(applied.error()));
    }
  }
  return projection;
}

// Neither lambda is generic, so a new event kind without a handler here fails to compile.
std::expected<void, WorkspaceStoreError> apply_event(WorkspaceProjection& projection,
                                                     const WorkspaceEvent& event) {
  return std::visit(
      Overloaded{
          [&](const WorkspaceEvent::Registered& e) { return apply_registered(projection, e); },
          [&](const WorkspaceEvent::Archived& e) { return apply_archived(projection, e); }},
      event.kind);
}

}  // namespace store
}  // namespace qb::workspace
