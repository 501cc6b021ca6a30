#include "core/agents/project_files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <system_error>
#include <tuple>
#include <utility>
#include <vector>

#include "core/agents/mcp.h"
#include "core/agents/skills.h"
#include "core/config/lock.h"
#include "core/config/paths.h"
#include "core/fs/atomic.h"
#include "core/fs/read.h"
#include "core/json/record_extras.h"
#include "core/log/log.h"
#include "core/platform/error.h"
#include "core/process/env/child_run.h"
#include "core/process/marker.h"
#include "core/text/base64.h"
#include "core/text/unicode.h"
#include "core/util/mutex.h"
#include "core/util/sha256.h"

namespace qb::agents::project_files {
namespace {

// A session holding a folder: the process it runs in (pid and start time) and its lease.
struct Holder {
  std::uint32_t pid = 0;
  std::uint64_t start = 0;
  std::uint64_t lease = 0;
};

// A file the program wrote in the folder.
struct FileChange {
  std::filesystem::path path;
  // Base64 of the bytes it held before the program's first write; absent: it did not exist.
  std::optional<std::string> before;
  std::uint32_t mode = 0;  // its permission bits then
  // SHA-256 of what the program wrote last.
  std::string written;
  // Changed by someone else between two writes of the program.
  bool edited = false;
  // The agent whose MCP entry the file holds; absent for a skill file.
  std::optional<std::string> mcp_agent;
};

// A line the program added to a repository's info/exclude.
struct ExcludeLine {
  std::filesystem::path file;
  std::string line;
  bool created = false;  // the exclude file did not exist before
};

struct FolderRecord {
  std::filesystem::path folder;
  std::vector<Holder> holders;
  std::vector<FileChange> files;
  std::vector<std::filesystem::path> made;  // folders the program made, outer ones first
  std::vector<ExcludeLine> excludes;
};

struct Record {
  std::vector<FolderRecord> folders;
};

}  // namespace
}  // namespace qb::agents::project_files

template <>
struct qb::json::Describe<qb::agents::project_files::Holder> {
  using R = qb::agents::project_files::Holder;
  static constexpr std::string_view name = "Holder";
  static constexpr auto fields = std::tuple{
      field("pid", &R::pid),
      field("start", &R::start),
      field("lease", &R::lease),
  };
};

template <>
struct qb::json::Describe<qb::agents::project_files::FileChange> {
  using R = qb::agents::project_files::FileChange;
  static constexpr std::string_view name = "FileChange";
  static constexpr auto fields = std::tuple{
      field("path", &R::path),
      optional_field("before", &R::before),
      default_field("mode", &R::mode),
      field("written", &R::written),
      default_field("edited", &R::edited),
      optional_field("mcp_agent", &R::mcp_agent),
  };
};

template <>
struct qb::json::Describe<qb::agents::project_files::ExcludeLine> {
  using R = qb::agents::project_files::ExcludeLine;
  static constexpr std::string_view name = "ExcludeLine";
  static constexpr auto fields = std::tuple{
      field("file", &R::file),
      field("line", &R::line),
      default_field("created", &R::created),
  };
};

template <>
struct qb::json::Describe<qb::agents::project_files::FolderRecord> {
  using R = qb::agents::project_files::FolderRecord;
  static constexpr std::string_view name = "FolderRecord";
  static constexpr auto fields = std::tuple{
      field("folder", &R::folder),
      default_field("holders", &R::holders),
      default_field("files", &R::files),
      default_field("made", &R::made),
      default_field("excludes", &R::excludes),
  };
};

template <>
struct qb::json::Describe<qb::agents::project_files::Record> {
  using R = qb::agents::project_files::Record;
  static constexpr std::string_view name = "ProjectFiles";
  static constexpr auto fields = std::tuple{
      default_field("folders", &R::folders),
  };
};

