/*
 * Turns the runtime views of workspace threads into a JSON array, one object per view in the given
 * order. Missing values are written as null or replaced by a fallback, so each object has the same
 * keys, and no views give an empty array.
 */
#include "server/api/runtime_payload.h"

#include <optional>
#include <string>

#include "core/json/record.h"
#include "core/profiles/profile_lookups.h"
#include "core/text/unicode.h"

namespace qb::server::api::runtime {

namespace {

// The null is explicit so that the key stays in the record when the text is absent.
json::Json optional_text(const std::optional<std::string>& value) {
  return value ? json::Json(*value) : json::Json(nullptr);
}

// A text member of the host's agent information ("agentInfo" of its initialize answer).
json::Json agent_info(const std::optional<json::Json>& live_host, const char* key) {
  if (!live_host || !live_host->is_object()) return nullptr;
  const auto info = live_host->find("agentInfo");
  if (info == live_host->end() || !info->is_object()) return nullptr;
  const auto value = info->find(key);
  // Anything but a string counts as absent: a version sent as the number 3 gives null, not "3".
  if (value == info->end() || !value->is_string()) return nullptr;
  return *value;
}

}  // namespace

json::Json agents_runtime_payload(const std::vector<workspace::manager::ThreadRuntimeView>& views) {
  json::Json out = json::Json::array();
  for (const auto& view : views) {
    const auto& status = view.status;
    const std::string thread_id = status.thread_id.as_str();
    json::Json routes = json::Json::array();
    for (const auto& route : view.routes)
      routes.push_back({{"channel_kind", route.channel_kind}, {"chat_id", route.chat_id}});
    json::Json turns = json::Json::array();
    for (const auto& turn : status.turns) turns.push_back(json::to_json(turn));
    json::Json agents = json::Json::array();
    for (const auto& agent : status.agents) agents.push_back(json::to_json(agent));
    json::Json record = json::Json::object();
    record["thread_id"] = thread_id;
    // A thread without a primary route is shown as its own chat: thread t1 gets channel_kind
    // "workspace" and chat_id "t1". With a route, both values come from it.
    record["channel_kind"] = view.primary_route ? view.primary_route->channel_kind : "workspace";
    record["chat_id"] = view.primary_route ? view.primary_route->chat_id : thread_id;
    record["attached_routes"] = std::move(routes);
    record["cli_kind"] = status.agent_id;
    record["profile"] = optional_text(status.profile_id);
    // The label is looked up only when there is a profile id. If the lookup finds none, profile
    // stays set and profile_label is null.
    record["profile_label"] = optional_text(
        status.profile_id ? profiles::profile_label(*status.profile_id) : std::nullopt);
    record["session_id"] = optional_text(status.session_id);
    record["workspace"] = text::path_display(status.cwd);
    record["busy"] = status.busy;
    record["failed"] = optional_text(status.last_error);
    record["started_at"] = std::uint64_t{0};
    record["agent_name"] = agent_info(status.live_host, "name");
    record["agent_title"] = agent_info(status.live_host, "title");
    record["agent_version"] = agent_info(status.live_host, "version");
    record["multi_agent_turns"] = std::move(turns);
    record["subagents"] = std::move(agents);
    out.push_back(std::move(record));
  }
  return out;
}

}  // namespace qb::server::api::runtime
