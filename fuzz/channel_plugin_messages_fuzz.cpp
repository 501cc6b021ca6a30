// What a channel plugin sends over its connection: the params of a prompt, cancellation or
// callback with its "qb.channel" context, and its answer to a permission request. The input is
// one JSON text, read as each of these.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/channels/transport_stdio/forwarder.h"
#include "core/channels/transport_stdio/inbound.h"
#include "core/json/parse.h"
#include "core/text/trim.h"
#include "fuzz/fuzz_support.h"

namespace {

using namespace qb;
using namespace qb::channels::transport_stdio;
using json::Json;

// The permission request that fuzzed answers are read against. Its single option makes "allow" the
// only id an answer may select. It is static, so the returned reference stays valid and the value
// is built once for all inputs.
const Json& offered_request() {
  static const Json request = {
      {"sessionId", "s1"},
      {"toolCall", {{"toolCallId", "c1"}}},
      {"options", {{{"optionId", "allow"}, {"name", "Allow"}, {"kind", "allow_once"}}}}};
  return request;
}

// Holds for both resolvers: a refusal needs only a non-empty text, while a route must carry the
// chat exactly as it was passed in, so " s1" may not come back as "s1".
void check_route(const std::expected<InboundRoute, std::string>& resolved, std::string_view chat) {
  if (!resolved) {
    fuzz::check(!resolved.error().empty(), "a refusal has a text");
    return;
  }
  const auto& route = resolved->route;
  fuzz::check(route.channel_kind == "demo" && route.channel_instance_id == "demo-1",
              "a route is the supervised instance's");
  fuzz::check(route.chat_id == chat && !text::is_blank(route.chat_id),
              "a route's chat is the session's, not blank");
  fuzz::check(!route.actor_id || *route.actor_id != "demo-1", "the instance is never an actor");
  fuzz::check(!route.topic_id || !text::is_blank(*route.topic_id), "a topic is never blank");
  fuzz::check(!resolved->platform_message_id || !text::is_blank(*resolved->platform_message_id),
              "a message id is never blank");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::quiet_logging();
  auto parsed = json::parse(fuzz::as_text(data, size));
  if (!parsed) return 0;
  const Json& params = *parsed;

  // A missing or non-string id leaves this empty. Since check_route accepts no blank chat, the
  // resolver then has to refuse.
  std::string session;
  if (const Json* id = json::find_member(params, "sessionId"); id != nullptr && id->is_string())
    session = id->get<std::string>();
  // find_member gives null when there is no "_meta", and that null is passed on for the resolver
  // to deal with.
  check_route(resolve_route("demo", "demo-1", session, json::find_member(params, "_meta")),
              session);
  std::string chat;
  if (const Json* id = json::find_member(params, "chatId"); id != nullptr && id->is_string())
    chat = id->get<std::string>();
  check_route(resolve_callback_route("demo", "demo-1", chat, params), chat);
  (void)sender_allowed(params, std::nullopt);

  if (auto answer = forwarder::read_permission_answer(params, offered_request())) {
    const Json& outcome = (*answer)["outcome"];
    // Whole objects are compared, so an extra member in the outcome fails as surely as an id that
    // was not offered.
    fuzz::check(outcome == Json{{"outcome", "cancelled"}} ||
                    outcome == Json{{"outcome", "selected"}, {"optionId", "allow"}},
                "an answer is cancelled or an offered option");
  }
  if (auto request = forwarder::read_permission_request(params)) {
    // The second read is compared as an optional, so refusing its own output fails the check just
    // as a changed value does.
    fuzz::check(forwarder::read_permission_request(*request) == request,
                "a request written again reads the same");
  }
  return 0;
}
