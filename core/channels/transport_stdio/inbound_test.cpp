/*
 * Exercises the context checks, the route they produce, the callback fallback and the sender list,
 * mostly through tables of cases. The helper context() builds one valid direct message and applies
 * overrides to it, so a case states only what differs; resolve() wraps that context as prompt
 * metadata for the fixed instance "demo-1", and route() builds the expected key. Rejections are
 * compared by their full text where this module words them, so rewording a message there means
 * changing it here too.
 */
#include "core/channels/transport_stdio/inbound.h"

#include <gtest/gtest.h>

namespace qb::channels::transport_stdio {
namespace {

// A direct message from user-1 in chat-9 of the instance "demo-1" to its actor "bot".
Json context(std::initializer_list<std::pair<const char*, Json>> changes = {}) {
  // The optional topicId and platformMessageId are left out, so the unchanged context also covers
  // their absence.
  Json ctx = {{"channelInstanceId", "demo-1"}, {"actorId", "bot"}, {"chatId", "chat-9"},
              {"senderId", "user-1"},          {"scope", "dm"},    {"addressedBy", "dm"}};
  for (const auto& [key, value] : changes) {
    // A discarded value means "erase this key". Null cannot serve as that marker, because cases
    // also need to write a real JSON null, as with topicId and senderId.
    if (value.is_discarded()) {
      ctx.erase(key);
    } else {
      ctx[key] = value;
    }
  }
  return ctx;
}

const Json kRemove = Json(Json::value_t::discarded);

std::expected<InboundRoute, std::string> resolve(const Json& ctx,
                                                 std::string_view session = "chat-9") {
  const Json meta = {{"qb.channel", ctx}};
  return resolve_route("demo", "demo-1", session, &meta);
}

// Kind, instance and chat are fixed to the values resolve() passes in, so a case varies only the
// actor and the topic.
RouteKey route(std::optional<std::string> actor, std::optional<std::string> topic) {
  return RouteKey{"demo", "demo-1", "chat-9", std::move(actor), std::move(topic)};
}

TEST(ChannelInboundContext, RejectsEachBrokenRuleWithItsText) {
  struct Case {
    const char* name;
    Json ctx;
    std::string session;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"blank instance", context({{"channelInstanceId", "  \t"}}), "chat-9",
       "channelInstanceId must not be empty"},
      {"instance with a leading space", context({{"channelInstanceId", " demo-1"}}), "chat-9",
       "channelInstanceId must match the supervised plugin instance"},
      {"other instance", context({{"channelInstanceId", "demo-2"}}), "chat-9",
       "channelInstanceId must match the supervised plugin instance"},
      {"blank actor", context({{"actorId", "\u3000"}}), "chat-9", "actorId must not be empty"},
      {"blank chat", context({{"chatId", " "}}), " ", "chatId must not be empty"},
      {"chat with a trailing space", context({{"chatId", "chat-9 "}}), "chat-9",
       "qb.channel chatId must match the ACP sessionId"},
      {"session of another chat", context(), "chat-8",
       "qb.channel chatId must match the ACP sessionId"},
      {"group by command", context({{"scope", "group"}, {"addressedBy", "command"}}), "chat-9",
       "group prompts must explicitly address the actor"},
      {"group unaddressed", context({{"scope", "group"}, {"addressedBy", "unaddressed"}}), "chat-9",
       "group prompts must explicitly address the actor"},
      {"group as dm", context({{"scope", "group"}, {"addressedBy", "dm"}}), "chat-9",
       "group prompts must explicitly address the actor"},
  };
  for (const auto& c : cases) {
    // Comparing with std::unexpected requires both a failure and the exact text, so an accepted
    // context fails the case as well.
    EXPECT_EQ(resolve(c.ctx, c.session), std::unexpected(c.error)) << c.name;
  }
}

// These contexts fail while being decoded, before any rule is checked: wrong JSON types, missing
// required keys, unknown enum spellings ("DM" is not "dm") and an array with three values instead
// of eight.
TEST(ChannelInboundContext, UnreadableContextsAreInvalid) {
  for (const Json& ctx :
       {Json("text"), Json(7), context({{"scope", kRemove}}), context({{"addressedBy", kRemove}}),
        context({{"chatId", kRemove}}), context({{"scope", "DM"}}),
        context({{"addressedBy", "reply"}}), context({{"actorId", 5}}),
        context({{"topicId", true}}), Json::array({"demo-1", "bot", "chat-9"})}) {
    auto resolved = resolve(ctx);
    // ASSERT rather than EXPECT, since reading error() from a result that holds a value is
    // undefined behaviour.
    ASSERT_FALSE(resolved.has_value()) << ctx.dump();
    // Only the prefix is compared; the rest of the text comes from the JSON reader.
    EXPECT_TRUE(resolved.error().starts_with("invalid qb.channel metadata: ")) << resolved.error();
  }
}

TEST(ChannelInboundContext, MissingMetadata) {
  const Json other = {{"context", context()}, {"x", 1}};
  const Json empty = Json::object();
  // The cast gives the braced list a single element type; a bare nullptr beside the pointers would
  // not compile. `other` carries a valid context under "context", which a prompt must not pick up.
  for (const Json* meta : {static_cast<const Json*>(nullptr), &empty, &other}) {
    EXPECT_EQ(resolve_route("demo", "demo-1", "chat-9", meta),
              std::unexpected(std::string("missing qb.channel metadata")));
  }
}

TEST(ChannelInboundContext, AcceptedContextsFormTheirRoute) {
  struct Case {
    const char* name;
    Json ctx;
    InboundRoute expected;
  };
  // Expected values list the route, the platform message id and the sender id, in that order. The
  // array row depends on the field order of the context: "t" is the topic, the null is the sender
  // and "m" is the message id.
  const std::vector<Case> cases = {
      {"dm", context(), {route("bot", std::nullopt), std::nullopt, "user-1"}},
      {"actor is the instance",
       context({{"actorId", "demo-1"}}),
       {route(std::nullopt, std::nullopt), std::nullopt, "user-1"}},
      {"actor differing in case",
       context({{"actorId", "DEMO-1"}}),
       {route("DEMO-1", std::nullopt), std::nullopt, "user-1"}},
      {"group mention",
       context({{"scope", "group"}, {"addressedBy", "mention"}}),
       {route("bot", std::nullopt), std::nullopt, "user-1"}},
      {"group callback",
       context({{"scope", "group"}, {"addressedBy", "callback"}}),
       {route("bot", std::nullopt), std::nullopt, "user-1"}},
      {"dm unaddressed",
       context({{"addressedBy", "unaddressed"}}),
       {route("bot", std::nullopt), std::nullopt, "user-1"}},
      {"topic kept with its spaces",
       context({{"topicId", " t 1 "}}),
       {route("bot", " t 1 "), std::nullopt, "user-1"}},
      {"blank topic",
       context({{"topicId", "  "}}),
       {route("bot", std::nullopt), std::nullopt, "user-1"}},
      {"null topic and sender",
       context({{"topicId", nullptr}, {"senderId", nullptr}}),
       {route("bot", std::nullopt), std::nullopt, std::nullopt}},
      {"message id trimmed",
       context({{"platformMessageId", " m-5\n"}}),
       {route("bot", std::nullopt), "m-5", "user-1"}},
      {"blank message id",
       context({{"platformMessageId", " "}}),
       {route("bot", std::nullopt), std::nullopt, "user-1"}},
      {"unknown keys",
       context({{"extra", Json::array({1})}}),
       {route("bot", std::nullopt), std::nullopt, "user-1"}},
      {"array form",
       Json::array({"demo-1", "bot", "chat-9", "t", nullptr, "m", "group", "mention"}),
       {route("bot", "t"), "m", std::nullopt}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(resolve(c.ctx), c.expected) << c.name;
  }
}

TEST(ChannelInboundContext, CallbackTakesQbChannelThenContext) {
  // The two contexts name different actors, so the actor in the resulting route reveals which one
  // was read: "bot" for "qb.channel", "other" for "context".
  const Json qb_first = {{"qb.channel", context()}, {"context", context({{"actorId", "other"}})}};
  EXPECT_EQ(resolve_callback_route("demo", "demo-1", "chat-9", qb_first)->route,
            route("bot", std::nullopt));
  const Json only_context = {{"context", context({{"actorId", "other"}})}};
  EXPECT_EQ(resolve_callback_route("demo", "demo-1", "chat-9", only_context)->route,
            route("other", std::nullopt));
  // Failures still name qb.channel, wherever the context came from.
  EXPECT_EQ(resolve_callback_route("demo", "demo-1", "chat-8", only_context),
            std::unexpected(std::string("qb.channel chatId must match the ACP sessionId")));
  EXPECT_EQ(resolve_callback_route("demo", "demo-1", "chat-9", Json::object()),
            std::unexpected(std::string("missing qb.channel metadata")));
  // A prompt's metadata is never read from "context".
  EXPECT_EQ(resolve_route("demo", "demo-1", "chat-9", &only_context),
            std::unexpected(std::string("missing qb.channel metadata")));
}

TEST(SenderAllowList, OnlyListedSendersOrEveryoneWithAStar) {
  struct Case {
    Json config;
    std::optional<std::string> sender;
    bool allowed;
  };
  // A config that is null, lacks the list or holds a bare string instead of an array admits
  // nobody. Matching is exact, so "U1" and " u1" both miss "u1". The star admits even a message
  // without a sender.
  const std::vector<Case> cases = {
      {Json::object(), "u1", false},
      {nullptr, "u1", false},
      {Json{{"allow_from", "u1"}}, "u1", false},
      {Json{{"allow_from", Json::array()}}, "u1", false},
      {Json{{"allow_from", {"u1", "u2"}}}, "u2", true},
      {Json{{"allow_from", {"u1"}}}, "U1", false},
      {Json{{"allow_from", {"u1"}}}, " u1", false},
      {Json{{"allow_from", {"u1"}}}, std::nullopt, false},
      {Json{{"allow_from", {1, "u1"}}}, "1", false},
      {Json{{"allow_from", {"*"}}}, "anyone", true},
      {Json{{"allow_from", {"*"}}}, std::nullopt, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sender_allowed(c.config, c.sender), c.allowed)
        << c.config.dump() << " " << c.sender.value_or("(none)");
  }
  // The quoted form appears only in the part telling the owner what to add, so this checks that
  // part and not just the first mention of the id.
  EXPECT_NE(refused_sender_text("u-77").find("\"u-77\""), std::string::npos);
  EXPECT_NE(refused_sender_text(std::nullopt).find("allow_from"), std::string::npos);
}

}  // namespace
}  // namespace qb::channels::transport_stdio
