/*
 * Turns session, channel and thread runtime records into the JSON arrays of the status sockets.
 * Each list function walks its records in the given order and appends one object per record, so an
 * empty input gives an empty array. The order of the assignments is the order of the keys in the
 * text, and clients and tests see a change of it.
 */
#include "server/ws/domains_payloads.h"

#include "core/json/record.h"
#include "core/profiles/profile_lookups.h"
#include "core/text/unicode.h"

namespace qb::server::ws::domains {

namespace {

json::Json text_or_null(const std::optional<std::string>& text) {
  return text ? json::Json(*text) : json::Json(nullptr);
}

// The name, title and version of the agentInfo of a live host's initialize response.
struct AgentSelf {
  json::Json name = nullptr;
  json::Json title = nullptr;
  json::Json version = nullptr;
};

// Walks from the host's response to agentInfo and stops at the first part that is absent or not an
// object, which leaves all three fields null.
AgentSelf agent_self(const std::optional<json::Json>& live_host) {
  AgentSelf out;
  if (!live_host || !live_host->is_object()) return out;
  const auto info = live_host->find("agentInfo");
  if (info == live_host->end() || !info->is_object()) return out;
  // A value that is not a string becomes null as well: a version given as the number 2 is not
  // passed on.
  auto text = [&](const char* key) -> json::Json {
    const auto it = info->find(key);
    return it != info->end() && it->is_string() ? *it : json::Json(nullptr);
  };
  out.name = text("name");
  out.title = text("title");
  out.version = text("version");
  return out;
}

}  // namespace

json::Json session_list_item(const pty::SessionListEntry& entry) {
  json::Json out = json::Json::object();
  out["session_id"] = entry.id.to_string();
  out["tool"] = std::string(pty::tool_serialized(entry.info.tool));
  out["status"] = pty::to_json(entry.status);
  out["created_at"] = entry.info.created_at;
  out["project_path"] = text_or_null(entry.info.project_path);
  out["profile_id"] = text_or_null(entry.info.profile_id);
  out["profile_label"] = text_or_null(entry.info.profile_label);
  out["launch_target"] = text_or_null(entry.info.launch_target);
  out["tmux_session"] = text_or_null(entry.info.tmux_session);
  return out;
}

json::Json sessions_payload(const std::vector<pty::SessionListEntry>& entries) {
  json::Json out = json::Json::array();
  for (const auto& entry : entries) out.push_back(session_list_item(entry));
  return out;
}

json::Json channels_payload(const std::vector<channels::monitor::ChannelRuntime>& runtimes) {
  json::Json out = json::Json::array();
  for (const auto& runtime : runtimes) out.push_back(channels::monitor::to_wire(runtime));
  return out;
}

json::Json agent_runtime_entry(const workspace::manager::ThreadRuntimeView& view) {
  const auto& status = view.status;
  json::Json out = json::Json::object();
  const std::string thread_id = status.thread_id.as_str();
  out["thread_id"] = thread_id;
  // A thread without a primary route stands for itself: thread t-1 gets the kind "workspace" and
  // the chat id "t-1".
  out["channel_kind"] = view.primary_route ? view.primary_route->channel_kind : "workspace";
  out["chat_id"] = view.primary_route ? view.primary_route->chat_id : thread_id;
  json::Json routes = json::Json::array();
  // Filled from the view's routes alone. The primary route is not added here, so a thread can name
  // its own route above and still have an empty array.
  for (const auto& route : view.routes) {
    json::Json item = json::Json::object();
    item["channel_kind"] = route.channel_kind;
    item["chat_id"] = route.chat_id;
    routes.push_back(std::move(item));
  }
  out["attached_routes"] = std::move(routes);
  out["cli_kind"] = status.agent_id;
  out["profile"] = text_or_null(status.profile_id);
  // This lookup is the blocking part of the entry, and it runs once per view;
  // agents_runtime_payload therefore belongs on a blocking thread, as the socket's snapshot does
  // it.
  out["profile_label"] = text_or_null(profiles::profile_label(status.profile_id));
  out["session_id"] = text_or_null(status.session_id);
  out["workspace"] = text::path_display(status.cwd);
  out["busy"] = status.busy;
  out["failed"] = text_or_null(status.last_error);
  // A constant: the key stays for the fixed shape, but 0 says nothing about when the thread
  // started.
  out["started_at"] = 0;
  auto self = agent_self(status.live_host);
  // The names are those the running agent reports about itself, while cli_kind above is the
  // configured agent id; without a live host only these three turn null.
  out["agent_name"] = std::move(self.name);
  out["agent_title"] = std::move(self.title);
  out["agent_version"] = std::move(self.version);
  json::Json turns = json::Json::array();
  for (const auto& turn : status.turns) turns.push_back(json::to_json(turn));
  out["multi_agent_turns"] = std::move(turns);
  json::Json agents = json::Json::array();
  for (const auto& agent : status.agents) agents.push_back(json::to_json(agent));
  out["subagents"] = std::move(agents);
  return out;
}

json::Json agents_runtime_payload(const std::vector<workspace::manager::ThreadRuntimeView>& views) {
  json::Json out = json::Json::array();
  for (const auto& view : views) out.push_back(agent_runtime_entry(view));
  return out;
}

}  // namespace qb::server::ws::domains
