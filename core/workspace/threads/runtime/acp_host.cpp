#include "core/workspace/threads/runtime/acp_host.h"

#include <filesystem>
#include <system_error>

#include "core/platform/error.h"
#include "core/resources/agents.h"

namespace qb::workspace::threads::runtime {

namespace ar = agent::runtime;

boost::asio::awaitable<std::expected<std::string, AcpError>> AcpThreadHost::start(HostStart start) {
  auto canonical = resources::canonical_agent_id(start.binding.agent_id);
  if (!canonical) co_return std::unexpected(AcpError{acp::kInvalidParams, canonical.error(), {}});
  std::string agent_id = std::move(*canonical);
  std::error_code ec;
  std::filesystem::create_directories(start.cwd, ec);
  if (ec)
    co_return std::unexpected(AcpError::internal(
        "failed to create workspace " + start.cwd.string() + ": " + platform::os_error_text(ec)));

  ar::EnvList env{{"QUILLBAY_CHANNEL_KIND", config_->channel_kind},
                  {"QUILLBAY_CHAT_ID", config_->chat_id},
                  {"QUILLBAY_AGENT_KIND", agent_id},
                  {"QUILLBAY_THREAD_ID", config_->thread_id},
                  {"QUILLBAY_WORKSPACE_ID", config_->workspace_id}};
  env.insert(env.end(), config_->extra_env.begin(), config_->extra_env.end());
  std::optional<std::string_view> profile;
  if (start.binding.profile_id) profile = *start.binding.profile_id;
  ar::push_profile_env(env, profile);

  ar::SpawnArgs args{std::move(start.restore),
                     agent_id,
                     {},
                     std::move(env),
                     config_->channel_kind + ":" + config_->chat_id,
                     start.cwd,
                     start.handler,
                     config_->supervisor,
                     config_->resolve};
  auto spawned = co_await ar::spawn_agent_uncancellable(std::move(args));
  if (!spawned) co_return std::unexpected(AcpError::internal(spawned.error()));
  connection_ = spawned->connection;
  if (spawned->session_id) co_return *spawned->session_id;

  Json request{{"cwd", start.cwd.string()}, {"mcpServers", Json::array()}};
  auto created = co_await connection_->new_session(std::move(request));
  if (!created) co_return std::unexpected(std::move(created.error()));
  auto id = created->find("sessionId");
  if (id == created->end() || !id->is_string())
    co_return std::unexpected(AcpError::internal("session/new returned no sessionId"));
  co_return id->get<std::string>();
}

boost::asio::awaitable<std::expected<Json, AcpError>> AcpThreadHost::prompt(std::string session_id,
                                                                            Json content) {
  if (!connection_) co_return std::unexpected(AcpError::internal("agent host is not started"));
  Json request{{"sessionId", std::move(session_id)}, {"prompt", std::move(content)}};
  co_return co_await connection_->prompt(std::move(request));
}

void AcpThreadHost::cancel(const std::string& session_id) {
  if (connection_) (void)connection_->cancel(session_id);
}

boost::asio::awaitable<void> AcpThreadHost::shutdown() {
  if (!connection_ || shut_down_.exchange(true)) co_return;
  co_await ar::shutdown_agent(connection_, config_->supervisor);
}

bool AcpThreadHost::live() const {
  return connection_ && !shut_down_.load() && connection_->alive();
}

Json AcpThreadHost::initialize_response() const {
  return connection_ ? connection_->initialize_response() : Json::object();
}

HostFactory acp_host_factory(AcpHostConfig config) {
  auto shared = std::make_shared<const AcpHostConfig>(std::move(config));
  return [shared] { return std::make_shared<AcpThreadHost>(shared); };
}

}  // namespace qb::workspace::threads::runtime
