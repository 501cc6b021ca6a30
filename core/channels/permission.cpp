/*
 * Turns an agent's permission request into a registered entry at the plugin host plus an output on
 * the running prompt's route, then waits for one outcome. The request is checked first, the
 * running turn supplies the route and the cancel signal, and the registration guard stays in the
 * coroutine frame for the whole wait. A cancelled turn and a request dropped by the host both end
 * in the same cancelled response.
 */
#include "core/channels/permission.h"

#include "core/rt/cancel.h"
#include "core/util/uuid.h"

namespace qb::channels::permission {

Json cancelled_response() {
  Json outcome = Json::object();
  outcome["outcome"] = "cancelled";
  Json response = Json::object();
  response["outcome"] = std::move(outcome);
  return response;
}

namespace {

bool has_options(const Json& request) {
  const Json* options = json::find_member(request, "options");
  return options != nullptr && options->is_array() && !options->empty();
}

// A "_meta" that is missing or not an object is replaced by an empty one; an object keeps its
// other members.
void add_origin(Json& request, PermissionOrigin origin) {
  Json own = Json::object();
  own["origin"] = std::move(origin.label);
  own["agent"] = std::move(origin.agent);
  Json* meta = json::find_member(request, "_meta");
  if (meta == nullptr || !meta->is_object()) {
    json::set_member(request, "_meta", Json::object());
    meta = json::find_member(request, "_meta");
  }
  json::set_member(*meta, "quillbay", std::move(own));
}

}  // namespace

boost::asio::awaitable<std::expected<Json, acp::AcpError>> request_permission(
    const PluginHost& host, const workspace::threads::runtime::ActiveTurnSlot& turns, Json request,
    std::optional<PermissionOrigin> origin) {
  using Result = std::expected<Json, acp::AcpError>;
  if (!request.is_object() || !has_options(request))
    co_return Result(std::unexpected(
        acp::AcpError{acp::kInvalidParams, std::string(kNoOptionsText), std::nullopt}));
  // Both are filled from the same turn, so the check on target below also covers the later
  // dereference of cancel.
  std::optional<rt::CancelReceiver> cancel;
  std::optional<RouteTarget> target;
  if (auto turn = turns.current()) {
    cancel = turn->signal.watch();
    target = RouteTarget{std::move(turn->route), std::move(turn->text)};
  }
  if (!target) co_return Result(cancelled_response());

  auto id = util::uuid_v4_hyphenated();
  if (!id)
    co_return Result(std::unexpected(
        acp::AcpError::internal("failed to make permission request id: " + id.error().message())));
  if (origin) add_origin(request, std::move(*origin));

  auto [answer_tx, answer_rx] = rt::oneshot<PermissionAnswer>();
  // Registered before it is shown: the host applies commands in order, so a failed delivery finds
  // the entry and can withdraw the channel. The route is read here because target is moved away
  // next.
  PermissionRegistration registration =
      host.register_permission(*id, {target->route.channel_instance_id}, std::move(answer_tx));
  host.send_output(
      ChannelOutput{ChannelOutput::PermissionRequest{std::move(*target), *id, std::move(request)}});

  auto waiting = rt::run_cancellable(&*cancel, answer_rx.recv());
  auto answer = co_await std::move(waiting);
  // The registration is dropped on every way out, here or when the caller abandons the wait.
  if (!answer || !*answer) co_return Result(cancelled_response());
  co_return Result(std::move(**answer));
}

}  // namespace qb::channels::permission
