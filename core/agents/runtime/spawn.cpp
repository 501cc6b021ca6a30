/*
 * Starts an ACP agent as a supervised child process and stops it again. A spawn installs the
 * project files, works out the command and environment, starts the child with a factory that owns
 * both the bridge and the project lease, then waits for the bridge's ready message. Until that
 * message arrives, a pending registration answers for the process id, and its destructor removes
 * the process on an early exit. On success the id moves into the connection, where shutdown later
 * finds it.
 */
#include "core/agents/runtime/spawn.h"

#include <boost/asio/this_coro.hpp>

#include <stdexcept>

#include "core/agents/integrations.h"
#include "core/agents/project_files.h"
#include "core/config/paths.h"
#include "core/log/log.h"
#include "core/platform/search_path.h"
#include "core/process/env/npm.h"
#include "core/resources/agents.h"
#include "core/rt/blocking.h"
#include "core/rt/task.h"

namespace qb::agents::runtime {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kTarget = "common::agent::runtime";

// Takes the supervisor by value because the registration that spawned this task is destroyed while
// it may still be running. No caller waits for the result, so a failure is only logged.
asio::awaitable<void> clean_cancelled_registration(ProcessSupervisor supervisor, std::uint64_t id) {
  auto removed = co_await supervisor.unregister(id);
  if (!removed) {
    log::write(log::Level::Warn, kTarget, "failed to clean cancelled agent registration",
               {{"process_id", std::to_string(id)}, {"error", removed.error().message()}});
  }
}

// Arguments as the spawn line shows them: credentials inside URLs and npm settings masked.
std::string args_for_log(const std::vector<std::string>& args) {
  std::string out;
  for (const auto& arg : args) {
    if (!out.empty()) out += ' ';
    out += process::env::redact_npm_arg(arg);
  }
  return out;
}

// The agent's project skills and MCP entry in the workspace, held for the agent's session.
// Blocks on file I/O.
std::expected<agents::project_files::Lease, std::string> install_project_files(
    const std::string& agent_id, const std::filesystem::path& cwd) {
  // The callback stops at the first failure, so the MCP entry is not attempted once the skills
  // have failed. The error text names the step and the agent.
  return agents::project_files::open_session(
      agent_id, cwd, [&]() -> std::expected<void, std::string> {
        if (auto skills = agents::ensure_project_skills(agent_id, cwd); !skills)
          return std::unexpected(
              fmt::format("sync project skills for {}: {}", agent_id, skills.error()));
        if (auto mcp = agents::ensure_project_mcp_config(agent_id, cwd); !mcp)
          return std::unexpected(
              fmt::format("install project MCP for {}: {}", agent_id, mcp.error()));
        return {};
      });
}

// The agent's hold on its project folder, from the install to the end of its process: it goes
// with the supervisor's factory, which lives as long as the supervised child. The release is
// file work, handed to the blocking pool.
class ProjectSession {
 public:
  ProjectSession(agents::project_files::Lease lease, asio::any_io_executor ex)
      : lease_(std::move(lease)), ex_(std::move(ex)) {}
  ProjectSession(ProjectSession&& other) noexcept = default;
  ProjectSession& operator=(ProjectSession&&) = delete;
  ~ProjectSession() {
    if (!lease_.held()) return;
    // A destructor cannot wait, and its members are gone when it returns, so the lease moves into
    // the detached task.
    rt::spawn_blocking_detached(ex_, [lease = std::move(lease_)]() mutable { lease.release(); });
  }

 private:
  agents::project_files::Lease lease_;
  asio::any_io_executor ex_;
};

// The supervisor's factory, holding the project session besides the bridge.
process::supervisor::ChildFactory session_factory(process::supervisor::ChildFactory inner,
                                                  ProjectSession session) {
  // The session is captured but not used in the body. Being a capture ties its release to the
  // factory's destruction, not to the factory's call.
  return [inner = std::move(inner), session = std::move(session)]() mutable { return inner(); };
}

}  // namespace

namespace errors {
std::string agent_bridge_for_died_during_init(std::string_view agent_id) {
  return fmt::format("Agent bridge for {} died during init", agent_id);
}
}  // namespace errors

// Disarming the source leaves exactly one object responsible for the process.
PendingAgentRegistration::PendingAgentRegistration(PendingAgentRegistration&& o) noexcept
    : armed_(std::exchange(o.armed_, false)),
      process_id_(o.process_id_),
      supervisor_(std::move(o.supervisor_)),
      ex_(o.ex_) {}

