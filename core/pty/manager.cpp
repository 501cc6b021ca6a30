/*
 * Starts pseudo-terminal sessions, records them in a shared map and takes them out again when they
 * end or are killed. Both creation calls fill a spawn request and a session record and hand them
 * to one common path, which builds the command, starts the child, inserts the session, sends a
 * change notice and launches a task to follow it. That task and an explicit kill compete to remove
 * the map entry; the one that gets it announces the removal, and the other finds nothing. Output
 * bypasses the map: the sink holds the session's buffer and broadcast sender directly.
 */
#include "core/pty/manager.h"

#include "core/platform/error.h"
#include "core/platform/files.h"
#include "core/rt/blocking.h"
#include "core/rt/task.h"

#include <chrono>

namespace qb::pty {
namespace {

std::uint64_t unix_seconds_now() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  // A negative count cast to unsigned would wrap to an enormous time, so it is clamped first.
  return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

// Returns -1 for anything but a hex digit, which parse detects by sign. For example 'b' gives 98 -
// 97 + 10 = 11.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Indexes into the 36-character text: 8 digits put the first hyphen at 8, and each following group
// of 4 digits plus its hyphen adds 5, giving 13, 18 and 23.
bool is_hyphen_position(std::size_t i) {
  return i == 8 || i == 13 || i == 18 || i == 23;
}

// Forwards the run states, then removes the session once its output has also ended.
boost::asio::awaitable<void> run_session(SessionId id, rt::Receiver<PtyRunState> states,
                                         rt::JoinHandle<void> output,
                                         std::shared_ptr<StatusCell> status,
                                         std::shared_ptr<SessionMap> sessions,
                                         rt::BroadcastSender<SessionsChanged> changes) {
  for (;;) {
    std::optional<PtyRunState> state = co_await states.recv();
    if (!state) break;
    // The status is stored before the notice goes out, so a subscriber that rereads the sessions
    // on waking sees the new state.
    status->set(*state);
    (void)changes.send(SessionsChanged{});
  }
  // A reader that failed or was aborted counts as finished.
  (void)co_await output.join();
  std::optional<PtySession> removed = sessions->remove(id);
  if (!removed) co_return;  // already killed
  // Drops this reference to the child, the senders and the buffer before the notice, not when the
  // coroutine ends.
  removed.reset();
  (void)changes.send(SessionsChanged{});
}

}  // namespace

std::expected<SessionId, std::error_code> SessionId::new_v4() {
  SessionId id;
  if (auto random = platform::secure_random_bytes(id.bytes); !random) {
    return std::unexpected(random.error());
  }
  // The high half of byte 6 becomes the version, 4, and the top two bits of byte 8 become 10. So
  // 0xAB turns into 0x4B, and 0xFF into 0xBF.
  id.bytes[6] = static_cast<std::uint8_t>((id.bytes[6] & 0x0F) | 0x40);
  id.bytes[8] = static_cast<std::uint8_t>((id.bytes[8] & 0x3F) | 0x80);
  return id;
}

std::optional<SessionId> SessionId::parse(std::string_view text) {
  // The exact length is what keeps text[i + 1] in range and fills exactly 16 bytes: 36 characters
  // less 4 hyphens leave 32 digits, and the last pair starts at index 34.
  if (text.size() != 36) return std::nullopt;
  SessionId id;
  std::size_t byte = 0;
  for (std::size_t i = 0; i < text.size();) {
    if (is_hyphen_position(i)) {
      if (text[i] != '-') return std::nullopt;
      ++i;
      continue;
    }
    int hi = hex_value(text[i]);
    int lo = hex_value(text[i + 1]);
    if (hi < 0 || lo < 0 || is_hyphen_position(i + 1)) return std::nullopt;
    id.bytes[byte++] = static_cast<std::uint8_t>(hi * 16 + lo);
    i += 2;
  }
  return id;
}

std::string SessionId::to_string() const {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // A hyphen goes before these bytes, since 4 bytes make 8 digits and 2 make 4; this yields the
    // positions that parse demands.
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kHex[bytes[i] >> 4];
    out += kHex[bytes[i] & 15];
  }
  return out;
}

// The copy is made under the buffer's lock, so an append from the sink falls wholly before or
// wholly after it.
std::string PtySession::output_snapshot(const std::shared_ptr<SharedOutputBuffer>& buffer) {
  util::MutexLock lk(buffer->mu);
  return buffer->buffer.snapshot();
}

