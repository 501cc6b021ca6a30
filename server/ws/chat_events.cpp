/*
 * Turns what happens on a chat route into the text a client receives. The path has two steps:
 * from_output maps a route output to the matching ChatEvent, and serialize builds a JSON object
 * from an event through to_value and writes it compactly. Both steps visit a variant with one
 * handler per alternative, so a new output kind needs a handler in from_output and a new event
 * kind one in to_value before the code compiles. The functions share no state and send nothing
 * themselves.
 */
#include "server/ws/chat_events.h"

#include <fmt/format.h>

#include <exception>
#include <utility>

#include "core/util/overloaded.h"

namespace qb::server::ws::chat {

namespace {

using json::Json;
using Out = channels::ChannelOutput;

// Keeps the order of the input; an empty vector gives [] rather than null, so clients can iterate
// the value without a check.
Json agents_value(const std::vector<workspace::threads::ThreadAgent>& agents) {
  Json list = Json::array();
  for (const auto& agent : agents) list.push_back(agent.to_value());
  return list;
}

// Sets "kind" before the caller adds its fields. Keys are written in the order they are assigned,
// so this call has to come first in each handler.
Json frame(const char* kind) {
  Json value = Json::object();
  value["kind"] = kind;
  return value;
}

// The order of the assignments in a handler is the order of the keys in the frame, so moving a
// line changes the text that is sent. The handlers have no catch-all, and std::visit needs the
// same return type from each, which is why they all return Json.
Json to_value(const ChatEvent& event) {
  return std::visit(util::Overloaded{
                        [](const ChatEvent::Config& e) {
                          Json v = frame("config");
                          v["channel_id"] = e.channel_id;
                          Json agents = Json::array();
                          for (const AgentInfo& a : e.agents) {
                            Json info = Json::object();
                            info["id"] = a.id;
                            info["name"] = a.name;
                            info["description"] = a.description;
                            info["requires_profile"] = a.requires_profile;
                            agents.push_back(std::move(info));
                          }
                          v["agents"] = std::move(agents);
                          // Written as given: it is not checked against the agents list, which may
                          // be empty while default_agent still names one.
                          v["default_agent"] = e.default_agent;
                          return v;
                        },
                        [](const ChatEvent::AgentReady& e) {
                          Json v = frame("agent_ready");
                          v["agent"] = e.agent;
                          v["version"] = e.version;
                          return v;
                        },
                        [](const ChatEvent::SessionReady& e) {
                          Json v = frame("session_ready");
                          v["session_id"] = e.session_id;
                          return v;
                        },
                        [](const ChatEvent::SessionInfo& e) {
                          Json v = frame("session_info");
                          // The info object is nested under its own key with the key names its
                          // to_json chooses, so those can differ in style from the snake_case keys
                          // set here.
                          v["info"] = e.info.to_json();
                          return v;
                        },
                        [](const ChatEvent::SessionMode& e) {
                          Json v = frame("session_mode");
                          v["session_mode"] = e.session_mode;
                          return v;
                        },
                        [](const ChatEvent::CommandMenu& e) {
                          Json v = frame("command_menu");
                          v["system_commands"] = e.system_commands;
                          v["agent_commands"] = e.agent_commands;
                          return v;
                        },
                        [](const ChatEvent::PermissionRequest& e) {
                          Json v = frame("permission_request");
                          v["request_id"] = e.request_id;
                          // Json members such as this one are copied in unchanged, and a null
                          // value is written as null instead of dropping the key.
                          v["request"] = e.request;
                          return v;
                        },
                        [](const ChatEvent::MultiAgentTurn& e) {
                          Json v = frame("multi_agent_turn");
                          v["turn"] = e.turn.to_value();
                          v["agents"] = agents_value(e.agents);
                          return v;
                        },
                        [](const ChatEvent::SubagentStatus& e) {
                          Json v = frame("subagent_status");
                          v["agent"] = e.agent.to_value();
                          return v;
                        },
                        [](const ChatEvent::SubagentAcpNotification& e) {
                          Json v = frame("subagent_acp_notification");
                          v["agent"] = e.agent.to_value();
                          // Carries the same kind of payload as acp_notification, with the
                          // subagent beside it so that a client can tell whose notification it is.
                          v["payload"] = e.payload;
                          return v;
                        },
                        [](const ChatEvent::TurnStatus& e) {
                          Json v = frame("turn_status");
                          v["active"] = e.active;
                          return v;
                        },
                        [](const ChatEvent::ReplayStart& e) {
                          Json v = frame("replay_start");
                          v["session_id"] = e.session_id;
                          return v;
                        },
                        [](const ChatEvent::ReplayDone& e) {
                          Json v = frame("replay_done");
                          v["session_id"] = e.session_id;
                          return v;
                        },
                        [](const ChatEvent::PreviewRefresh&) { return frame("preview_refresh"); },
                        [](const ChatEvent::SystemText& e) {
                          Json v = frame("system_text");
                          v["text"] = e.text;
                          return v;
                        },
                        [](const ChatEvent::AcpNotification& e) {
                          Json v = frame("acp_notification");
                          // Holds the bare notification; neither thread nor agent is added to it.
                          v["payload"] = e.payload;
                          return v;
                        },
                        [](const ChatEvent::Error& e) {
                          Json v = frame("error");
                          v["error"] = e.error;
                          return v;
                        },
                    },
                    event.kind);
}

}  // namespace

// Builds the whole frame before returning, so a failure never yields half a frame. An exception
// from building or writing the JSON becomes the error text, which lets callers handle it as a
// value.
std::expected<std::string, std::string> ChatEvent::serialize() const {
  try {
    std::string out;
    out.reserve(128);
    out += json::to_compact(to_value(*this));
    return out;
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

// Both arguments are put into the text as they are. With request_id "r" and why "e" the result
// reads: Permission response for request `r` was ignored: e.
ChatEvent ChatEvent::permission_ignored(std::string_view request_id, std::string_view why) {
  return ChatEvent{
      Error{fmt::format("Permission response for request `{}` was ignored: {}", request_id, why)}};
}

// Takes the output by value and visits it as an rvalue, since the handlers take && parameters and
// move strings and JSON out instead of copying them. The route or target of the output is not
// carried over, so the caller must pick the receiving connections before converting. Config,
// PreviewRefresh and Error are never produced here.
ChatEvent ChatEvent::from_output(channels::ChannelOutput output) {
  return std::visit(
      util::Overloaded{
          [](Out::ThreadReply&& o) {
            // Expects the reply payload to hold an AcpSessionNotificationPayload; std::get throws
            // for another alternative, and nothing in this function catches it. Only the
            // notification is kept, so this reply and a RawAcp output with the same JSON give
            // identical frames.
            return ChatEvent{AcpNotification{
                std::move(std::get<channels::AcpSessionNotificationPayload>(o.reply.payload.value)
                              .notification)}};
          },
          [](Out::RawAcp&& o) { return ChatEvent{AcpNotification{std::move(o.payload)}}; },
          [](Out::SystemText&& o) { return ChatEvent{SystemText{std::move(o.text)}}; },
          [](Out::AgentReady&& o) {
            return ChatEvent{AgentReady{std::move(o.agent), std::move(o.version)}};
          },
          [](Out::SessionReady&& o) { return ChatEvent{SessionReady{std::move(o.session_id)}}; },
          [](Out::SessionInfo&& o) { return ChatEvent{SessionInfo{std::move(o.info)}}; },
          [](Out::SessionMode&& o) { return ChatEvent{SessionMode{std::move(o.session_mode)}}; },
          [](Out::CommandMenu&& o) {
            return ChatEvent{
                CommandMenu{std::move(o.system_commands), std::move(o.agent_commands)}};
          },
          [](Out::TurnStatus&& o) { return ChatEvent{TurnStatus{o.active}}; },
          [](Out::PermissionRequest&& o) {
            return ChatEvent{PermissionRequest{std::move(o.request_id), std::move(o.request)}};
          },
          [](Out::ReplayStart&& o) { return ChatEvent{ReplayStart{std::move(o.session_id)}}; },
          [](Out::ReplayDone&& o) { return ChatEvent{ReplayDone{std::move(o.session_id)}}; },
          [](Out::MultiAgentTurn&& o) {
            return ChatEvent{MultiAgentTurn{std::move(o.turn), std::move(o.agents)}};
          },
          [](Out::SubagentStatus&& o) { return ChatEvent{SubagentStatus{std::move(o.agent)}}; },
          [](Out::SubagentAcpNotification&& o) {
            // The output calls this member notification, while the event and the frame call it
            // payload.
            return ChatEvent{
                SubagentAcpNotification{std::move(o.agent), std::move(o.notification)}};
          },
      },
      std::move(output.kind));
}

}  // namespace qb::server::ws::chat
