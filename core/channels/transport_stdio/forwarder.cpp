/*
 * Turns one channel output into one message for the plugin. forward_output picks the path: a
 * permission request runs permission_exchange, RawAcp is logged and dropped, and the rest go
 * through notification_for and send_ext_notification. In an exchange the request is read strictly,
 * put to the plugin, and the answer checked against the options offered; whatever happened on the
 * way, deliver_permission_response then hands an answer to the plugin host. The Describe
 * specialisations give the JSON layout for that reading. No state is kept between outputs; the
 * connection and the host come in as arguments.
 */
#include "core/channels/transport_stdio/forwarder.h"

#include <fmt/format.h>

#include <utility>

#include "core/channels/key_pair.h"
#include "core/json/record.h"
#include "core/log/log.h"
#include "core/util/overloaded.h"

namespace qb::channels::transport_stdio::forwarder {

namespace {

constexpr std::string_view kTarget = "common::channels::transport_stdio::forwarder";
// Written with its leading underscore because it goes straight to request(); the notification
// names lack it, since send_ext_notification adds it.
constexpr std::string_view kPermissionMethod = "_qb/request_permission";

// Adapts the ACP handle to the interface the forwarder is written against, so that another
// implementation can stand in for a real peer. It adds no state or checks of its own.
class AcpPluginConnection final : public PluginConnection {
 public:
  explicit AcpPluginConnection(acp::ClientHandle handle) : handle_(std::move(handle)) {}

  std::expected<void, acp::AcpError> notify(std::string method, Json params) override {
    return handle_.notify(std::move(method), std::move(params));
  }
  boost::asio::awaitable<std::expected<Json, acp::AcpError>> request(std::string method,
                                                                     Json params) override {
    // This is a plain function returning the handle's awaitable, not a coroutine, so
    // handle_.request is called as soon as request() is called and not at the co_await.
    return handle_.request(std::move(method), std::move(params));
  }
  bool is_closed() const override { return handle_.is_closed(); }

 private:
  acp::ClientHandle handle_;
};

// Payloads that name the chat beside the target.
Json chat_payload(const RouteKey& route, const std::optional<std::string>& reply_to) {
  // The chat id appears twice on purpose of the format: at the top level and again inside
  // "target". Thread replies do not use this helper and carry the target alone.
  Json params = Json::object();
  params["chatId"] = route.chat_id;
  params["target"] = route_target(route, reply_to);
  return params;
}

Notification notification(std::string method, Json params) {
  return Notification{std::move(method), std::move(params)};
}

// A permission option as the ACP schema defines it.
enum class PermissionOptionKind { AllowOnce, AllowAlways, RejectOnce, RejectAlways };

struct PermissionOption {
  std::string option_id;
  std::string name;
  PermissionOptionKind kind = PermissionOptionKind::AllowOnce;
  std::optional<Json> meta;
};

// The tool call stays raw JSON, so its content passes through unexamined, while the options are
// read member by member. Members that are not listed here do not survive the reading and writing
// back.
struct PermissionRequestRecord {
  std::string session_id;
  Json tool_call;
  std::vector<PermissionOption> options;
  std::optional<Json> meta;
};

}  // namespace
}  // namespace qb::channels::transport_stdio::forwarder

namespace fwd = qb::channels::transport_stdio::forwarder;

// The specialisations sit outside the forwarder namespace because they belong to qb::json, and
// ahead of the code that calls from_json and to_json, since a specialisation must be declared
// before its first use.
template <>
struct qb::json::Describe<fwd::PermissionOptionKind> {
  using E = fwd::PermissionOptionKind;
  [[maybe_unused]] static constexpr std::string_view name = "PermissionOptionKind";
  // Links each wire spelling to its enumerator. A kind added to the enum needs its entry here too,
  // or it has no text to be read from or written as.
  static constexpr std::array values{
      enum_value("allow_once", E::AllowOnce), enum_value("allow_always", E::AllowAlways),
      enum_value("reject_once", E::RejectOnce), enum_value("reject_always", E::RejectAlways)};
};

