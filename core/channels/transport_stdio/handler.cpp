/*
 * Turns the JSON params of a plugin's requests and notifications into routes and work for the
 * ingress. Prompts, cancels and callbacks take one path: a route is resolved from the metadata,
 * checked() logs a refusal or adjusts the topic, admit_sender() tests the sender, and then the
 * work is handed on. Prompts and cancels leave through ingress_, callbacks through
 * ingress_events_. The methods are const and keep nothing between calls, so the closures made by
 * handlers() share one handler. Once its params are accepted, a prompt ends with output_barrier(),
 * whatever became of it.
 */
#include "core/channels/transport_stdio/handler.h"

#include <fmt/format.h>

#include <utility>

#include "core/channels/key_pair.h"
#include "core/channels/prompt/handler_commands.h"
#include "core/channels/transport_stdio/inbound.h"
#include "core/log/log.h"
#include "core/util/version.h"

namespace qb::channels::transport_stdio::handler {

namespace {

constexpr std::string_view kTarget = "common::channels::transport_stdio::handler";
// For the warning about a prompt answer that came after the connection closed, which is logged
// under the bridge's name.
constexpr std::string_view kBridgeTarget = "common::channels::transport_stdio::bridge";

// The answer carries no cause; for a bad route the cause is in the warning that checked() writes.
acp::AcpError invalid_params() {
  return acp::AcpError{acp::kInvalidParams, "Invalid params", std::nullopt};
}

Json end_turn() {
  return Json{{"stopReason", "end_turn"}};
}

// The ACP session id as text: a string as it is, anything else in its JSON form.
std::string session_id_text(const Json& params) {
  const Json* id = json::find_member(params, "sessionId");
  if (id == nullptr) return {};
  // The number 42 gives the same text as the string "42", so both name the same chat.
  return id->is_string() ? id->get<std::string>() : json::to_compact(*id);
}

// Points into `params`, so it must not outlive them; null when there is no such member.
const Json* meta_of(const Json& params) {
  return json::find_member(params, "_meta");
}

std::optional<std::string> string_member(const Json& object, std::string_view key) {
  const Json* value = json::find_member(object, key);
  // Unlike session_id_text(), a value of another type counts as missing: an id of 7 gives nullopt,
  // not "7".
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

}  // namespace

// Each lambda holds its own copy of the handle, so the port does not depend on the lifetime of the
// argument.
IngressPort IngressPort::of(prompt::ingress::PromptIngressHandle ingress) {
  return IngressPort{
      .dispatch =
          [ingress](RouteKey route, prompt::ingress::LaneInput input) {
            return prompt::ingress::dispatch(ingress, std::move(route), std::move(input));
          },
      .submit_event =
          [ingress](IngressEvent event) {
            prompt::ingress::submit_event(ingress, std::move(event));
          },
  };
}

// The spec's values are copied, so the spec may go away afterwards. `bridge_queue` belongs to one
// generation of the plugin; output_barrier() sends it along so that the host can tell when a newer
// generation has taken the instance id.
StdioChannelHandler::StdioChannelHandler(const ChannelLaunchSpec& spec,
                                         IngressEventSender ingress_events, IngressPort ingress,
                                         PluginHost host, StdioRuntime bridge_queue)
    : channel_kind_(spec.kind),
      channel_instance_id_(spec.instance_id),
      actor_id_(spec.actor_id),
      config_(spec.config),
      topic_routes_(spec.topic_routes),
      ingress_events_(std::move(ingress_events)),
      ingress_(std::move(ingress)),
      host_(std::move(host)),
      bridge_queue_(std::move(bridge_queue)) {}

Json StdioChannelHandler::initialize(const Json&) const {
  log::write(log::Level::Info, kTarget, "",
             {{"kind", "channel_plugin"}, {"label", channel_kind_}, {"event", "acp_initialize"}});
  Json meta = Json::object();
  meta["channelKind"] = channel_kind_;
  meta["channelInstanceId"] = channel_instance_id_;
  meta["actorId"] = actor_id_;
  meta["config"] = config_;
  meta["hostVersion"] = util::program_version();
  // Derived from the instance id, which may hold characters that do not fit a directory name: "we
  // chat/1" ends in instance-we+chat%2F1.
  meta["cacheDir"] = channel_instance_dirs(channel_instance_id_).cache_dir.string();

  Json response = Json::object();
  // Fixed, as the request is not read: a plugin that asks for version 7 is told 1 as well.
  response["protocolVersion"] = 1;
  response["agentCapabilities"] = Json{
      {"loadSession", false},
      {"promptCapabilities", Json{{"image", false}, {"audio", false}, {"embeddedContext", false}}},
      {"mcpCapabilities", Json{{"http", false}, {"sse", false}}},
  };
  // Empty, so no authentication step is asked of the plugin.
  response["authMethods"] = Json::array();
  response["agentInfo"] =
      Json{{"name", "quillbay-host"}, {"title", "Quillbay"}, {"version", util::program_version()}};
  response["_meta"] = std::move(meta);
  return response;
}

bool StdioChannelHandler::admit_sender(const RouteKey& route,
                                       const std::optional<std::string>& reply_to,
                                       const std::optional<std::string>& sender_id,
                                       bool tell) const {
  // Decided on the configuration copied at construction; a changed allow list takes effect with a
  // new handler.
  if (sender_allowed(config_, sender_id)) return true;
  log::write(log::Level::Warn, kTarget, "refused channel sender",
             {{"channel_kind", channel_kind_},
              {"chat_id", route.chat_id},
              {"sender_id", sender_id.value_or("")}});
  // Goes through the host's output queue, so for a prompt it stands ahead of the barrier and
  // reaches the plugin before the answer.
  if (tell) send_system_text(host_, RouteTarget{route, reply_to}, refused_sender_text(sender_id));
  return false;
}

// Posts a marker behind the outputs already queued and waits until it is answered. nullopt means
// success; a text says why the order of outputs and answer cannot be vouched for.
boost::asio::awaitable<std::optional<std::string>> StdioChannelHandler::output_barrier() const {
  auto [reply, waiting] = rt::oneshot<HostReply>();
  // Nobody would answer a command that was not taken, so this returns without waiting.
  if (!host_.commands().post(
          PluginHostCommand::OutputBarrier{channel_instance_id_, bridge_queue_, std::move(reply)}))
    co_return std::string("plugin host is shut down");
  auto answered = co_await waiting.recv();
  // Two different failures: here the reply end was dropped unsent, below the host answered with an
  // error, for instance because the plugin was restarted.
  if (!answered) co_return std::string("ACP plugin output barrier was dropped");
  if (!*answered) co_return std::move(answered->error());
  co_return std::nullopt;
}

// Both resolve functions feed into this, so a cancel gets its topic treated just like the prompt
// it is meant for. A route that went around it could differ in the topic and miss the running
// turn.
std::optional<InboundRoute> StdioChannelHandler::checked(
    std::expected<InboundRoute, std::string> resolved, std::string_view what,
    const std::string& chat_id) const {
  if (!resolved) {
    log::write(
        log::Level::Warn, kTarget, fmt::format("rejected channel {} metadata", what),
        {{"channel_kind", channel_kind_}, {"chat_id", chat_id}, {"error", resolved.error()}});
    return std::nullopt;
  }
  // Without topics, messages from t1 and t2 of chat 42 get the same route.
  if (!topic_routes_) resolved->route.topic_id.reset();
  return std::move(*resolved);
}

// `params` is taken by value so that the coroutine frame owns it; `content` below points into it.
boost::asio::awaitable<Reply> StdioChannelHandler::prompt(Json params) const {
  // Owed until the answer goes back to the connection: the stop of the channels waits for it.
  const auto owed = host_.owe_answer();
  const std::string session_id = session_id_text(params);
  auto checked_route =
      checked(resolve_route(channel_kind_, channel_instance_id_, session_id, meta_of(params)),
              "prompt", session_id);
  if (!checked_route) co_return std::unexpected(invalid_params());
  InboundRoute inbound = std::move(*checked_route);
  Json* content = json::find_member(params, "prompt");
  // Tested before the sender, so an empty prompt gets this error even from a sender who would be
  // refused. Nothing has been queued for the plugin yet, so no barrier is needed.
  if (content == nullptr || !content->is_array() || content->empty())
    co_return std::unexpected(invalid_params());
  log::info(kTarget, "[{}] ACP prompt chat_id={} blocks={}", channel_kind_, session_id,
            content->size());

  // Stands for a refused sender and for a cancel command: the plugin sees a finished turn, not an
  // error.
  Reply result = end_turn();
  if (admit_sender(inbound.route, inbound.platform_message_id, inbound.sender_id)) {
    bool cancel = false;
    // One matching text block is enough, wherever it stands: "see", "/stop", image is a cancel,
    // and the other blocks are dropped.
    for (const Json& block : *content) {
      const Json* type = json::find_member(block, "type");
      const Json* text = json::find_member(block, "text");
      // A `type` that is not a string just compares unequal; get_ref() needs a string, so
      // is_string() has to come first.
      if (type != nullptr && *type == "text" && text != nullptr && text->is_string() &&
          prompt::handler::is_cancel_command(text->get_ref<const std::string&>())) {
        cancel = true;
        break;
      }
    }
    if (cancel) {
      // Nothing is awaited here, so the answer is end_turn whether or not a turn was running.
      ingress_.submit_event(IngressEvent{IngressEvent::Cancel{inbound.route}});
    } else {
      auto [reply, waiting] = rt::oneshot<prompt::ingress::PromptResult>();
      // Moves the array out of `params`; `content` must not be read after this.
      prompt::ingress::PromptJob job{std::move(*content), inbound.platform_message_id,
                                     std::move(reply)};
      if (!ingress_.dispatch(inbound.route, prompt::ingress::LaneInput{std::move(job)})) {
        // Here the ingress did not take the job. If it took the job but dropped the reply end, the
        // text is the same but the error is an internal one, so the code tells the two apart.
        result = std::unexpected(
            acp::AcpError{-32000, std::string(prompt::ingress::kStoppedText), std::nullopt});
      } else {
        auto answered = co_await waiting.recv();
        result = answered ? std::move(*answered)
                          : std::unexpected(acp::AcpError::internal(
                                std::string(prompt::ingress::kStoppedText)));
      }
    }
  }

  // Needed on the refused and cancelled paths too, since a refusal text is queued output as well.
  // A failed barrier replaces even a good result, because the answer could then overtake the
  // turn's output.
  if (auto failed = co_await output_barrier()) {
    log::write(log::Level::Warn, kTarget, "failed to establish ACP prompt response output barrier",
               {{"channel_kind", channel_kind_},
                {"channel_instance_id", channel_instance_id_},
                {"error", *failed}});
    result = std::unexpected(acp::AcpError::internal(std::move(*failed)));
  }
  co_return result;
}

std::expected<void, acp::AcpError> StdioChannelHandler::cancel(const Json& params) const {
  const std::string session_id = session_id_text(params);
  auto resolved =
      checked(resolve_route(channel_kind_, channel_instance_id_, session_id, meta_of(params)),
              "cancel", session_id);
  if (!resolved) return std::unexpected(invalid_params());
  // A refused sender cancels nothing; the text went with their prompt.
  if (!admit_sender(resolved->route, std::nullopt, resolved->sender_id, false))
    return std::unexpected(invalid_params());
  log::write(log::Level::Info, kTarget, "",
             {{"kind", "channel_plugin"},
              {"label", channel_kind_},
              {"event", "acp_cancel"},
              {"chat_id", session_id}});
  // Success means that the cancel was handed over, not that a turn has stopped.
  ingress_.submit_event(IngressEvent{IngressEvent::Cancel{std::move(resolved->route)}});
  return {};
}

std::expected<void, acp::AcpError> StdioChannelHandler::ext_notification(std::string_view method,
                                                                         const Json& params) const {
  // Takes off one underscore, so the names below are compared without it.
  const std::string_view name = method.starts_with('_') ? method.substr(1) : method;
  if (name == "qb/heartbeat") {
    // The params are ignored and the handler's own id is used, so a connection reports liveness
    // just for its own instance.
    host_.heartbeat(channel_instance_id_);
    return {};
  }
  if (name != "qb/callback") {
    // An unknown name is logged and counts as handled, so the plugin gets no error for it.
    log::info(kTarget, "[{}] unhandled ext_notification: {}", channel_kind_, name);
    return {};
  }
  // Params such as [1] become an empty object and are then refused for their missing chat id.
  const Json object = params.is_object() ? params : Json::object();
  const std::string chat_id = string_member(object, "chatId").value_or("");
  auto resolved =
      checked(resolve_callback_route(channel_kind_, channel_instance_id_, chat_id, object),
              "callback", chat_id);
  if (!resolved) return std::unexpected(invalid_params());
  std::optional<std::string> sender;
  if (const Json* who = json::find_member(object, "sender")) sender = string_member(*who, "id");
  // The sender in the context wins; the click's own sender.id counts when the context has none. A
  // refused click is told so by a text and returns success, while a refused cancel returns an
  // error.
  if (!admit_sender(resolved->route, std::nullopt,
                    resolved->sender_id ? resolved->sender_id : sender))
    return {};

  auto input = std::make_unique<ChannelInput>();
  input->route = std::move(resolved->route);
  // The input's text stays empty; the click's `data` travels beside it as the fallback text.
  input->target = string_member(object, "messageId").value_or("");
  // The ingress loop's queue; a reader that is gone drops the callback.
  (void)ingress_events_.send(
      IngressEvent{IngressEvent::Message{std::move(input), string_member(object, "data")}});
  return {};
}

acp::AcpError StdioChannelHandler::ext_method(std::string_view method) const {
  log::write(log::Level::Info, kTarget, "",
             {{"kind", "channel_plugin"},
              {"label", channel_kind_},
              {"event", "unhandled_ext_method"},
              {"method", std::string(method)}});
  return acp::AcpError{acp::kMethodNotFound, "Method not found", std::nullopt};
}

// The lambdas are coroutines, and their captures live in the closure, not in the coroutine frame.
// The returned Handlers must therefore stay alive until the coroutines started from them have
// ended.
acp::Handlers StdioChannelHandler::handlers(std::shared_ptr<const StdioChannelHandler> handler,
                                            std::function<bool()> closed) {
  using Done = std::expected<void, acp::AcpError>;
  acp::Handlers out;
  out.requests["initialize"] = [handler](Json params) -> boost::asio::awaitable<Reply> {
    co_return handler->initialize(params);
  };
  out.requests["session/prompt"] = [handler, closed](Json params) -> boost::asio::awaitable<Reply> {
    auto answering = handler->prompt(std::move(params));
    auto answer = co_await std::move(answering);
    // Asked after the wait, as the connection may end during a long turn. The answer is returned
    // either way; this just leaves a trace in the log.
    if (closed()) {
      log::write(log::Level::Warn, kBridgeTarget, "",
                 {{"kind", "channel_plugin"},
                  {"label", handler->channel_kind()},
                  {"event", "prompt_response_failed"},
                  {"error", "connection closed"}});
    }
    co_return answer;
  };
  out.notifications["session/cancel"] = [handler](Json params) -> boost::asio::awaitable<Done> {
    co_return handler->cancel(params);
  };
  out.other_notifications = [handler](std::string method,
                                      Json params) -> boost::asio::awaitable<Done> {
    // Only extension notifications are the plugin's own; others are ignored.
    if (!method.starts_with('_')) co_return Done{};
    co_return handler->ext_notification(method, params);
  };
  out.other_requests = [handler](std::string method, Json) -> boost::asio::awaitable<Reply> {
    if (!method.starts_with('_'))
      co_return std::unexpected(acp::AcpError::method_not_found(method));
    // Passed on without the underscore, whereas ext_notification() gets the name as received and
    // strips it itself.
    co_return std::unexpected(handler->ext_method(method.substr(1)));
  };
  return out;
}

}  // namespace qb::channels::transport_stdio::handler