namespace qb::agents::project_files {
namespace {

namespace stdfs = std::filesystem;

constexpr std::string_view kTarget = "common::agent::project_files";
constexpr auto kGitTimeout = std::chrono::seconds(5);

std::atomic<std::uint64_t> next_lease{1};

std::string display(const stdfs::path& path) {
  return text::path_display(path);
}

struct Self {
  std::uint32_t pid = 0;
  std::uint64_t start = 0;
};

// This process, looked up again in a child forked from it.
Self self() {
  static struct {
    util::Mutex mu;
    Self current GUARDED_BY(mu);
  } cache;
  util::MutexLock lock(cache.mu);
  const auto pid = static_cast<std::uint32_t>(::getpid());
  if (cache.current.pid != pid)
    cache.current = Self{pid, process::process_start_time(pid).value_or(0)};
  return cache.current;
}

bool is_own(const Holder& holder) {
  return holder.pid == self().pid && holder.start == self().start;
}

// Whether the holder's session may still run: its process is the one that took the lease.
bool alive(const Holder& holder, bool this_run_ended) {
  if (is_own(holder)) return !this_run_ended;
  return process::process_start_time(holder.pid) == holder.start;
}

// ---- The record ----

// Held around each read-change-write of the record within the process.
util::Mutex& record_mutex() {
  static util::Mutex mu;
  return mu;
}

// The record and its lock, held for one read-change-write.
class Locked {
 public:
  static std::expected<Locked, std::string> open(const stdfs::path& file) REQUIRES(record_mutex()) {
    std::error_code ec;
    stdfs::create_directories(file.parent_path(), ec);
    auto lock = config::lock_file_exclusive(config::lock_path(file));
    if (!lock)
      return std::unexpected("lock " + display(file) + ": " +
                             platform::os_error_text(lock.error()));
    Locked out(file, std::move(*lock));
    out.load();
    return out;
  }

  Record& record() { return record_; }

  std::expected<void, std::string> save() {
    if (record_.folders.empty()) {
      std::error_code ec;
      stdfs::remove(file_, ec);
      if (ec)
        return std::unexpected("remove " + display(file_) + ": " + platform::os_error_text(ec));
      return {};
    }
    auto value = json::try_to_json(record_);
    if (!value) return std::unexpected(std::move(value.error()));
    return config::write_json_pretty_atomic(file_, *value, 0600);
  }

 private:
  Locked(stdfs::path file, platform::FileLock lock)
      : file_(std::move(file)), lock_(std::move(lock)) {}

  // A missing record is empty. One that cannot be read is set aside beside it (".bad"), so that
  // the original bytes it holds are not overwritten, and counts as empty.
  void load() {
    auto bytes = fs::read_file(file_);
    if (!bytes) {
      if (bytes.error().cause == std::errc::no_such_file_or_directory) return;
      set_aside(bytes.error().chained());
      return;
    }
    auto read = json::read_record<Record>(*bytes);
    if (!read) {
      set_aside(read.error().message());
      return;
    }
    record_ = std::move(*read);
  }

  void set_aside(const std::string& cause) {
    stdfs::path aside = file_;
    aside += ".bad";
    std::error_code ec;
    stdfs::rename(file_, aside, ec);
    log::warn(kTarget,
              "[integrations] the record of project files could not be read ({}); kept as {}",
              cause, display(aside));
  }

  stdfs::path file_;
  platform::FileLock lock_;
  Record record_;
};

FolderRecord* find_folder(Record& record, const stdfs::path& folder) {
  for (FolderRecord& entry : record.folders) {
    if (entry.folder == folder) return &entry;
  }
  return nullptr;
}

// ---- Files as they stand ----

struct FileState {
  bool exists = false;
  bool link = false;  // a symbolic link: never the program's
  std::string bytes;
  std::uint32_t mode = 0;
};

// None when the file exists but cannot be read.
std::optional<FileState> state_of(const stdfs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return FileState{};
    return std::nullopt;
  }
  FileState out;
  out.exists = true;
  if (S_ISLNK(st.st_mode)) {
    out.link = true;
    return out;
  }
  if (!S_ISREG(st.st_mode)) return std::nullopt;
  auto bytes = fs::read_file(path);
  if (!bytes) return std::nullopt;
  out.bytes = std::move(*bytes);
  out.mode = st.st_mode & 07777;
  return out;
}

bool exists_no_follow(const stdfs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

struct Planned {
  stdfs::path file;
  std::optional<std::string> mcp_agent;
};

// The files an agent start writes into the folder: the skills, then the MCP entry's file.
std::vector<Planned> planned_files(std::string_view agent_id, const stdfs::path& folder) {
  std::vector<Planned> out;
  for (stdfs::path& path : skills::project_skill_paths(agent_id, folder))
    out.push_back({std::move(path), std::nullopt});
  if (auto path = mcp::project_config_path(agent_id, folder))
    out.push_back({std::move(*path), std::string(agent_id)});
  return out;
}

// The folders from below `folder` down to the parent of `file`, outer ones first.
std::vector<stdfs::path> folders_between(const stdfs::path& folder, const stdfs::path& file) {
  std::vector<stdfs::path> out;
  stdfs::path current = folder;
  for (const stdfs::path& part : file.parent_path().lexically_relative(folder)) {
    if (part.empty() || part == ".") continue;
    current /= part;
    out.push_back(current);
  }
  return out;
}

// ---- info/exclude ----

std::optional<process::env::ChildOutput> run_git(const stdfs::path& cwd,
                                                 std::vector<std::string> args) {
  process::env::EnvMap env = process::env::child_path();
  for (const char* name : {"GIT_DIR", "GIT_WORK_TREE", "GIT_INDEX_FILE", "GIT_PREFIX"})
    env.erase(name);
  process::env::ChildSpec spec{
      .program = "git", .args = std::move(args), .env = std::move(env), .cwd = cwd};
  auto out = process::env::run_child_blocking(std::move(spec), kGitTimeout);
  if (!out || out->timed_out || out->exit_code != 0) return std::nullopt;
  return std::move(*out);
}

std::vector<std::string> lines_of(std::string_view text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    out.emplace_back(line);
    start = end + 1;
  }
  return out;
}

// Where the line `line` starts in `text` and where the next one does; none when absent.
std::optional<std::pair<std::size_t, std::size_t>> find_line(std::string_view text,
                                                             std::string_view line) {
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    const std::size_t next = end == std::string_view::npos ? text.size() : end + 1;
    if (end == std::string_view::npos) end = text.size();
    std::string_view existing = text.substr(start, end - start);
    if (existing.ends_with('\r')) existing.remove_suffix(1);
    if (existing == line) return std::pair{start, next};
    start = next;
  }
  return std::nullopt;
}