template <>
struct qb::json::Describe<fwd::PermissionOption> {
  using R = fwd::PermissionOption;
  static constexpr std::string_view name = "PermissionOption";
  static constexpr auto fields = std::tuple{
      field("optionId", &R::option_id),
      field("name", &R::name),
      field("kind", &R::kind),
      optional_field("_meta", &R::meta),
  };
};

// The name is the one the ACP schema uses, not that of the C++ struct. A plain field is required:
// a request without "sessionId" fails with "missing field `sessionId`". Only "_meta" may be
// absent.
template <>
struct qb::json::Describe<fwd::PermissionRequestRecord> {
  using R = fwd::PermissionRequestRecord;
  static constexpr std::string_view name = "RequestPermissionRequest";
  static constexpr auto fields = std::tuple{
      field("sessionId", &R::session_id),
      field("toolCall", &R::tool_call),
      field("options", &R::options),
      optional_field("_meta", &R::meta),
  };
};

namespace qb::channels::transport_stdio::forwarder {

std::shared_ptr<PluginConnection> acp_connection(acp::ClientHandle handle) {
  return std::make_shared<AcpPluginConnection>(std::move(handle));
}

Json route_target(const RouteKey& route, const std::optional<std::string>& reply_to) {
  Json target = Json::object();
  target["channelInstanceId"] = route.channel_instance_id;
  target["actorId"] = route.actor_id.value_or(route.channel_instance_id);
  target["chatId"] = route.chat_id;
  // Presence alone decides here, so an empty topic is still written as "topicId":"". The reply id
  // below is treated differently: an empty one is left out like a missing one.
  if (route.topic_id) target["topicId"] = *route.topic_id;
  if (reply_to && !reply_to->empty()) target["replyTo"] = *reply_to;
  return target;
}

// The typed lambdas win overload resolution over the generic one at the end, which takes every
// remaining kind and yields none. A kind added to ChannelOutput therefore compiles without a
// lambda here and is passed over in silence until it gets one.
std::optional<Notification> notification_for(const ChannelOutput& output) {
  return std::visit(util::Overloaded{
                        [](const ChannelOutput::ThreadReply& o) -> std::optional<Notification> {
                          Json params = Json::object();
                          // The target is built directly, without chat_payload, so this message
                          // has no "chatId" at the top level.
                          params["target"] = route_target(o.target.route, o.target.reply_to);
                          params["reply"] = o.reply.serialize();
                          return notification("qb/thread_reply", std::move(params));
                        },
                        [](const ChannelOutput::SystemText& o) -> std::optional<Notification> {
                          Json params = chat_payload(o.target.route, o.target.reply_to);
                          params["text"] = o.text;
                          return notification("qb/system_text", std::move(params));
                        },
                        [](const ChannelOutput::AgentReady& o) -> std::optional<Notification> {
                          Json params = chat_payload(o.target.route, o.target.reply_to);
                          params["agent"] = o.agent;
                          params["version"] = o.version;
                          return notification("qb/agent_ready", std::move(params));
                        },
                        [](const ChannelOutput::SessionReady& o) -> std::optional<Notification> {
                          Json params = chat_payload(o.target.route, o.target.reply_to);
                          params["sessionId"] = o.session_id;
                          return notification("qb/session_ready", std::move(params));
                        },
                        [](const ChannelOutput::SessionInfo& o) -> std::optional<Notification> {
                          Json params = chat_payload(o.target.route, o.target.reply_to);
                          params["info"] = o.info.to_json();
                          return notification("qb/session_info", std::move(params));
                        },
                        [](const ChannelOutput::SessionMode& o) -> std::optional<Notification> {
                          // This kind carries a bare route and no reply id, so the target is
                          // written without "replyTo"; the command menu below does the same.
                          Json params = chat_payload(o.route, std::nullopt);
                          params["sessionMode"] = o.session_mode;
                          return notification("qb/session_mode", std::move(params));
                        },
                        [](const ChannelOutput::CommandMenu& o) -> std::optional<Notification> {
                          Json params = chat_payload(o.route, std::nullopt);
                          params["systemCommands"] = o.system_commands;
                          params["agentCommands"] = o.agent_commands;
                          return notification("qb/command_menu", std::move(params));
                        },
                        [](const auto&) -> std::optional<Notification> { return std::nullopt; },
                    },
                    output.kind);
}

// The prefix is added in this one place: "qb/system_text" goes out as "_qb/system_text", while the
// log line names the bare method.
std::expected<void, std::string> send_ext_notification(PluginConnection& connection,
                                                       std::string_view label,
                                                       const std::string& method, Json params) {
  auto sent = connection.notify("_" + method, std::move(params));
  if (sent) return {};
  log::info(kTarget, "[{}] failed to send ext_notification {}: {}", label, method,
            sent.error().text);
  // The text is moved out only after the log call above has read it.
  return std::unexpected(std::move(sent.error().text));
}

Json cancelled_permission_answer() {
  // The outer "outcome" is the member of the response, the inner one the tag that tells the
  // variants apart.
  return Json{{"outcome", Json{{"outcome", "cancelled"}}}};
}

// Reads into the record and writes it back, so the plugin sees just the described members, and a
// malformed request is stopped before anything is sent.
std::expected<Json, std::string> read_permission_request(const Json& request) {
  auto read = json::from_json<PermissionRequestRecord>(request);
  if (!read) return std::unexpected(std::move(read.error().text));
  return json::to_json(*read);
}

std::expected<Json, std::string> read_permission_answer(const Json& answer, const Json& request) {
  const Json* outcome = json::find_member(answer, "outcome");
  // Tested ahead of the null check so that an answer such as the string "yes" is reported as a
  // wrong type and not as a missing field.
  if (!answer.is_object())
    return std::unexpected("invalid type: expected RequestPermissionResponse");
  if (outcome == nullptr) return std::unexpected("missing field `outcome`");
  const Json* tag = json::find_member(*outcome, "outcome");
  if (tag == nullptr || !tag->is_string())
    return std::unexpected("invalid type: expected a permission outcome");
  Json out = Json::object();
  const auto& kind = tag->get_ref<const std::string&>();
  if (kind == "cancelled") {
    out["outcome"] = Json{{"outcome", "cancelled"}};
  } else if (kind == "selected") {
    const Json* option = json::find_member(*outcome, "optionId");
    if (option == nullptr || !option->is_string())
      return std::unexpected("missing field `optionId`");
    // Stays false when the request has no "options" array, so a selection then counts as not
    // offered. Ids are compared as JSON values.
    bool offered = false;
    if (const Json* options = json::find_member(request, "options");
        options != nullptr && options->is_array()) {
      for (const Json& o : *options) {
        const Json* id = json::find_member(o, "optionId");
        offered = offered || (id != nullptr && *id == *option);
      }
    }
    // Only an option that was offered can be chosen.
    if (!offered) return cancelled_permission_answer();
    // The outcome is built anew from the tag and the id, so further members the plugin put beside
    // them are not passed on.
    out["outcome"] = Json{{"outcome", "selected"}, {"optionId", *option}};
  } else {
    return std::unexpected(
        fmt::format("unknown variant `{}`, expected `cancelled` or `selected`", kind));
  }
  // A null "_meta" counts as absent. A selection that was not offered has already returned above,
  // so its "_meta" is lost with it.
  if (const Json* meta = json::find_member(answer, "_meta"); meta != nullptr && !meta->is_null())
    out["_meta"] = *meta;
  return out;
}

// Posts the answer to the host and waits for its verdict. The host is taken by reference across a
// suspension, so the caller must keep it alive until this finishes; permission_exchange does so by
// awaiting it with its own copy.
boost::asio::awaitable<void> deliver_permission_response(const PluginHost& host,
                                                         std::string channel_instance_id,
                                                         std::string route_text,
                                                         std::string request_id, Json answer) {
  std::string error;
  auto [reply, waiting] = rt::oneshot<HostReply>();
  // The ids are copied into the command, not moved, because the log line at the end still needs
  // them.
  if (!host.commands().post(PluginHostCommand::ResolvePermission{
          request_id, channel_instance_id, std::move(answer), std::move(reply)})) {
    error = "plugin host is shut down";
  } else {
    auto answered = co_await waiting.recv();
    // No value means the reply end was dropped without an answer, which is reported like a refused
    // post. A value that holds an error is the host's own refusal.
    if (!answered) {
      error = "plugin host is shut down";
    } else if (!*answered) {
      error = std::move(answered->error());
    }
  }
  if (!error.empty()) {
    log::info(kTarget, "[{}] PermissionRequest response dropped route={} request_id={}: {}",
              channel_instance_id, route_text, request_id, error);
  }
}

namespace {

// Starts from the cancelled answer and replaces it only when a valid one has been read, so each
// path reaches the delivery at the end with something to resolve the request. An unreadable
// request or answer still counts as success; a failed request() alone gives an error result.
boost::asio::awaitable<std::expected<void, std::string>> permission_exchange(
    ChannelOutput::PermissionRequest output, std::shared_ptr<PluginConnection> connection,
    std::string label, PluginHost host) {
  const std::string channel = output.target.route.channel_instance_id;
  const std::string route_text = key_pair::to_string(output.target.route);
  std::expected<void, std::string> result;
  Json answer = cancelled_permission_answer();

  auto request = read_permission_request(output.request);
  if (!request) {
    log::info(kTarget, "[{}] failed to parse PermissionRequest payload route={} request_id={}: {}",
              label, route_text, output.request_id, request.error());
  } else {
    Json params = Json::object();
    params["target"] = route_target(output.target.route, output.target.reply_to);
    params["requestId"] = output.request_id;
    // Copied, not moved: the options in it are needed again to check the plugin's answer.
    params["request"] = *request;
    auto asking = connection->request(std::string(kPermissionMethod), std::move(params));
    auto response = co_await std::move(asking);
    if (!response) {
      log::info(kTarget, "[{}] plugin requestPermission failed route={} request_id={}: {}", label,
                route_text, output.request_id, response.error().message());
      // Uses message(), not the bare text that notifications report, so the error code is part of
      // the result.
      result = std::unexpected(response.error().message());
    } else if (auto read = read_permission_answer(*response, *request); !read) {
      log::info(kTarget,
                "[{}] plugin requestPermission returned invalid response route={} "
                "request_id={}: {}",
                label, route_text, output.request_id, read.error());
    } else {
      answer = std::move(*read);
    }
  }
  // The request id may be moved only here, after the last log line that reads it. The instance id
  // goes along as the log label of the delivery, in place of `label`.
  co_await deliver_permission_response(host, channel, route_text, std::move(output.request_id),
                                       std::move(answer));
  co_return result;
}

}  // namespace

// The arguments are taken by value so that the coroutine owns them while it is suspended, however
// long the plugin takes to answer.
boost::asio::awaitable<std::expected<void, std::string>> forward_output(
    ChannelOutput output, std::shared_ptr<PluginConnection> connection, std::string label,
    PluginHost host) {
  if (auto* request = std::get_if<ChannelOutput::PermissionRequest>(&output.kind)) {
    co_return co_await permission_exchange(std::move(*request), std::move(connection),
                                           std::move(label), std::move(host));
  }
  // Caught before notification_for, which would drop this kind without a word. It counts as
  // handled, so the caller sees success.
  if (std::holds_alternative<ChannelOutput::RawAcp>(output.kind)) {
    log::info(kTarget,
              "[{}] dropping RawAcp for stdio route={} because agent responses now use "
              "ThreadReply",
              label, key_pair::to_string(output.route()));
    co_return std::expected<void, std::string>{};
  }
  auto message = notification_for(output);
  // A kind that is not meant for plugins is no failure, so the caller gets success and has nothing
  // to log.
  if (!message) co_return std::expected<void, std::string>{};
  co_return send_ext_notification(*connection, label, message->method, std::move(message->params));
}

}  // namespace qb::channels::transport_stdio::forwarder
