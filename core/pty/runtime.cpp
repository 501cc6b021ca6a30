/*
 * Turns a spawn request into a command line with environment changes, starts it in a new
 * pseudo-terminal and connects it to queues and a sink through coroutines on the given executor.
 * build_command chooses the program and records the changes, which are applied to the process
 * environment only when the child is started. The reader, writer and resize tasks share one pipe,
 * and the reader also holds an input sender, so its colour replies travel the same queue as
 * keyboard input. The exit task owns the registry entry and reports the state. The tmux helpers
 * run short probes and treat a failure as absence.
 */
#include "core/pty/runtime.h"

#include "core/log/log.h"
#include "core/platform/error.h"
#include "core/process/marker.h"
#include "core/process/registry.h"
#include "core/pty/scripts.h"
#include "core/resources/agents.h"
#include "core/resources/pty_env.h"
#include "core/text/unicode.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <sys/ioctl.h>

#include <array>
#include <cstdlib>

namespace qb::pty::runtime {
namespace {

namespace asio = boost::asio;

constexpr std::string_view kLogTarget = "common::pty::runtime";
constexpr auto kTmuxProbeTimeout = std::chrono::seconds(5);

using Control = std::shared_ptr<process::Pipe>;

struct OscColorReplies {
  std::string fg;
  std::string bg;
};

// Reads taken one after another, without going back to the runtime, while the terminal has
// more: a fast producer costs one wake-up per burst, and the other tasks still get their turn.
constexpr int kReadsPerTurn = 16;

// The first read of a round suspends until bytes arrive, then up to 16 reads that never wait drain
// what is already there. One round therefore hands out at most 17 chunks of 4096 bytes, 69632 in
// all, before it awaits again. The sink and this task's input sender live in the coroutine frame
// and go away with it.
asio::awaitable<void> read_output(Control control, OutputSink sink,
                                  std::optional<OscColorReplies> replies, InputSender input) {
  // Each chunk is read straight into the string it is handed out in.
  auto deliver = [&](std::string bytes, std::size_t n) {
    // Cut to the bytes really read, or the zero filler would reach the query search and the sink.
    bytes.resize(n);
    if (replies) {
      // Replies are queued instead of written here, so they cannot land in the middle of a write
      // that write_input has under way.
      if (scripts::has_foreground_query(bytes)) (void)input.send(replies->fg);
      if (scripts::has_background_query(bytes)) (void)input.send(replies->bg);
    }
    sink(std::make_shared<const std::string>(std::move(bytes)));
  };
  boost::system::error_code ec;
  // Reads that would wait fail at once instead; the waiting is left to async_read_some.
  control->non_blocking(true, ec);
  for (;;) {
    std::string bytes(kReadSize, '\0');
    auto [read_ec, n] = co_await control->async_read_some(asio::buffer(bytes.data(), kReadSize),
                                                          asio::as_tuple(asio::use_awaitable));
    // Delivered before the error is looked at, so bytes that come with an error are not lost.
    if (n > 0) deliver(std::move(bytes), n);
    // EIO once no process holds the terminal side any more: the output has ended.
    if (read_ec) co_return;
    for (int i = 0; i < kReadsPerTurn; ++i) {
      std::string more(kReadSize, '\0');
      const std::size_t got = control->read_some(asio::buffer(more.data(), kReadSize), ec);
      if (got > 0) deliver(std::move(more), got);
      // Running dry is the normal end of a burst and leads back to the awaited read; a different
      // error ends the reader.
      if (ec == asio::error::would_block || ec == asio::error::try_again) break;
      if (ec) co_return;
    }
  }
}

// async_write finishes only when the whole string is written or an error occurs, and the next item
// is taken after that, so items keep their order and never mix. The string has to stay in the
// frame meanwhile, because asio::buffer only refers to it.
asio::awaitable<void> write_input(Control control, rt::Receiver<std::string> rx) {
  for (;;) {
    std::optional<std::string> bytes = co_await rx.recv();
    if (!bytes) co_return;
    auto [ec, n] = co_await asio::async_write(*control, asio::buffer(*bytes),
                                              asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;  // the terminal is gone: later input has nowhere to go
  }
}

asio::awaitable<void> apply_sizes(Control control, rt::Receiver<TermSize> rx) {
  for (;;) {
    std::optional<TermSize> size = co_await rx.recv();
    if (!size) co_return;
    // The pixel fields stay zero. The ioctl result is ignored, so a size that could not be applied
    // does not stop later ones.
    winsize ws{};
    ws.ws_col = size->cols;
    ws.ws_row = size->rows;
    (void)::ioctl(control->native_handle(), TIOCSWINSZ, &ws);
  }
}

// The registry entry of a PTY child; taken out again once the child has been reaped.
class Registration {
 public:
  explicit Registration(const std::shared_ptr<PtyChild>& child, PtyTool tool)
      : id_(process::ChildRegistry::global()->register_adopted(
            process::ChildKind::Pty, std::string(tool_label(tool)), adopted(child))) {}
  // The source must be emptied by hand: a moved-from optional still holds a value, and both
  // destructors would then unregister the same id.
  Registration(Registration&& o) noexcept : id_(std::exchange(o.id_, std::nullopt)) {}
  Registration(const Registration&) = delete;
  Registration& operator=(const Registration&) = delete;
  Registration& operator=(Registration&&) = delete;
  ~Registration() { release(); }

  // Clears the id before unregistering, so the explicit call in watch_exit followed by the
  // destructor takes the entry out once.
  void release() {
    if (auto id = std::exchange(id_, std::nullopt)) {
      (void)process::ChildRegistry::global()->unregister(*id);
    }
  }

 private:
  // The callbacks hold weak pointers, so a registry entry does not keep the child object alive.
  // Once the child is gone, the id is none and a kill reports no error.
  static process::AdoptedChild adopted(const std::shared_ptr<PtyChild>& child) {
    std::weak_ptr<PtyChild> weak = child;
    return {
        .id = [weak]() -> std::optional<std::uint32_t> {
          auto c = weak.lock();
          return c ? c->process_id() : std::nullopt;
        },
        .start_kill = [weak]() -> std::error_code {
          auto c = weak.lock();
          return c ? c->kill() : std::error_code();
        },
    };
  }

  std::optional<std::uint64_t> id_;
};

// Owns the registration for as long as the child runs. The entry is released right after the wait,
// before Exited is queued, so whoever receives Exited finds the child already unregistered. When
// the wait fails, no Exited state is sent, and this sender is dropped after Running.
asio::awaitable<void> watch_exit(std::shared_ptr<PtyChild> child, rt::Sender<PtyRunState> tx,
                                 PtyTool tool, Registration registration) {
  (void)tx.try_send(PtyRunState::running(tool));
  auto code = co_await child->wait();
  registration.release();
  if (!code) {
    log::write(log::Level::Warn, kLogTarget, "pty exit wait failed",
               {{"kind", "pty"},
                {"label", std::string(tool_label(tool))},
                {"error", platform::os_error_text(code.error())}});
    co_return;
  }
  log::write(log::Level::Info, kLogTarget, "pty exited",
             {{"kind", "pty"},
              {"label", std::string(tool_label(tool))},
              {"event", "exited"},
              {"exit_code", std::to_string(*code)}});
  // At most two states are ever queued, well within the queue's capacity.
  (void)tx.try_send(PtyRunState::exited(tool, *code));
}

// No theme and an unknown theme name both give null, so callers need a single check.
const resources::PtyTheme* find_theme(const std::optional<std::string>& theme) {
  if (!theme) return nullptr;
  const auto& themes = resources::pty_env_def().themes;
  auto it = themes.find(*theme);
  return it == themes.end() ? nullptr : &it->second;
}

std::vector<std::pair<std::string, std::string>> env_pairs(process::env::EnvMap env) {
  std::vector<std::pair<std::string, std::string>> out;
  out.reserve(env.size());
  for (auto& [k, v] : env) out.emplace_back(k, std::move(v));
  return out;
}

}  // namespace

void PtyCommand::set_env(std::string name, std::string value) {
  env_changes.push_back({std::move(name), std::move(value)});
}

void PtyCommand::remove_env(std::string name) {
  env_changes.push_back({std::move(name), std::nullopt});
}

// Changes are replayed in the order they were recorded, so the last one for a name wins: set A=1,
// remove A, set A=2 leaves A=2. Removing a name that is not there changes nothing.
process::env::EnvMap PtyCommand::resolve_env(process::env::EnvMap base) const {
  for (const auto& change : env_changes) {
    if (change.value) {
      base[change.name] = *change.value;
    } else {
      base.erase(change.name);
    }
  }
  return base;
}

std::string SpawnError::chained() const {
  return context + ": " + platform::os_error_text(cause);
}

std::string user_shell() {
  const char* shell = std::getenv("SHELL");
  if (shell != nullptr && *shell != '\0') return shell;
  return "/bin/sh";
}

// Because later changes win, the order here is a precedence: the catalog overrides the child
// environment, the theme overrides the catalog, and extra_env overrides them all. A COLORFGBG pair
// in extra_env, for example, replaces the theme's value.
void color_env(PtyCommand& command, const std::optional<std::string>& theme,
               const EnvPairs& extra_env) {
  for (auto& [name, value] : process::env::child_path()) command.set_env(name, value);
  command.remove_env("NO_COLOR");
  for (const auto& [name, value] : resources::pty_env_def().env) command.set_env(name, value);
  if (const auto* t = find_theme(theme)) {
    // A non-null t implies that theme holds a value, so the dereference is valid.
    command.set_env("COLOR_THEME", *theme);
    command.set_env("COLORFGBG", t->COLORFGBG);
  }
  for (const auto& [name, value] : extra_env) command.set_env(name, value);
  command.remove_env("NO_COLOR");
}

PtyCommand encoded_powershell(std::string_view script, const std::optional<std::string>& theme,
                              const EnvPairs& extra_env, bool no_exit) {
  PtyCommand cmd;
  cmd.program = "powershell.exe";
  cmd.args = {"-NoLogo", "-NoProfile", "-ExecutionPolicy", "Bypass"};
  if (no_exit) cmd.args.emplace_back("-NoExit");
  // This option takes the next argument as its value, so the encoded script must follow it
  // directly and -NoExit has to come earlier.
  cmd.args.emplace_back("-EncodedCommand");
  cmd.args.push_back(scripts::encode_powershell_script(script));
  color_env(cmd, theme, extra_env);
  cmd.remove_env("TMUX");
  return cmd;
}

// A resolver failure does not make the spawn fail. It becomes a script that runs in the session,
// so the user reads the message in the terminal. A tool without an agent id gives an empty
// command.
std::string agent_pty_command(PtyTool tool, const AgentCommandResolver& resolve,
                              resources::Platform platform) {
  auto id = tool_agent_id(tool);
  if (!id) return {};
  const resources::AgentDef* def = resources::agent_def(*id);
  if (def == nullptr) return std::string(*id);
  const std::string& command = def->pty.command_for(platform);
  if (!resolve) return command;
  auto resolved = resolve(*id, command);
  if (resolved) return std::move(*resolved);
  return platform == resources::Platform::Windows
             ? scripts::powershell_error_script(resolved.error())
             : scripts::posix_error_script(resolved.error());
}

// The order of the branches decides when several fields are set: a request with both command and
// tmux_session runs the command and starts no tmux client here. cwd is a view into the request,
// used only during this call.
PtyCommand build_command(const SpawnRequest& request) {
  const std::string shell = user_shell();
  std::optional<std::string_view> cwd;
  if (request.cwd) cwd = *request.cwd;
  PtyCommand cmd;
  bool keep_tmux = false;
  if (!request.argv.empty()) {
    // The script is fixed text; the program and its arguments reach exec as the shell's
    // positional parameters, so nothing in them is interpreted.
    cmd.program = shell;
    cmd.args = {"-c", scripts::posix_launch_script(cwd, "exec \"$@\""), "sh"};
    // The "sh" before these fills $0. For argv {"ls", "-l"}, "$@" then expands to ls and -l;
    // without it ls would become $0 and be left out.
    cmd.args.insert(cmd.args.end(), request.argv.begin(), request.argv.end());
  } else if (request.command) {
    cmd.program = shell;
    cmd.args = {"-c", scripts::posix_launch_script(cwd, *request.command)};
  } else if (request.tmux_session) {
    cmd.program = "tmux";
    cmd.args = {"new-session", "-A", "-s", *request.tmux_session};
  } else if (request.tool == PtyTool::Generic && cwd) {
    // An interactive shell that has already changed into the project folder.
    cmd.program = shell;
    // exec replaces the script's shell with the interactive one instead of nesting them. The path
    // is quoted because it comes from SHELL and may hold characters the script would interpret.
    cmd.args = {"-c", scripts::posix_launch_script(cwd, std::nullopt) + "\nexec " +
                          scripts::sh_quote(shell)};
  } else if (request.tool != PtyTool::Generic) {
    cmd.program = shell;
    cmd.args = {"-c", scripts::posix_launch_script(
                          cwd, agent_pty_command(request.tool, request.resolve_agent))};
  } else {
    cmd.program = shell;
    keep_tmux = true;
  }
  color_env(cmd, request.theme, request.extra_env);
  // Comes after color_env, so that a TMUX pair from extra_env is dropped as well.
  if (!keep_tmux) cmd.remove_env("TMUX");
  const std::string marker(process::kChildMarkerName);
  if (cmd.program == "tmux") {
    // Removed explicitly, since the process environment the changes are applied to may carry a
    // marker of its own.
    cmd.remove_env(marker);
  } else {
    cmd.set_env(marker, process::format_marker(process::current_marker("pty")));
  }
  return cmd;
}

std::expected<PtyProcess, SpawnError> spawn(const asio::any_io_executor& ex,
                                            const SpawnRequest& request, OutputSink sink) {
  return spawn(ex, request, build_command(request), std::move(sink));
}

// cmd must come from the same request: program, arguments and environment are taken from cmd, but
// size, label and colour replies from request. Both failure returns come before the registry entry
// and the session's tasks exist.
std::expected<PtyProcess, SpawnError> spawn(const asio::any_io_executor& ex,
                                            const SpawnRequest& request, const PtyCommand& cmd,
                                            OutputSink sink) {
  process::Command command;
  command.program = cmd.program;
  command.args = cmd.args;
  // The base environment is read now, not when the command was built.
  command.env = env_pairs(cmd.resolve_env(process::env::read_process_env()));
  // A tmux client carries no marker: the tmux server it may start is meant to outlive this run.
  if (cmd.program == "tmux") {
    command.marker_kind = std::nullopt;
  } else {
    command.marker_kind = "pty";
  }

  auto terminal = process::Terminal::open(request.size.value_or(TermSize{}));
  if (!terminal) return std::unexpected(SpawnError{"Failed to open PTY", terminal.error()});
  auto spawned = process::Child::spawn(ex, command, std::move(*terminal));
  if (!spawned) {
    return std::unexpected(SpawnError{"Failed to spawn PTY child process", spawned.error()});
  }
  // Read while spawned still owns the child; it is moved away below.
  auto pid = spawned->id();
  const std::string label(tool_label(request.tool));
  log::write(log::Level::Info, kLogTarget, "pty spawned",
             {{"kind", "pty"},
              {"label", label},
              {"pid", pid ? std::to_string(*pid) : std::string()},
              {"event", "spawned"},
              {"cwd", request.cwd.value_or("")},
              {"tmux", request.tmux_session.value_or("")}});

  // The terminal has to be taken out first, because the next statement moves the rest of spawned
  // into PtyChild. The pipe is shared, so it closes when the last of the three tasks using it lets
  // go.
  auto control = std::make_shared<process::Pipe>(std::move(*spawned->take_terminal()));
  auto child = std::make_shared<PtyChild>(std::move(*spawned));
  auto [input_tx, input_rx] = rt::unbounded_channel<std::string>();
  auto [resize_tx, resize_rx] = rt::unbounded_channel<TermSize>();
  auto [ev_tx, ev_rx] = rt::bounded_channel<PtyRunState>(kEventQueueCapacity);

  // Stays empty without a known theme; colour queries then reach the sink with no reply queued
  // here.
  std::optional<OscColorReplies> replies;
  if (const auto* t = find_theme(request.theme)) {
    replies =
        OscColorReplies{scripts::osc_color_reply(10, t->fg), scripts::osc_color_reply(11, t->bg)};
  }
  // input_tx is copied here and moved to the caller below, so the writer's queue stays open until
  // both the reader and the caller have dropped their senders.
  auto reader = rt::spawn(ex, read_output(control, std::move(sink), std::move(replies), input_tx));
  (void)rt::spawn(ex, write_input(control, std::move(input_rx)));
  (void)rt::spawn(ex, apply_sizes(std::move(control), std::move(resize_rx)));
  // Moved into the exit task's frame, which ties the entry to the wait for the child instead of to
  // this function.
  Registration registration(child, request.tool);
  (void)rt::spawn(ex, watch_exit(child, std::move(ev_tx), request.tool, std::move(registration)));

  return PtyProcess{std::move(child), std::move(input_tx), std::move(resize_tx), std::move(reader),
                    std::move(ev_rx)};
}

// Views point into the local text, so each name is copied out. "a\r\n\nb" gives a and b: the
// carriage return is cut, the empty line skipped, and the last line counts without a newline.
std::vector<std::string> parse_tmux_session_lines(std::string_view output) {
  std::string text = text::to_utf8_lossy(output);
  std::vector<std::string> names;
  std::string_view rest = text;
  while (!rest.empty()) {
    auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (!line.empty()) names.emplace_back(line);
  }
  return names;
}

namespace {
// Folds a failed start, a timeout and a non-zero exit into none, so callers cannot tell them
// apart.
asio::awaitable<std::optional<process::env::ChildOutput>> run_tmux(std::vector<std::string> args) {
  process::env::ChildSpec spec{"tmux", std::move(args), process::env::read_process_env(), {}};
  auto out = co_await process::env::run_child(std::move(spec), kTmuxProbeTimeout);
  if (!out || out->timed_out || out->exit_code != 0) co_return std::nullopt;
  co_return std::move(*out);
}
}  // namespace

// (g++ 12 rejects a braced list inside a co_await; the arguments are built first.)
asio::awaitable<bool> tmux_available() {
  std::vector<std::string> args{"-V"};
  auto out = co_await run_tmux(std::move(args));
  co_return out.has_value();
}

// tmux exits with an error when no server is running, so that case also gives an empty list.
asio::awaitable<std::vector<std::string>> list_tmux_sessions() {
  std::vector<std::string> args{"list-sessions", "-F", "#{session_name}"};
  auto out = co_await run_tmux(std::move(args));
  if (!out) co_return std::vector<std::string>{};
  co_return parse_tmux_session_lines(out->out);
}

process::env::ChildSpec command_builder(std::string program) {
  return process::env::ChildSpec{std::move(program), {}, process::env::child_path(), {}};
}

process::env::ChildSpec command_builder_str(std::string_view program) {
  return command_builder(std::string(program));
}

// "Path" and "PATH" both become PATH, and the one visited later overwrites the other, so the
// survivor depends on the map's iteration order. Bytes outside a to z stay as they are, whatever
// the locale.
process::env::EnvMap upper_case_keys(process::env::EnvMap env) {
  process::env::EnvMap out;
  out.reserve(env.size());
  for (auto& [name, value] : env) {
    std::string upper = name;
    for (char& c : upper) {
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    out[std::move(upper)] = std::move(value);
  }
  return out;
}

}  // namespace qb::pty::runtime