// Lists each of `created` (files the program made in `folder`) in the repository's
// info/exclude when the folder is inside a git work tree. Best effort: without git, or outside
// a work tree, nothing happens.
void exclude_from_git(FolderRecord& entry, const std::vector<stdfs::path>& created) {
  if (created.empty()) return;
  auto found =
      run_git(entry.folder, {"rev-parse", "--show-toplevel", "--git-path", "info/exclude"});
  if (!found) return;
  const std::vector<std::string> lines = lines_of(found->out);
  if (lines.size() < 2) return;
  const stdfs::path toplevel = lines[0];
  stdfs::path exclude = lines[1];
  if (exclude.is_relative()) exclude = entry.folder / exclude;

  auto current = state_of(exclude);
  if (!current || current->link) return;
  const bool existed = current->exists;
  std::string text = std::move(current->bytes);
  std::vector<std::string> added;
  for (const stdfs::path& file : created) {
    std::error_code ec;
    const stdfs::path real = stdfs::weakly_canonical(file, ec);
    if (ec) continue;
    const stdfs::path relative = real.lexically_relative(toplevel);
    if (relative.empty() || relative.native().starts_with("..")) continue;
    const std::string line = "/" + relative.generic_string();
    if (find_line(text, line)) continue;
    if (!text.empty() && !text.ends_with('\n')) text.push_back('\n');
    text += line + "\n";
    added.push_back(line);
  }
  if (added.empty()) return;
  std::error_code ec;
  stdfs::create_directories(exclude.parent_path(), ec);
  if (auto written = fs::write_atomic(exclude, std::move(text)); !written) {
    log::warn(kTarget, "[integrations] could not update {}: {}", display(exclude),
              written.error().chained());
    return;
  }
  for (std::string& line : added) entry.excludes.push_back({exclude, std::move(line), !existed});
}

void remove_exclude_line(const ExcludeLine& added) {
  auto current = state_of(added.file);
  if (!current || !current->exists || current->link) return;
  std::string text = std::move(current->bytes);
  const auto at = find_line(text, added.line);
  if (!at) return;
  text.erase(at->first, at->second - at->first);
  std::error_code ec;
  if (added.created && text.empty()) {
    stdfs::remove(added.file, ec);
  } else if (auto written = fs::write_atomic(added.file, std::move(text)); !written) {
    log::warn(kTarget, "[integrations] could not update {}: {}", display(added.file),
              written.error().chained());
  }
}

// ---- Giving a folder back ----