void PtySession::append_output(const std::shared_ptr<SharedOutputBuffer>& buffer,
                               std::string_view chunk) {
  util::MutexLock lk(buffer->mu);
  buffer->buffer.append(chunk);
}

std::expected<void, std::string> PtySession::kill(const std::shared_ptr<PtyChild>& child) {
  if (auto ec = child->kill()) return std::unexpected(platform::os_error_text(ec));
  return {};
}

void SessionMap::insert(const SessionId& id, PtySession session) {
  // Declared outside the locked block so that a replaced session is destroyed after the mutex is
  // released.
  std::optional<PtySession> replaced;
  {
    util::MutexLock lk(mu_);
    auto it = map_.find(id);
    if (it != map_.end()) {
      replaced.emplace(std::move(it->second));
      // The old entry has to go first, because emplace leaves the map unchanged when the key is
      // already present.
      map_.erase(it);
    }
    map_.emplace(id, std::move(session));
  }
}

// Ownership moves to the caller, so the session is destroyed outside the lock. Of two concurrent
// calls for one id, only one gets the session; kill_session and run_session rely on this.
std::optional<PtySession> SessionMap::remove(const SessionId& id) {
  util::MutexLock lk(mu_);
  auto it = map_.find(id);
  if (it == map_.end()) return std::nullopt;
  std::optional<PtySession> out(std::move(it->second));
  map_.erase(it);
  return out;
}

// The copies are taken under the lock and used without it. A concurrent removal either comes first
// and yields nullopt, or comes later and leaves the copies usable.
std::optional<PtySessionHandle> SessionMap::handle(const SessionId& id) const {
  util::MutexLock lk(mu_);
  auto it = map_.find(id);
  if (it == map_.end()) return std::nullopt;
  const PtySession& s = it->second;
  return PtySessionHandle{s.resize, s.output, s.status, s.output_tx, s.input};
}

std::vector<SessionId> SessionMap::ids() const {
  util::MutexLock lk(mu_);
  std::vector<SessionId> out;
  for (const auto& [id, _] : map_) out.push_back(id);
  return out;
}

std::vector<SessionListEntry> SessionMap::entries() const {
  util::MutexLock lk(mu_);
  std::vector<SessionListEntry> out;
  // Takes each status lock while holding the map lock. Code that holds a status lock must
  // therefore not call into the map, or the two could deadlock.
  for (const auto& [id, s] : map_) out.push_back({id, s.info, s.status->get()});
  return out;
}

std::size_t SessionMap::size() const {
  util::MutexLock lk(mu_);
  return map_.size();
}

// Session tasks receive copies of the map pointer and the change sender, not a pointer to the
// manager.
PtyManager::PtyManager(std::shared_ptr<SessionMap> sessions, boost::asio::any_io_executor executor,
                       runtime::AgentCommandResolver resolve_agent)
    : sessions_(std::move(sessions)),
      // The first receiver is dropped at once: notices sent before anyone subscribes are lost.
      events_(rt::broadcast_channel<SessionsChanged>(kChangeCapacity).first),
      executor_(std::move(executor)),
      resolve_agent_(std::move(resolve_agent)) {}

boost::asio::awaitable<std::expected<PtySessionSummary, PtyManagerError>>
PtyManager::create_session(PtyTool tool, std::optional<std::string> project_path,
                           std::optional<std::string> tmux_session,
                           std::optional<std::string> theme, std::optional<TermSize> size) const {
  runtime::SpawnRequest request;
  request.tool = tool;
  // Copied, because the path and the tmux name are moved into the session record below.
  request.cwd = project_path;
  request.tmux_session = tmux_session;
  request.theme = std::move(theme);
  request.size = size;
  request.resolve_agent = resolve_agent_;
  PtySessionInfo info;
  info.project_path = std::move(project_path);
  info.tmux_session = std::move(tmux_session);
  // Taken before the command is built, so it marks the request rather than the child's start.
  info.created_at = unix_seconds_now();
  info.tool = tool;
  auto starting = start_session(std::move(request), std::move(info));
  auto summary = co_await std::move(starting);
  if (!summary) co_return std::unexpected(PtyManagerError{"Failed to spawn PTY", summary.error()});
  co_return std::move(*summary);
}