PendingAgentRegistration::~PendingAgentRegistration() {
  // A moved-from optional still holds a value, so the armed flag is what makes a moved-from
  // registration do nothing.
  if (!std::exchange(armed_, false) || !supervisor_) return;
  rt::spawn(ex_, clean_cancelled_registration(*supervisor_, process_id_));
}

asio::awaitable<void> PendingAgentRegistration::cancel() {
  if (!armed_) throw std::logic_error("pending process registration already transferred");
  // The registration stays armed during this wait, so the destructor still removes the process if
  // the coroutine is torn down here.
  auto removed = co_await supervisor_->unregister(process_id_);
  if (removed) {
    armed_ = false;
    supervisor_.reset();
    co_return;
  }
  log::write(log::Level::Warn, kTarget, "failed to clean cancelled agent registration",
             {{"process_id", std::to_string(process_id_)}, {"error", removed.error().message()}});
}

void install_process_registration(PendingAgentRegistration registration,
                                  AgentConnection& connection) {
  // Disarmed first, so the destructor of this by-value parameter does not remove a process that
  // now belongs to the connection.
  if (!std::exchange(registration.armed_, false))
    throw std::logic_error("pending process registration already transferred");
  if (!connection.set_process_id(registration.process_id_))
    throw std::logic_error("agent process registration already installed");
  registration.supervisor_.reset();
}

process::supervisor::ChildFactory acp_bridge_factory(std::unique_ptr<AcpAgentBridge> bridge) {
  // Mutable because the call moves the bridge out of the capture. That leaves a null pointer, so a
  // second call throws instead of returning an empty bridge.
  return [held = std::move(bridge)]() mutable -> std::unique_ptr<process::supervisor::ChildBridge> {
    if (!held) {
      throw std::logic_error(
          "AcpAgentBridge factory called more than once — RestartPolicy::Never guarantees "
          "single-spawn");
    }
    return std::move(held);
  };
}