void give_back_file(const FolderRecord& entry, const FileChange& change) {
  if (auto safe = refuse_symlinks_below(entry.folder, change.path); !safe) {
    log::warn(kTarget, "[integrations] left {}: {}", display(change.path), safe.error().chained());
    return;
  }
  const std::optional<FileState> now = state_of(change.path);
  if (!now || !now->exists || now->link) return;
  // A settings file that someone else changed between two writes of the program holds that
  // change even when it is as the program last wrote it.
  const bool as_written =
      util::sha256_hex(now->bytes) == change.written && !(change.edited && change.mcp_agent);
  if (!as_written) {
    // Changed since the program wrote it: the change stays, only the program's entry goes.
    if (!change.mcp_agent) return;
    if (auto removed = mcp::remove_project_entry(*change.mcp_agent, change.path); !removed)
      log::warn(kTarget, "[integrations] could not remove the MCP entry from {}: {}",
                display(change.path), removed.error().chained());
    return;
  }
  std::error_code ec;
  if (!change.before) {
    stdfs::remove(change.path, ec);
    if (ec)
      log::warn(kTarget, "[integrations] could not remove {}: {}", display(change.path),
                platform::os_error_text(ec));
    return;
  }
  std::optional<std::string> bytes = text::decode_base64(*change.before);
  if (!bytes) return;
  if (auto written = fs::write_atomic(change.path, std::move(*bytes)); !written) {
    log::warn(kTarget, "[integrations] could not restore {}: {}", display(change.path),
              written.error().chained());
    return;
  }
  stdfs::permissions(change.path, static_cast<stdfs::perms>(change.mode),
                     stdfs::perm_options::replace, ec);
}