// Unlike create_session, this sets no resolver and no tmux name. The working folder is recorded as
// the project path.
boost::asio::awaitable<std::expected<PtySessionSummary, PtyManagerError>>
PtyManager::create_command_session(CommandSession r) const {
  runtime::SpawnRequest request;
  request.tool = r.tool;
  request.cwd = r.cwd;
  request.theme = std::move(r.theme);
  request.size = r.size;
  request.command = r.command;
  request.argv = std::move(r.argv);
  request.extra_env = std::move(r.extra_env);
  PtySessionInfo info;
  info.project_path = std::move(r.cwd);
  info.profile_id = std::move(r.profile_id);
  info.profile_label = std::move(r.profile_label);
  info.launch_target = std::move(r.launch_target);
  info.created_at = unix_seconds_now();
  info.tool = r.tool;
  auto starting = start_session(std::move(request), std::move(info));
  auto summary = co_await std::move(starting);
  if (!summary) {
    co_return std::unexpected(PtyManagerError{"Failed to spawn command PTY", summary.error()});
  }
  co_return std::move(*summary);
}

// Nothing is inserted or announced until the spawn has succeeded, so a failure at any step leaves
// the map as it was and sends no notice.
boost::asio::awaitable<std::expected<PtySessionSummary, runtime::SpawnError>>
PtyManager::start_session(runtime::SpawnRequest request, PtySessionInfo info) const {
  // The lambda copies the request, since the original is needed again for the spawn.
  auto building = rt::spawn_blocking([request] { return runtime::build_command(request); });
  // This is the last suspension point. The spawn, insertion, notice and task start then run
  // without yielding, so the session is in the map before its task can try to remove it.
  const runtime::PtyCommand command = co_await std::move(building);
  const auto id = SessionId::new_v4();
  if (!id)
    co_return std::unexpected(runtime::SpawnError{"Failed to create PTY session id", id.error()});
  auto output = std::make_shared<SharedOutputBuffer>();
  OutputSender output_tx = rt::broadcast_channel<runtime::Chunk>(kOutputBroadcastCapacity).first;
  // Straight from the read completion: the scrollback first, then the live clients.
  runtime::OutputSink sink = [output, tx = output_tx](runtime::Chunk chunk) {
    // Because of this order, a client that subscribes first and takes the snapshot second has no
    // gap between them, though a chunk may show up in both. The reverse order could lose a chunk.
    PtySession::append_output(output, *chunk);
    (void)tx.send(std::move(chunk));
  };
  auto process = runtime::spawn(executor_, request, command, std::move(sink));
  if (!process) co_return std::unexpected(std::move(process.error()));

  auto status = std::make_shared<StatusCell>(PtyRunState::running(info.tool));
  // Built before the insertion below moves info away.
  PtySessionSummary summary{id->to_string(),    info.project_path,  info.profile_id,
                            info.profile_label, info.launch_target, info.created_at,
                            info.tool};
  sessions_->insert(
      *id, PtySession{std::move(process->resize), std::move(info), std::move(process->input),
                      process->child, status, output, std::move(output_tx)});
  // Sent after the insertion, so a subscriber that reads the map on this notice can find the
  // session.
  notify();
  (void)rt::spawn(executor_,
                  run_session(*id, std::move(process->events), std::move(process->output),
                              std::move(status), sessions_, events_));
  co_return summary;
}

std::optional<PtySessionHandle> PtyManager::get_session(const SessionId& id) const {
  return sessions_->handle(id);
}

// Removes the entry before killing the child. The session's task still forwards the exit to the
// status, where clients holding a handle can read it, then finds no entry and ends without a
// second removal notice.
bool PtyManager::kill_session(const SessionId& id) const {
  std::optional<PtySession> removed = sessions_->remove(id);
  if (!removed) return false;
  (void)PtySession::kill(removed->child);
  notify();
  return true;
}

// Subscribe before reading the map: a change made between the two steps then still arrives as a
// notice.
rt::BroadcastReceiver<SessionsChanged> PtyManager::subscribe() const {
  return events_.subscribe();
}

// The result is ignored because having no subscribers is a normal state.
void PtyManager::notify() const {
  (void)events_.send(SessionsChanged{});
}

}  // namespace qb::pty
