/*
 * Builds the table that connects the window's command names to the bodies that do the work. Each
 * row gives the argument shapes to check, where the command runs and the function to call. Plain
 * bodies are wrapped so that they receive just the JSON arguments; bodies that change the launch
 * configuration also receive a callback that emits "launch-config-changed" on the calling host.
 * The wrappers never emit on their own: the body decides, by calling the callback once its change
 * is stored, so a refused change stays silent.
 */
#include "desktop/profiles/commands.h"

#include "core/profiles/catalog.h"
#include "desktop/profiles/test_connection.h"

namespace qb::desktop::profiles {

namespace {

using commands::Call;
using commands::task_with_args;
using commands::with_args;
using K = commands::ArgKind;

// A change stored by `Body` is announced as "launch-config-changed".
template <Answer (*Body)(const json::Json&, const Changed&)>
Answer announcing(const Call& call) {
  // The lambda holds a reference to the host, not a copy. That is enough here because Body is a
  // plain function that finishes before this call returns; a body that kept the callback for later
  // would need the host to outlive it.
  return Body(call.args, [&host = call.host] { host.emit("launch-config-changed"); });
}
// The counterpart of announcing for coroutine bodies. The call is taken by value so that it lives
// in the coroutine frame while Body is suspended; a reference could dangle once the caller has
// moved on.
template <boost::asio::awaitable<Answer> (*Body)(json::Json, Changed)>
boost::asio::awaitable<Answer> announcing_task(Call call) {
  // Made as a named local and then moved into Body, which owns its copy of the callback for as
  // long as it runs.
  Changed changed = [&host = call.host] { host.emit("launch-config-changed"); };
  co_return co_await Body(call.args, std::move(changed));
}

// The embedded provider catalog, as the profile editor's provider picker lists it.
Answer profiles_catalog(const Call&) {
  // The call is ignored, since the row of this command declares no arguments.
  return ::qb::profiles::catalog::picker_json(::qb::profiles::catalog::all_providers());
}

}  // namespace

// A row with a blocking body puts it in the fourth place; a row with a coroutine has nullptr there
// and the coroutine in the fifth. Arguments declared Any, such as "draft", "preference" and
// "launchArgs", get no shape check from the table, so their bodies must validate them. A new
// command that changes the launch configuration has to use announcing or announcing_task, because
// with_args gives the body no way to announce.
std::vector<commands::Command> window_commands() {
  constexpr auto I = commands::Runs::Immediate;
  constexpr auto T = commands::Runs::Task;
  // The names and argument keys are what the window sends, and each body reads its arguments by
  // the same keys, so a key renamed here must be renamed there too. The terminal choice uses
  // with_args although it stores a preference: it is not announced.
  return {
      {"profiles_get", {{"id", K::String}}, T, with_args<profiles_get>},
      {"profiles_list", {}, T, with_args<profiles_list>},
      {"profiles_create", {{"draft", K::Any}}, T, announcing<profiles_create>},
      {"profiles_upsert", {{"id", K::String}, {"draft", K::Any}}, T, announcing<profiles_upsert>},
      {"profiles_delete", {{"id", K::String}}, T, announcing<profiles_delete>},
      {"profiles_launch",
       {{"id", K::String}, {"launchTarget", K::String}},
       T,
       with_args<profiles_launch>},
      {"profiles_reorder", {{"profileIds", K::Array}}, T, announcing<profiles_reorder>},
      {"profiles_catalog", {}, I, profiles_catalog},
      {"launcher_set_default",
       {{"agentId", K::String}, {"profileId", K::OptionalString}},
       T,
       announcing<launcher_set_default>},
      {"launcher_update_agent",
       {{"agentId", K::String}, {"executablePath", K::OptionalString}},
       T,
       nullptr,
       task_with_args<launcher_update_agent>},
      {"launcher_set_terminal", {{"terminalId", K::String}}, T, with_args<launcher_set_terminal>},
      {"profiles_launch_resume",
       {{"id", K::String}, {"launchTarget", K::String}, {"sessionId", K::String}},
       T,
       with_args<profiles_launch_resume>},
      {"profiles_launch_direct", {{"agentId", K::String}}, T, with_args<profiles_launch_direct>},
      {"launcher_list_sessions",
       {{"agentId", K::String}, {"workspacePath", K::String}, {"includeArchived", K::Bool}},
       T,
       with_args<launcher_list_sessions>},
      {"launcher_set_workspace",
       {{"workspacePath", K::String}, {"agentId", K::OptionalString}},
       T,
       announcing<launcher_set_workspace>},
      {"profiles_launch_default", {}, T, with_args<profiles_launch_default>},
      {"profiles_test_connection",
       {{"draft", K::Any}},
       T,
       nullptr,
       task_with_args<test_profile_connection>},
      {"launcher_list_workspaces",
       {{"agentId", K::OptionalString}},
       T,
       with_args<launcher_list_workspaces>},
      {"launcher_get_preferences", {}, T, with_args<launcher_get_preferences>},
      {"launcher_remove_workspace",
       {{"workspacePath", K::String}},
       T,
       announcing<launcher_remove_workspace>},
      {"launcher_set_agent_profile",
       {{"agentId", K::String}, {"profileId", K::OptionalString}},
       T,
       announcing<launcher_set_agent_profile>},
      {"profiles_google_oauth_login", {}, T, nullptr, task_with_args<profiles_google_oauth_login>},
      {"launcher_set_selected_agent",
       {{"agentId", K::String}},
       T,
       announcing<launcher_set_selected_agent>},
      {"launcher_reorder_workspaces",
       {{"workspacePaths", K::Array}},
       T,
       announcing<launcher_reorder_workspaces>},
      {"profiles_google_oauth_status", {}, T, with_args<profiles_google_oauth_status>},
      {"profiles_launch_direct_resume",
       {{"agentId", K::String}, {"sessionId", K::String}},
       T,
       with_args<profiles_launch_direct_resume>},
      {"launcher_set_agent_launch_args",
       {{"agentId", K::String}, {"launchArgs", K::Any}},
       T,
       announcing<launcher_set_agent_launch_args>},
      {"launcher_set_profile_connection",
       {{"profileId", K::String}, {"agentId", K::String}, {"preference", K::Any}},
       T,
       announcing<launcher_set_profile_connection>},
      {"launcher_agent_executable_latest",
       {{"agentId", K::String}, {"executablePath", K::String}},
       T,
       nullptr,
       task_with_args<launcher_agent_executable_latest>},
      {"launcher_set_compatibility_bridge",
       {{"mode", K::String}},
       T,
       announcing<launcher_set_compatibility_bridge>},
      {"launcher_set_agent_executable_path",
       {{"agentId", K::String},
        {"executablePath", K::OptionalString},
        {"executableSourceLabel", K::OptionalString}},
       T,
       nullptr,
       announcing_task<launcher_set_agent_executable_path>},
      {"launcher_set_local_agent_api_agent",
       {{"agentId", K::String}, {"enabled", K::Bool}},
       T,
       announcing<launcher_set_local_agent_api_agent>},
      {"launcher_agent_executable_resolution",
       {{"agentId", K::String}},
       T,
       nullptr,
       task_with_args<launcher_agent_executable_resolution>},
      {"launcher_set_local_agent_api_enabled",
       {{"enabled", K::Bool}},
       T,
       announcing<launcher_set_local_agent_api_enabled>},
  };
}

}  // namespace qb::desktop::profiles