void give_back(const FolderRecord& entry) {
  for (auto it = entry.files.rbegin(); it != entry.files.rend(); ++it) give_back_file(entry, *it);
  for (auto it = entry.made.rbegin(); it != entry.made.rend(); ++it) {
    struct stat st {};
    if (::lstat(it->c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    std::error_code ec;
    stdfs::remove(*it, ec);  // only when empty: what others put there stays
  }
  for (const ExcludeLine& added : entry.excludes) remove_exclude_line(added);
  log::info(kTarget, "[integrations] Removed the project files of Quillbay from {}",
            display(entry.folder));
}

// Drops the holders whose sessions have ended; gives back (and removes from the record) the
// folders left without one: every folder, or only `only`. Whether anything changed.
bool settle(Record& record, bool this_run_ended, const stdfs::path* only = nullptr) {
  bool changed = false;
  for (auto it = record.folders.begin(); it != record.folders.end();) {
    if (only != nullptr && it->folder != *only) {
      ++it;
      continue;
    }
    const std::size_t before = it->holders.size();
    std::erase_if(it->holders, [&](const Holder& h) { return !alive(h, this_run_ended); });
    changed = changed || it->holders.size() != before;
    if (it->holders.empty()) {
      give_back(*it);
      it = record.folders.erase(it);
      changed = true;
    } else {
      ++it;
    }
  }
  return changed;
}

// Notes in `entry` what the install changed, from the files' states before it. Returns the
// files it created.
std::vector<stdfs::path> note_changes(FolderRecord& entry, const std::vector<Planned>& plan,
                                      const std::vector<std::optional<FileState>>& before,
                                      const std::vector<stdfs::path>& missing) {
  std::vector<stdfs::path> created;
  for (std::size_t i = 0; i < plan.size(); ++i) {
    const std::optional<FileState>& old = before[i];
    if (!old || old->link) continue;
    const std::optional<FileState> now = state_of(plan[i].file);
    if (!now || !now->exists || now->link) continue;
    const bool differs = !old->exists || old->bytes != now->bytes;
    auto known = std::ranges::find(entry.files, plan[i].file, &FileChange::path);
    if (known != entry.files.end()) {
      if (!differs) continue;
      if (!old->exists || util::sha256_hex(old->bytes) != known->written) known->edited = true;
      known->written = util::sha256_hex(now->bytes);
      continue;
    }
    if (!differs) continue;
    FileChange change;
    change.path = plan[i].file;
    change.written = util::sha256_hex(now->bytes);
    change.mcp_agent = plan[i].mcp_agent;
    if (old->exists) {
      change.before = text::encode_base64(old->bytes);
      change.mode = old->mode;
    } else {
      created.push_back(plan[i].file);
    }
    entry.files.push_back(std::move(change));
  }
  for (const stdfs::path& folder : missing) {
    if (exists_no_follow(folder) && std::ranges::find(entry.made, folder) == entry.made.end())
      entry.made.push_back(folder);
  }
  return created;
}

bool any_alive(const FolderRecord& entry) {
  return std::ranges::any_of(entry.holders, [](const Holder& h) { return alive(h, false); });
}

}  // namespace

std::expected<Lease, std::string> open_session(
    std::string_view agent_id, const std::filesystem::path& workspace,
    const std::function<std::expected<void, std::string>()>& install) {
  std::error_code ec;
  const stdfs::path folder = stdfs::weakly_canonical(stdfs::absolute(workspace, ec), ec);
  const std::vector<Planned> plan = ec ? std::vector<Planned>{} : planned_files(agent_id, folder);
  if (plan.empty() || !stdfs::is_directory(folder, ec)) {
    if (auto installed = install(); !installed)
      return std::unexpected(std::move(installed.error()));
    return Lease{};
  }

  util::MutexLock guard(record_mutex());
  const stdfs::path file = config::state_file_path(kRecordFileName);
  auto locked = Locked::open(file);
  if (!locked) return std::unexpected("record project files: " + locked.error());
  Record& record = locked->record();

  std::vector<std::optional<FileState>> before;
  std::vector<stdfs::path> missing;
  for (const Planned& planned : plan) {
    before.push_back(state_of(planned.file));
    for (stdfs::path& between : folders_between(folder, planned.file)) {
      if (!exists_no_follow(between) && std::ranges::find(missing, between) == missing.end())
        missing.push_back(std::move(between));
    }
  }

  auto installed = install();

  const bool known = find_folder(record, folder) != nullptr;
  if (!known) record.folders.emplace_back().folder = folder;
  FolderRecord& entry = *find_folder(record, folder);
  const std::vector<stdfs::path> created = note_changes(entry, plan, before, missing);
  exclude_from_git(entry, created);
  const bool recorded = known || !entry.files.empty() || !entry.made.empty();

  std::uint64_t lease = 0;
  if (installed && recorded) {
    lease = next_lease++;
    entry.holders.push_back({self().pid, self().start, lease});
  }
  if (!recorded) {
    record.folders.pop_back();
    if (!installed) return std::unexpected(std::move(installed.error()));
    return Lease{};
  }
  if (!any_alive(entry)) {
    // A failed install that no other session needs: what it changed goes at once.
    give_back(entry);
    std::erase_if(record.folders, [&](const FolderRecord& f) { return f.folder == folder; });
  }
  if (auto saved = locked->save(); !saved) {
    // Without the record nothing could be given back later: undo this start's changes now,
    // unless another session holds the folder.
    if (FolderRecord* held = find_folder(record, folder)) {
      std::erase_if(held->holders, [&](const Holder& h) { return is_own(h) && h.lease == lease; });
      if (!any_alive(*held)) give_back(*held);
    }
    if (!installed) return std::unexpected(std::move(installed.error()));
    return std::unexpected("record project files: " + saved.error());
  }
  if (!installed) return std::unexpected(std::move(installed.error()));
  return Lease(file, folder, lease);
}

void sweep(bool this_run_ended) {
  util::MutexLock guard(record_mutex());
  auto locked = Locked::open(config::state_file_path(kRecordFileName));
  if (!locked) {
    log::warn(kTarget, "[integrations] could not sweep the project files: {}", locked.error());
    return;
  }
  if (!settle(locked->record(), this_run_ended)) return;
  if (auto saved = locked->save(); !saved)
    log::warn(kTarget, "[integrations] could not write the record of project files: {}",
              saved.error());
}

Lease::Lease(Lease&& other) noexcept
    : record_(std::move(other.record_)),
      folder_(std::move(other.folder_)),
      id_(std::exchange(other.id_, 0)) {}

Lease& Lease::operator=(Lease&& other) noexcept {
  if (this != &other) {
    release();
    record_ = std::move(other.record_);
    folder_ = std::move(other.folder_);
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

Lease::~Lease() {
  release();
}

void Lease::release() {
  const std::uint64_t lease = std::exchange(id_, 0);
  if (lease == 0) return;
  util::MutexLock guard(record_mutex());
  auto locked = Locked::open(record_);
  if (!locked) {
    log::warn(kTarget, "[integrations] could not end the session in {}: {}", display(folder_),
              locked.error());
    return;
  }
  Record& record = locked->record();
  FolderRecord* entry = find_folder(record, folder_);
  if (entry == nullptr) return;
  std::erase_if(entry->holders, [&](const Holder& h) { return is_own(h) && h.lease == lease; });
  settle(record, false, &folder_);
  if (auto saved = locked->save(); !saved)
    log::warn(kTarget, "[integrations] could not write the record of project files: {}",
              saved.error());
}

}  // namespace qb::agents::project_files
