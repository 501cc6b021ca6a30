/*
 * Runs one agent process behind the ThreadHost interface. A start first builds the environment and
 * arguments off the coroutine's thread, then spawns the agent and keeps its connection, which the
 * other methods use. Before a successful start, new sessions and prompts are refused with an
 * error, while cancel and shutdown do nothing. After shutdown begins the host no longer counts as
 * live.
 */
#include "core/workspace/threads/runtime/acp_host.h"

#include <filesystem>
#include <system_error>

#include "core/agents/preferences/launcher.h"
#include "core/agents/preferences/resolvers.h"
#include "core/platform/error.h"
#include "core/profiles/render_launch_prep.h"
#include "core/rt/blocking.h"

namespace qb::workspace::threads::runtime {

namespace ar = agents::runtime;

std::expected<void, AcpError> append_profile_launch(HostLaunch& launch, std::string_view selection,
                                                    const std::optional<std::string>& bound_profile,
                                                    std::string_view agent_id) {
  // Only an explicit choice loads a profile, and only then can this function fail; other
  // selections go straight to the steps below.
  if (ar::is_explicit_choice(selection)) {
    auto prepared = profiles::render::prepare_agent_launch(selection, agent_id);
    if (!prepared) return std::unexpected(AcpError::internal(prepared.error().chained()));
    launch.env.insert(launch.env.end(), prepared->env.begin(), prepared->env.end());
    launch.args.insert(launch.args.end(), prepared->args.begin(), prepared->args.end());
  }
  std::optional<std::string_view> bound;
  if (bound_profile) bound = *bound_profile;
  // Runs for every selection, so a launch without a chosen profile still gets its
  // QUILLBAY_PROFILE_ID entry, "direct" in the tests.
  ar::push_profile_env(launch.env, bound);
  auto configured =
      agents::preferences::acp_launch_args(agents::preferences::load_agents_prefs(), agent_id);
  // The configured arguments follow those of the profile, and are added even when no profile was
  // chosen.
  launch.args.insert(launch.args.end(), configured.begin(), configured.end());
  return {};
}

std::expected<HostLaunch, AcpError> prepare_host_launch(const HostStart& start,
                                                        const ar::EnvList& extra_env) {
  std::error_code ec;
  // Creates missing parents too and accepts a folder that already exists. The error_code overload
  // reports file system failures through `ec`, so they become an AcpError instead of an exception.
  std::filesystem::create_directories(start.cwd, ec);
  if (ec)
    return std::unexpected(AcpError::internal("failed to create workspace " + start.cwd.string() +
                                              ": " + platform::os_error_text(ec)));

  HostLaunch launch;
  launch.env = {{"QUILLBAY_CHANNEL_KIND", start.route.channel_kind},
                {"QUILLBAY_CHAT_ID", start.route.chat_id},
                {"QUILLBAY_AGENT_KIND", start.agent_id},
                {"QUILLBAY_THREAD_ID", start.thread_id},
                {"QUILLBAY_WORKSPACE_ID", start.workspace_id}};
  launch.env.insert(launch.env.end(), extra_env.begin(), extra_env.end());

  // An absent profile is passed as the selection "default", which is no explicit choice, while the
  // bound profile stays absent.
  auto profile = append_profile_launch(launch, start.binding.profile_id.value_or("default"),
                                       start.binding.profile_id, start.agent_id);
  if (!profile) return std::unexpected(std::move(profile.error()));
  return launch;
}

boost::asio::awaitable<std::expected<HostStartOutcome, AcpError>> AcpThreadHost::start(
    HostStart start) {
  // What the launch needs, without the handler and the cancel watch.
  HostStart plain{start.agent_id,
                  start.binding,
                  start.thread_id,
                  start.workspace_id,
                  start.route,
                  start.cwd,
                  {},
                  nullptr,
                  std::nullopt};
  // The preparation blocks on file I/O, so it must not run on the coroutine's own thread. The
  // lambda owns copies of all it reads and borrows nothing from this frame.
  auto preparing = rt::spawn_blocking([plain = std::move(plain), extra = config_->extra_env] {
    return prepare_host_launch(plain, extra);
  });
  auto launch = co_await std::move(preparing);
  if (!launch) co_return std::unexpected(std::move(launch.error()));

  // Moved into a local because the spawn receives a pointer to it; the receiver must stay in this
  // frame until the spawn has been awaited.
  std::optional<rt::CancelReceiver> cancel = std::move(start.cancel);
  // The fifth value joins channel kind and chat id, for example "telegram:chat-9".
  ar::SpawnArgs args{std::move(start.restore),
                     start.agent_id,
                     std::move(launch->args),
                     std::move(launch->env),
                     start.route.channel_kind + ":" + start.route.chat_id,
                     start.cwd,
                     start.handler,
                     config_->supervisor,
                     config_->resolve};
  auto spawning = ar::spawn_agent_process(std::move(args), cancel ? &*cancel : nullptr);
  auto spawned = co_await std::move(spawning);
  if (!spawned) co_return std::unexpected(AcpError::internal(spawned.error()));
  // A cancelled start is a successful result holding Cancelled, not an error; connection_ stays
  // null, so live() remains false.
  if (std::holds_alternative<ar::SpawnCancelled>(*spawned)) co_return rt::Cancelled{};
  auto& started = std::get<ar::StartupOutcome>(*spawned);
  connection_ = started.connection;
  co_return HostStarted{std::move(started.session_id)};
}

boost::asio::awaitable<std::expected<std::string, AcpError>> AcpThreadHost::new_session(
    std::filesystem::path cwd) {
  if (!connection_) co_return std::unexpected(AcpError::internal("agent host is not started"));
  Json request{{"cwd", cwd.string()}, {"mcpServers", Json::array()}};
  auto created = co_await connection_->new_session(std::move(request));
  if (!created) co_return std::unexpected(std::move(created.error()));
  auto id = created->find("sessionId");
  // The reply is checked before use: a missing or non-string sessionId becomes an internal error
  // instead of an exception from get.
  if (id == created->end() || !id->is_string())
    co_return std::unexpected(AcpError::internal("session/new returned no sessionId"));
  co_return id->get<std::string>();
}

boost::asio::awaitable<PromptOutcome> AcpThreadHost::prompt(std::string session_id, Json content) {
  if (!connection_) co_return std::unexpected(AcpError::internal("agent host is not started"));
  Json request{{"sessionId", std::move(session_id)}, {"prompt", std::move(content)}};
  co_return co_await connection_->prompt(std::move(request));
}

void AcpThreadHost::cancel(const std::string& session_id) {
  // The result is dropped because the interface returns nothing; callers cannot learn from here
  // whether the request was sent.
  if (connection_) (void)connection_->cancel(session_id);
}

boost::asio::awaitable<void> AcpThreadHost::shutdown() {
  // The null test comes first, so a shutdown before start leaves the flag clear. The atomic
  // exchange lets one caller through; later callers return at once, without waiting for the first
  // to finish.
  if (!connection_ || shut_down_.exchange(true)) co_return;
  co_await ar::shutdown_agent(connection_, config_->supervisor);
}

bool AcpThreadHost::live() const {
  // The connection closes as soon as the agent's output ends, before its pending requests fail,
  // so a prompt that failed because the agent exited already finds the host dead.
  return connection_ && !shut_down_.load() && connection_->alive() &&
         !connection_->connection().is_closed();
}

Json AcpThreadHost::initialize_response() const {
  return connection_ ? connection_->initialize_response() : Json::object();
}

HostFactory acp_host_factory(AcpHostConfig config) {
  // The hosts hold this config by shared pointer, so it outlives the factory for as long as a host
  // needs it.
  auto shared = std::make_shared<const AcpHostConfig>(std::move(config));
  return [shared] { return std::make_shared<AcpThreadHost>(shared); };
}

}  // namespace qb::workspace::threads::runtime
