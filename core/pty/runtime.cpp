#include "core/pty/runtime.h"

#include "core/log/log.h"
#include "core/platform/error.h"
#include "core/process/marker.h"
#include "core/process/registry.h"
#include "core/pty/scripts.h"
#include "core/resources/agents.h"
#include "core/resources/pty_env.h"
#include "core/text/unicode.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <pthread.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <thread>

namespace qb::pty::runtime {
namespace {

constexpr std::string_view kLogTarget = "common::pty::runtime";
constexpr auto kPollInterval = std::chrono::seconds(1);
constexpr auto kTmuxProbeTimeout = std::chrono::seconds(5);

// Bridges from the dedicated threads to the runtime kit's channels: a thread waits on a private
// io_context only when a queue is full (or, for the resize thread, empty).
template <class T>
boost::asio::awaitable<void> send_into(rt::Sender<T> tx, T value, bool* ok) {
  auto sent = co_await tx.send(std::move(value));
  *ok = sent.has_value();
}

template <class T>
bool blocking_send(boost::asio::io_context& ioc, const rt::Sender<T>& tx, T value) {
  auto r = tx.try_send(std::move(value));
  if (r) return true;
  if (r.error().first == rt::TryError::Closed) return false;
  bool ok = false;
  boost::asio::co_spawn(ioc, send_into(tx, std::move(r.error().second), &ok),
                        boost::asio::detached);
  ioc.restart();
  ioc.run();
  return ok;
}

template <class T>
boost::asio::awaitable<void> recv_into(rt::Receiver<T>* rx, std::optional<T>* out) {
  *out = co_await rx->recv();
}

template <class T>
std::optional<T> blocking_recv(boost::asio::io_context& ioc, rt::Receiver<T>& rx) {
  std::optional<T> out;
  boost::asio::co_spawn(ioc, recv_into(&rx, &out), boost::asio::detached);
  ioc.restart();
  ioc.run();
  return out;
}

struct OscColorReplies {
  std::string fg;
  std::string bg;
  std::shared_ptr<SharedWriter> writer;
};

void write_reply(SharedWriter& w, std::string_view reply) {
  std::lock_guard lk(w.mu);
  (void)w.writer.write_all(reply);
  (void)w.writer.flush();
}

void reader_loop(PtyReader reader, rt::Sender<Chunk> tx, std::optional<OscColorReplies> replies) {
  boost::asio::io_context ioc;
  std::array<char, kReadSize> buf;
  for (;;) {
    auto n = reader.read(buf);
    if (!n || *n == 0) return;
    std::string_view got(buf.data(), *n);
    if (replies) {
      if (scripts::has_foreground_query(got)) write_reply(*replies->writer, replies->fg);
      if (scripts::has_background_query(got)) write_reply(*replies->writer, replies->bg);
    }
    if (!blocking_send(ioc, tx, Chunk(std::make_shared<const std::string>(got)))) return;
  }
}

void resize_loop(PtyMaster master, rt::Receiver<TermSize> rx) {
  boost::asio::io_context ioc;
  for (;;) {
    auto size = blocking_recv(ioc, rx);
    if (!size) return;  // every sender is gone: the control side is released with `master`
    (void)master.resize(*size);
  }
}

// The registry entry of a PTY child; taken out again when the poll thread ends.
class Registration {
 public:
  explicit Registration(const std::shared_ptr<SharedChild>& child, PtyTool tool)
      : id_(process::ChildRegistry::global()->register_adopted(
            process::ChildKind::Pty, std::string(tool_label(tool)), adopted(child))) {}
  Registration(Registration&& o) noexcept : id_(std::exchange(o.id_, std::nullopt)) {}
  Registration(const Registration&) = delete;
  Registration& operator=(const Registration&) = delete;
  Registration& operator=(Registration&&) = delete;
  ~Registration() { release(); }

  void release() {
    if (auto id = std::exchange(id_, std::nullopt)) {
      (void)process::ChildRegistry::global()->unregister(*id);
    }
  }

