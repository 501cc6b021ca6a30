/*
 * Serves the launcher endpoints: reading the preferences, changing one of them, and showing a
 * launch plan. The change handlers differ only in body type and in the prefs function they call;
 * put_change decodes the body and runs the change through run_blocking, and answered turns the
 * result into a document or an HTTP status. get_preferences and launch_plan are coroutines of
 * their own and also do their work through run_blocking. No handler here uses the server state.
 */
#include "server/api/launcher.h"

#include <optional>
#include <string>
#include <tuple>
#include <utility>

#include "core/workspace/launcher/preferences.h"
#include "server/api/answers.h"
#include "server/api/bodies.h"
#include "server/api/launch_plan.h"

namespace qb::server::api::launcher {
namespace {

namespace prefs = ::qb::workspace::launcher;
using web_server::Request;
using web_server::Response;
using web_server::WebServerState;
using Answered = std::expected<LauncherPreferencesResponse, ApiError>;

// A change's document, or its refusal or failure with the status that says which.
Answered answered(prefs::PrefsResult result) {
  if (result) return std::move(*result);
  using Kind = prefs::PreferencesError::Kind;
  // Starts at 500 so that a kind outside the three cases would still be answered as a server
  // failure.
  unsigned status = 500;
  switch (result.error().kind()) {
    case Kind::Refused:
      status = 400;
      break;
    case Kind::ProfileNotFound:
      status = 404;
      break;
    case Kind::Failed:
      status = 500;
      break;
  }
  return std::unexpected(ApiError{status, result.error().message()});
}

// Reads the body as Body, runs `change(body)` off the runtime thread and answers its document.
// The handlers below return its awaitable: the request outlives it, the change is held by it.
template <class Body, class Change>
boost::asio::awaitable<Response> put_change(Request& request, Change change) {
  // Decoding comes first, so a body that cannot be decoded is answered at once and the change
  // never starts.
  auto body = decode_json_body<Body>(request);
  if (!body) co_return failure_answer(body.error());
  // Body and change are moved in, so the work owns what it touches while the coroutine is
  // suspended; mutable lets it move the body on into the change.
  auto work = [body = std::move(*body), change = std::move(change)]() mutable -> Answered {
    return answered(change(std::move(body)));
  };
  // Named rather than a temporary inside the co_await expression, which g++ 12 mishandles.
  auto running = run_blocking(std::move(work));
  auto done = co_await std::move(running);
  if (!done) co_return failure_answer(done.error());
  co_return json_answer(*done);
}

}  // namespace

boost::asio::awaitable<Response> get_preferences(const WebServerState& state, Request& request) {
  (void)state;
  (void)request;
  // The declared return type wraps the view in Answered, so the check below has the same shape as
  // in put_change.
  auto reading = run_blocking([]() -> Answered { return prefs::preferences_view(); });
  auto view = co_await std::move(reading);
  if (!view) co_return failure_answer(view.error());
  co_return json_answer(*view);
}

boost::asio::awaitable<Response> set_default_agent(const WebServerState& /*state*/,
                                                   Request& request) {
  // Not a coroutine itself: the lambda captures nothing and is passed to put_change by value, so
  // the returned awaitable holds no reference to this function's locals.
  return put_change<AgentProfileBody>(request, [](AgentProfileBody body) {
    return prefs::change_default_agent(body.agent_id, std::move(body.profile_id));
  });
}

boost::asio::awaitable<Response> set_agent_profile(const WebServerState& /*state*/,
                                                   Request& request) {
  // A profile id that is not stored ends as 404 through ProfileNotFound: "gone" is answered
  // "profile 'gone' not found".
  return put_change<AgentProfileBody>(request, [](AgentProfileBody body) {
    return prefs::change_agent_profile(body.agent_id, std::move(body.profile_id));
  });
}

boost::asio::awaitable<Response> set_agent_workspace(const WebServerState& /*state*/,
                                                     Request& request) {
  return put_change<AgentWorkspaceBody>(request, [](AgentWorkspaceBody body) {
    return prefs::change_agent_workspace(body.agent_id, body.workspace);
  });
}

boost::asio::awaitable<Response> set_agent_launch_args(const WebServerState& /*state*/,
                                                       Request& request) {
  return put_change<AgentLaunchArgsBody>(request, [](AgentLaunchArgsBody body) {
    return prefs::change_agent_launch_args(body.agent_id, std::move(body.launch_args));
  });
}

boost::asio::awaitable<Response> set_selected_agent(const WebServerState& /*state*/,
                                                    Request& request) {
  return put_change<SelectedAgentBody>(
      request, [](SelectedAgentBody body) { return prefs::change_selected_agent(body.agent_id); });
}

boost::asio::awaitable<Response> set_local_agent_api(const WebServerState& /*state*/,
                                                     Request& request) {
  return put_change<EnabledBody>(
      request, [](EnabledBody body) { return prefs::change_local_agent_api(body.enabled); });
}

boost::asio::awaitable<Response> set_local_agent_api_agent(const WebServerState& /*state*/,
                                                           Request& request) {
  // Switches one agent, where set_local_agent_api sends a flag without an agent: "pi" with true
  // puts "pi" in the document's localAgentApiAgents.
  return put_change<LocalAgentApiAgentBody>(request, [](LocalAgentApiAgentBody body) {
    return prefs::change_local_agent_api_agent(body.agent_id, body.enabled);
  });
}

boost::asio::awaitable<Response> set_profile_connection(const WebServerState& /*state*/,
                                                        Request& request) {
  return put_change<ProfileConnectionBody>(request, [](ProfileConnectionBody body) {
    return prefs::change_profile_connection(body.profile_id, body.agent_id, body.preference);
  });
}

boost::asio::awaitable<Response> launch_plan(const WebServerState& state, Request& request) {
  (void)state;
  // put_change does not fit here: planning already fails with an error that becomes an ApiError,
  // so there is no PrefsResult to map.
  auto body = decode_json_body<LaunchPlanBody>(request);
  if (!body) co_return failure_answer(body.error());
  api::launch_plan::AgentLaunchRequest plan_request{
      .agent = std::move(body->agent_id),
      .profile_id = std::move(body->profile_id),
      .launch_target = std::move(body->launch_target),
      .resume_session_id = std::move(body->session_id),
      .terminal = std::nullopt,
  };
  // A plan that is only shown: no settings file is written, and its secrets are masked.
  auto work = [plan_request =
                   std::move(plan_request)]() -> std::expected<LauncherPlanResponse, ApiError> {
    // The unmasked plan stays inside this lambda; only the masked form crosses back to the
    // coroutine and into the answer, so masking must remain the last step.
    auto plan =
        api::launch_plan::plan_agent_launch(plan_request, api::launch_plan::SettingsFiles::Skip);
    if (!plan) return std::unexpected(std::move(plan.error()));
    return api::launch_plan::masked_for_display(*plan);
  };
  auto planning = run_blocking(std::move(work));
  auto planned = co_await std::move(planning);
  if (!planned) co_return failure_answer(planned.error());
  co_return json_answer(*planned);
}

}  // namespace qb::server::api::launcher