asio::awaitable<std::expected<SpawnOutcome, std::string>> spawn_agent_process(
    SpawnArgs args, rt::CancelReceiver* cancel) {
  auto ex = co_await asio::this_coro::executor;
  const std::string& agent_id = args.agent_id;

  auto def = resources::acp_agent_def(agent_id);
  if (!def) co_return std::unexpected(def.error());

  // Has to run before the Codex lookup and the final append below, since both read args.env.
  builtin_agent_dirs_env(args.env, *def, config::data_dir());
  const std::filesystem::path cwd = args.cwd;
  const std::string label = fmt::format("{}:{}", agent_id, args.route);

  // The lambda copies the id and the folder, so the pool thread does not depend on this
  // coroutine's frame.
  auto installing =
      rt::spawn_blocking([agent_id, cwd] { return install_project_files(agent_id, cwd); });
  auto installed = co_await std::move(installing);
  if (!installed) co_return std::unexpected(std::move(installed.error()));
  // From here until the move into the factory, any return destroys this object and so gives the
  // lease back.
  ProjectSession project(std::move(*installed), ex);

  const ResolveContext resolve = args.resolve ? *args.resolve : default_resolve_context();
  auto resolving = resolve_agent_command(agent_id, resolve);
  auto command = co_await std::move(resolving);
  if (!command) co_return std::unexpected(command.error());

  process::supervisor::ChildSpec spec;
  spec.program = command->program;
  spec.args = command->args;
  // Extra arguments follow the command's own: {"cli.js"} with extra {"--verbose"} gives {"cli.js",
  // "--verbose"}.
  spec.args.insert(spec.args.end(), args.extra_args.begin(), args.extra_args.end());
  spec.cwd = cwd;
  log::info(kTarget, "[{}] spawning {} {} in {}", label, spec.program, args_for_log(spec.args),
            cwd.string());

  // Reads the settings on first use and looks for the toolchain folders.
  auto environment = rt::spawn_blocking([] { return process::env::child_path(); });
  // Used as input for the path and Codex values below; it is not copied into the spec as a whole.
  const process::env::EnvMap child_env = co_await std::move(environment);
  std::optional<std::string> exe_path;
  if (command->executable) exe_path = command->executable->path;
  if (auto path = agent_path_value(exe_path, child_env))
    spec.env.emplace_back(platform::kPathName, *path);
  if (auto codex = codex_path_env(agent_id, exe_path, child_env, args.env))
    spec.env.push_back(std::move(*codex));
  // The token of the MCP entry in the agent's project files.
  auto token = rt::spawn_blocking([] { return agents::mcp_token_env(); });
  if (auto mcp_token = co_await std::move(token)) spec.env.push_back(std::move(*mcp_token));
  // The caller's entries go in after the computed ones: if both set the search path, the caller's
  // comes second in the list.
  for (auto& entry : args.env) spec.env.push_back(std::move(entry));

  // The sending half goes into the bridge and the receiving half stays here, which is how the
  // start-up outcome gets back to this coroutine.
  auto [ready_tx, ready_rx] = rt::oneshot<ReadyMessage>();
  auto factory = session_factory(
      acp_bridge_factory(std::make_unique<AcpAgentBridge>(
          std::move(args.restore), agent_id, cwd, std::move(args.host), std::move(ready_tx))),
      std::move(project));

  // The last point at which no process exists. Returning here only drops the factory with its
  // bridge and lease, so there is nothing to unregister.
  if (cancel != nullptr && rt::cancel_ready(*cancel)) co_return SpawnCancelled{};

  ProcessSupervisor supervisor = args.supervisor ? *args.supervisor : ProcessSupervisor::global(ex);
  // The no-restart policy goes with the single-use factory: a restart would ask for a second
  // bridge and throw.
  auto starting =
      supervisor.start(label, std::move(spec), process::supervisor::RestartPolicy::never(),
                       std::move(factory), process::ChildKind::AcpAgent);
  auto id = co_await std::move(starting);
  if (!id) co_return std::unexpected(id.error().message());
  // Created directly after the id is known, with no suspension between, so the process is not left
  // without an owner.
  PendingAgentRegistration registration(*id, supervisor, ex);

  auto ready_wait = rt::run_cancellable(cancel, ready_rx.recv());
  auto ready = co_await std::move(ready_wait);
  // An empty outer result means the cancel signal won. Removal is awaited before reporting it, and
  // if it fails, the still-armed registration tries again on destruction.
  if (!ready) {
    co_await registration.cancel();
    co_return SpawnCancelled{};
  }
  // The inner layers differ: an empty one means the bridge went away without sending, while a
  // message may itself hold the bridge's error. Both returns leave the registration armed, so its
  // destructor removes the process.
  if (!*ready) co_return std::unexpected(errors::agent_bridge_for_died_during_init(agent_id));
  ReadyMessage message = std::move(**ready);
  if (!message) co_return std::unexpected(std::move(message.error()));
  // Must come before the return below, which moves the outcome and its connection pointer away.
  install_process_registration(std::move(registration), *message->connection);
  co_return std::move(*message);
}

asio::awaitable<std::expected<StartupOutcome, std::string>> spawn_agent_uncancellable(
    SpawnArgs args) {
  auto spawning = spawn_agent_process(std::move(args), nullptr);
  auto spawned = co_await std::move(spawning);
  if (!spawned) co_return std::unexpected(std::move(spawned.error()));
  // With a null receiver there is no signal to raise, so a cancelled result here breaks the
  // spawn's contract and throws.
  if (std::holds_alternative<SpawnCancelled>(*spawned))
    throw std::logic_error("uncancellable agent spawn cannot be cancelled");
  co_return std::move(std::get<StartupOutcome>(*spawned));
}

asio::awaitable<void> shutdown_agent(std::shared_ptr<AgentConnection> connection,
                                     std::optional<ProcessSupervisor> supervisor) {
  log::info(kTarget, "[{}-agent] shutdown signaled", connection->agent_id());
  // Done before the first suspension, and even when no process id was ever set; in that case
  // marking is all that happens.
  connection->mark_dead();
  auto id = connection->process_id();
  if (!id) co_return;
  if (!supervisor) {
    auto ex = co_await asio::this_coro::executor;
    supervisor = ProcessSupervisor::global(ex);
  }
  // A failed stop is logged and goes no further, so the caller sees an ordinary return either way.
  auto stopped = co_await supervisor->stop(*id);
  if (!stopped) {
    log::info(kTarget, "[{}-agent] supervisor force_stop failed: {}", connection->agent_id(),
              stopped.error().message());
  }
}

}  // namespace qb::agents::runtime
