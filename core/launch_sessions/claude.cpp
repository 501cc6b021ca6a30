/*
 * Lists a workspace's sessions by joining the transcripts in one project folder with a summary of
 * the shared history file. sessions_for_workspace reads the history once into a map keyed by
 * session id, then visits each transcript and picks its title and time from the best source that
 * has one. transcript_title reads one bounded window at a time, so a long transcript is not loaded
 * whole. A source that cannot be opened or read counts as having nothing, and the next one is
 * tried.
 */
#include "core/launch_sessions/claude.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <memory>
#include <unordered_map>

#include "core/launch_sessions/rules.h"
#include "core/launch_sessions/session_files.h"
#include "core/text/unicode.h"

namespace qb::launch_sessions::claude {

namespace {

constexpr std::size_t kWindow = 65536;

// The two members fill independently: a line may give a usable title with an unusable timestamp,
// or the reverse.
struct HistoryEntry {
  std::optional<std::uint64_t> latest;
  std::optional<std::string> title;  // the first title a "display" of the session gives
};

using History = std::unordered_map<std::string, HistoryEntry>;

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

void take_history_line(std::string_view line, std::string_view workspace_text, History& history) {
  const auto value = parse_json(line);
  // The project must match the workspace text exactly, so "/src/web/" does not count for
  // "/src/web"; a line without a project is dropped too.
  if (!value || string_member(*value, "project") != workspace_text) return;
  const auto session = string_member(*value, "sessionId");
  if (!session) return;
  HistoryEntry& entry = history[std::string(*session)];
  // A display that yields no title leaves this empty, so a later line of the session gets its
  // chance; once set, it stays.
  if (!entry.title) {
    if (const auto display = string_member(*value, "display"))
      entry.title = session_title(*display);
  }
  const json::Json* at = json::find_member(*value, "timestamp");
  // Negative and fractional timestamps such as -5 and 1.5 are not unsigned, so they leave `latest`
  // alone. Of 1700000000000 (milliseconds) and 1700000500 (seconds), the larger in seconds,
  // 1700000500, is kept.
  if (at && at->is_number_unsigned()) {
    const std::uint64_t secs = seconds_from_secs_or_millis(at->get<std::uint64_t>());
    entry.latest = entry.latest ? std::max(*entry.latest, secs) : secs;
  }
}

// The history summary of the workspace, read line by line; the first line that cannot be read
// (an I/O error or bytes that are not UTF-8) ends it.
History read_history(const std::filesystem::path& file, std::string_view workspace_text) {
  History history;
  // O_NONBLOCK keeps the open from hanging on a FIFO with no writer; the fstat below then turns
  // away whatever is not a regular file.
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return history;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return history;
  }
  // On success the stream owns the descriptor and fclose closes it; on failure it is still ours to
  // close.
  std::unique_ptr<std::FILE, FileCloser> in(::fdopen(fd, "rb"));
  if (!in) {
    ::close(fd);
    return history;
  }
  std::array<char, 8192> buffer{};
  std::setvbuf(in.get(), buffer.data(), _IOFBF, buffer.size());
  std::string line;
  for (;;) {
    line.clear();
    int c = 0;
    while ((c = std::fgetc(in.get())) != EOF && c != '\n') line.push_back(static_cast<char>(c));
    // fgetc returns EOF for an error as well as for the end, so this check comes first and drops a
    // half-read line.
    if (std::ferror(in.get())) break;
    if (c == EOF && line.empty()) break;
    if (line.ends_with('\r')) line.pop_back();
    if (!text::is_valid_utf8(line)) break;
    take_history_line(line, workspace_text, history);
    // A last line without a newline has been taken by now; only then does the loop end.
    if (c == EOF) break;
  }
  return history;
}

}  // namespace

std::optional<std::string> transcript_title(const std::filesystem::path& transcript,
                                            std::string_view session_id, bool from_the_end) {
  const int fd = ::open(transcript.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  std::string bytes;
  bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  if (ok) {
    const auto size = static_cast<std::uint64_t>(st.st_size);
    // With 140050 bytes the end window starts at 74514. A file of at most 65536 bytes is read from
    // 0 either way.
    const std::uint64_t start = from_the_end && size > kWindow ? size - kWindow : 0;
    bytes.resize(kWindow);
    std::size_t filled = 0;
    // pread may return less than asked, so it repeats until the window is full or the file ends.
    // Any error but EINTR discards the whole window, even if part of it was read.
    while (filled < kWindow) {
      const ssize_t n =
          ::pread(fd, bytes.data() + filled, kWindow - filled, static_cast<off_t>(start + filled));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) ok = false;
      if (n <= 0) break;
      filled += static_cast<std::size_t>(n);
    }
    bytes.resize(filled);
  }
  ::close(fd);
  if (!ok) return std::nullopt;
  // The window can begin or end inside a multi-byte character, hence the lossy conversion; a line
  // cut by its edge is skipped when it no longer parses.
  const std::string text = text::to_utf8_lossy(bytes);
  std::optional<std::string> title;
  for_each_line(text, [&](std::string_view line) {
    // Only lines that can hold a title record are parsed (an escaped "ai-title" included).
    if (line.find("ai-title") == std::string_view::npos &&
        line.find("\\u") == std::string_view::npos) {
      return;
    }
    const auto value = parse_json(line);
    if (!value || string_member(*value, "type") != "ai-title") return;
    const json::Json* id = json::find_member(*value, "sessionId");
    // Only a string id that differs rules a record out; one without a sessionId counts for this
    // transcript.
    if (id && id->is_string() && id->get_ref<const std::string&>() != session_id) return;
    const auto ai_title = string_member(*value, "aiTitle");
    if (!ai_title) return;
    // Overwriting makes the last usable title win, and a later record without one does not erase
    // it.
    if (auto found = session_title(*ai_title)) title = std::move(found);
  });
  return title;
}

std::vector<LaunchSessionEntry> sessions_for_workspace(const std::filesystem::path& workspace) {
  std::vector<LaunchSessionEntry> out;
  const auto home = agents_home();
  if (!home) return out;
  const std::filesystem::path claude_dir = *home / ".claude";
  std::error_code ec;
  std::filesystem::directory_iterator it(claude_dir / "projects" / project_key(workspace), ec);
  // Without the project folder there is nothing to list, so the history is not read at all.
  if (ec) return out;
  const std::string workspace_text = text::path_display(workspace);
  const History history = read_history(claude_dir / "history.jsonl", workspace_text);
  for (const std::filesystem::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    const std::filesystem::path& file = it->path();
    if (!has_extension(file, "jsonl")) continue;
    auto session_id = utf8_stem(file);
    if (!session_id) continue;
    const auto found = history.find(*session_id);
    const HistoryEntry* summary = found == history.end() ? nullptr : &found->second;
    const std::uint64_t updated_at =
        summary && summary->latest ? *summary->latest : modified_secs(file);
    // The end is tried first because later title records replace earlier ones; the start helps
    // when the last 64 KiB hold none.
    std::optional<std::string> title = transcript_title(file, *session_id, true);
    if (!title) title = transcript_title(file, *session_id, false);
    if (!title && summary) title = summary->title;
    if (!title) title = fallback_title(workspace, *session_id);
    out.push_back({"claude", std::move(*session_id), std::move(*title), workspace_text, "claude",
                   std::nullopt, updated_at, false});
  }
  return out;
}

}  // namespace qb::launch_sessions::claude
