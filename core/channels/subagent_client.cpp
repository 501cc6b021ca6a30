/*
 * Filters the session updates a subagent streams and fans the rest out to the routes of its
 * thread. Agent text goes through the shared tracker first, so chunks must be handed over in the
 * order they arrive and prompt_finished must follow the last of them. Routes are looked up anew
 * for each shown update, so one attached in mid-turn receives the later ones. A failed route
 * lookup costs only the output, while a tracker failure is returned to the caller.
 */
#include "core/channels/subagent_client.h"

#include "core/channels/permission.h"
#include "core/log/log.h"

namespace qb::channels {

namespace {

constexpr std::string_view kLogTarget = "common::channels::subagent_handler";

// An absent `update` or `sessionUpdate` gives false, so such a notification is not taken for a
// user chunk.
bool is_update_of(const Json& notification, std::string_view kind) {
  const Json* update = json::find_member(notification, "update");
  const Json* tag = update ? json::find_member(*update, "sessionUpdate") : nullptr;
  return tag != nullptr && *tag == kind;
}

}  // namespace

// `prompt_target` and `tracker` are dereferenced without a check later, so both must be non-null.
SubagentClientHandler::SubagentClientHandler(
    PluginHost host, ManagerRef manager, workspace::WorkspaceThreadId thread_id,
    workspace::threads::ThreadAgent agent,
    std::shared_ptr<workspace::threads::runtime::ActiveTurnSlot> prompt_target,
    std::shared_ptr<subagents::SubagentReportTracker> tracker)
    : host_(std::move(host)),
      manager_(std::move(manager)),
      thread_id_(std::move(thread_id)),
      agent_(std::move(agent)),
      prompt_target_(std::move(prompt_target)),
      tracker_(std::move(tracker)) {}

boost::asio::awaitable<std::vector<RouteKey>> SubagentClientHandler::present_output() const {
  auto looking = visible_thread_routes(manager_, thread_id_);
  auto routes = co_await std::move(looking);
  if (!routes) co_return std::vector<RouteKey>{};
  if (!*routes) {
    log::write(log::Level::Warn, kLogTarget,
               "failed to resolve presentation routes for subagent output",
               {{"thread_id", thread_id_.as_str()}, {"error", routes->error()}});
    co_return std::vector<RouteKey>{};
  }
  // The first star opens the optional (manager alive), the second the expected (lookup succeeded).
  co_return std::move(**routes);
}

boost::asio::awaitable<void> SubagentClientHandler::show(Json notification) const {
  auto resolving = present_output();
  auto routes = co_await std::move(resolving);
  for (auto& route : routes)
    host_.send_output(ChannelOutput{
        ChannelOutput::SubagentAcpNotification{std::move(route), agent_, notification}});
}

boost::asio::awaitable<std::expected<void, acp::AcpError>>
SubagentClientHandler::session_notification(Json notification) {
  using Done = std::expected<void, acp::AcpError>;
  if (is_update_of(notification, "user_message_chunk")) co_return Done{};
  // The text is copied out for the tracker before the notification is moved into
  // replace_chunk_text.
  if (const Json* text = text_chunk(notification, "agent_message_chunk")) {
    auto feeding = tracker_->feed(notification_session_id(notification), text->get<std::string>());
    auto visible = co_await std::move(feeding);
    if (!visible) co_return Done(std::unexpected(acp::AcpError::internal(visible.error())));
    // A chunk that lies wholly inside the report block leaves nothing, and sending it on would
    // show an empty message.
    if (visible->empty()) co_return Done{};
    notification = agent_protocol::replace_chunk_text(std::move(notification), *visible);
  }
  auto showing = show(std::move(notification));
  co_await std::move(showing);
  co_return Done{};
}

boost::asio::awaitable<std::expected<Json, acp::AcpError>>
SubagentClientHandler::request_permission(Json request) {
  Json agent = Json::object();
  agent["id"] = agent_.id.as_str();
  agent["name"] = agent_.name;
  agent["turn_id"] = agent_.turn_id;
  auto asking =
      permission::request_permission(host_, *prompt_target_, std::move(request),
                                     permission::PermissionOrigin{"subagent", std::move(agent)});
  co_return co_await std::move(asking);
}

boost::asio::awaitable<std::expected<void, std::string>> SubagentClientHandler::prompt_finished(
    bool completed) {
  auto finishing = tracker_->finish(completed);
  auto end = co_await std::move(finishing);
  if (!end) co_return std::unexpected(std::move(end.error()));
  // No session id means no chunk came since the tracker was made or reset. After the chunk `look
  // <qb`, the held `<qb` gets past this check and is shown as a last agent chunk of the same
  // session.
  if (!end->session_id || end->result.trailing.empty())
    co_return std::expected<void, std::string>{};
  auto showing = show(
      message_chunk_value(*end->session_id, std::move(end->result.trailing), ChunkRole::Agent));
  co_await std::move(showing);
  co_return std::expected<void, std::string>{};
}

}  // namespace qb::channels