 private:
  static process::AdoptedChild adopted(const std::shared_ptr<SharedChild>& child) {
    std::weak_ptr<SharedChild> weak = child;
    return {
        .id = [weak]() -> std::optional<std::uint32_t> {
          auto c = weak.lock();
          if (!c) return std::nullopt;
          std::lock_guard lk(c->mu);
          if (c->child.reaped()) return std::nullopt;
          return c->child.process_id();
        },
        .start_kill = [weak]() -> std::error_code {
          auto c = weak.lock();
          if (!c) return {};
          std::lock_guard lk(c->mu);
          auto killed = c->child.kill(std::chrono::milliseconds(0));
          return killed ? std::error_code() : killed.error();
        },
    };
  }

  std::optional<std::uint64_t> id_;
};

void poll_loop(std::shared_ptr<SharedChild> child, rt::Sender<PtyRunState> tx, PtyTool tool,
               Registration registration) {
  boost::asio::io_context ioc;
  bool running_sent = false;
  for (;;) {
    std::expected<std::optional<std::uint32_t>, std::error_code> state;
    {
      std::lock_guard lk(child->mu);
      state = child->child.try_wait();
    }
    if (!state) return;
    if (!*state) {
      if (!running_sent) {
        (void)blocking_send(ioc, tx, PtyRunState::running(tool));
        running_sent = true;
      }
      // Wakes at once when the child ends, else after the poll interval.
      child->child.wait_for_exit_signal(kPollInterval);
      continue;
    }
    registration.release();
    log::write(log::Level::Info, kLogTarget, "pty exited",
               {{"kind", "pty"},
                {"label", std::string(tool_label(tool))},
                {"event", "exited"},
                {"exit_code", std::to_string(**state)}});
    (void)blocking_send(ioc, tx, PtyRunState::exited(tool, **state));
    return;
  }
}

template <class F>
void start_thread(std::string name, std::string_view what, F body) {
  try {
    std::thread t([name, body = std::move(body)]() mutable {
      // Linux keeps at most 15 bytes of a thread name.
      pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
      body();
    });
    t.detach();
  } catch (const std::system_error&) {
    std::fprintf(stderr, "failed to spawn PTY %.*s thread\n", static_cast<int>(what.size()),
                 what.data());
    std::abort();
  }
}

const resources::PtyTheme* find_theme(const std::optional<std::string>& theme) {
  if (!theme) return nullptr;
  const auto& themes = resources::pty_env_def().themes;
  auto it = themes.find(*theme);
  return it == themes.end() ? nullptr : &it->second;
}

std::vector<std::string> env_strings(const process::env::EnvMap& env) {
  std::vector<std::string> out;
  out.reserve(env.size());
  for (const auto& [k, v] : env) out.push_back(k + "=" + v);
  return out;
}

}  // namespace

void PtyCommand::set_env(std::string name, std::string value) {
  env_changes.push_back({std::move(name), std::move(value)});
}

void PtyCommand::remove_env(std::string name) {
  env_changes.push_back({std::move(name), std::nullopt});
}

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

std::string SpawnError::display() const {
  return message + ": " + platform::os_error_text(cause);
}

std::string user_shell() {
  const char* shell = std::getenv("SHELL");
  if (shell != nullptr && *shell != '\0') return shell;
  return "/bin/sh";
}

void color_env(PtyCommand& command, const std::optional<std::string>& theme,
               const EnvPairs& extra_env) {
  for (auto& [name, value] : process::env::child_path()) command.set_env(name, value);
  command.remove_env("NO_COLOR");
  for (const auto& [name, value] : resources::pty_env_def().env) command.set_env(name, value);
  if (const auto* t = find_theme(theme)) {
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
  cmd.args.emplace_back("-EncodedCommand");
  cmd.args.push_back(scripts::encode_powershell_script(script));
  color_env(cmd, theme, extra_env);
  cmd.remove_env("TMUX");
  return cmd;
}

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

PtyCommand build_command(const SpawnRequest& request) {
  const std::string shell = user_shell();
  std::optional<std::string_view> cwd;
  if (request.cwd) cwd = *request.cwd;
  PtyCommand cmd;
  bool keep_tmux = false;
  if (request.command) {
    cmd.program = shell;
    cmd.args = {"-c", scripts::posix_launch_script(cwd, *request.command)};
  } else if (request.tmux_session) {
    cmd.program = "tmux";
    cmd.args = {"new-session", "-A", "-s", *request.tmux_session};
  } else if (request.tool == PtyTool::Generic && cwd) {
    // An interactive shell that has already changed into the project folder.
    cmd.program = shell;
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
  if (!keep_tmux) cmd.remove_env("TMUX");
  const std::string marker(process::kChildMarkerName);
  if (cmd.program == "tmux") {
    cmd.remove_env(marker);
  } else {
    cmd.set_env(marker, process::format_marker(process::current_marker("pty")));
  }
  return cmd;
}

std::expected<PtyProcess, SpawnError> spawn(const SpawnRequest& request) {
  const TermSize size = request.size.value_or(TermSize{});
  const PtyCommand cmd = build_command(request);
  const auto env = cmd.resolve_env(process::env::read_process_env());
  LaunchSpec launch{cmd.program, cmd.args, env_strings(env), process::env::find_path_value(env)};

  auto opened = open_and_spawn(size, launch);
  if (!opened) {
    bool open_failed = opened.error().stage == OpenError::Stage::Open;
    return std::unexpected(
        SpawnError{open_failed ? "Failed to open PTY" : "Failed to spawn PTY child process",
                   opened.error().cause});
  }
  auto pid = opened->child.process_id();
  const std::string label(tool_label(request.tool));
  log::write(log::Level::Info, kLogTarget, "pty spawned",
             {{"kind", "pty"},
              {"label", label},
              {"pid", pid ? std::to_string(*pid) : std::string()},
              {"event", "spawned"},
              {"cwd", request.cwd.value_or("")},
              {"tmux", request.tmux_session.value_or("")}});

  auto reader = opened->master.try_clone_reader();
  if (!reader) return std::unexpected(SpawnError{"Failed to clone PTY reader", reader.error()});
  auto writer = opened->master.take_writer();
  if (!writer) return std::unexpected(SpawnError{"Failed to take PTY writer", writer.error()});

  auto [out_tx, out_rx] = rt::bounded_channel<Chunk>(kOutputQueueCapacity);
  auto [resize_tx, resize_rx] = rt::unbounded_channel<TermSize>();
  auto [ev_tx, ev_rx] = rt::bounded_channel<PtyRunState>(kEventQueueCapacity);
  auto shared_writer = std::make_shared<SharedWriter>(std::move(*writer));
  auto shared_child = std::make_shared<SharedChild>(std::move(opened->child));

  std::optional<OscColorReplies> replies;
  if (const auto* t = find_theme(request.theme)) {
    replies = OscColorReplies{scripts::osc_color_reply(10, t->fg),
                              scripts::osc_color_reply(11, t->bg), shared_writer};
  }

  start_thread(
      "pty-" + label + "-reader", "reader",
      [r = std::move(*reader), tx = std::move(out_tx), replies = std::move(replies)]() mutable {
        reader_loop(std::move(r), std::move(tx), std::move(replies));
      });
  start_thread("pty-" + label + "-resize", "resize",
               [m = std::move(opened->master), rx = std::move(resize_rx)]() mutable {
                 resize_loop(std::move(m), std::move(rx));
               });
  Registration registration(shared_child, request.tool);
  start_thread("pty-" + label + "-poll", "poll",
               [c = shared_child, tx = std::move(ev_tx), tool = request.tool,
                r = std::move(registration)]() mutable {
                 poll_loop(std::move(c), std::move(tx), tool, std::move(r));
               });

  return PtyProcess{std::move(resize_tx), std::move(shared_writer), std::move(shared_child),
                    std::move(out_rx), std::move(ev_rx)};
}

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
std::optional<process::env::ChildOutput> run_tmux(std::vector<std::string> args) {
  process::env::ChildSpec spec{"tmux", std::move(args), process::env::read_process_env(), {}};
  auto out = process::env::run_child_blocking(std::move(spec), kTmuxProbeTimeout);
  if (!out || out->timed_out || out->exit_code != 0) return std::nullopt;
  return std::move(*out);
}
}  // namespace

bool tmux_available() {
  return run_tmux({"-V"}).has_value();
}

std::vector<std::string> list_tmux_sessions() {
  auto out = run_tmux({"list-sessions", "-F", "#{session_name}"});
  if (!out) return {};
  return parse_tmux_session_lines(out->out);
}

process::env::ChildSpec command_builder(std::string program) {
  return process::env::ChildSpec{std::move(program), {}, process::env::child_path(), {}};
}

process::env::ChildSpec command_builder_str(std::string_view program) {
  return command_builder(std::string(program));
}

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
