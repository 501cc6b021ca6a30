/*
 * Checks how a chat socket request is read and when its upgrade is refused. Tables of inputs drive
 * client_kind, valid_chat_id and ws_upgrade, with an empty optional standing for "no value" or, in
 * the upgrade table, for "not refused". The upgrade answers are only inspected, so no session is
 * run and no socket is needed.
 */
#include "server/ws/chat.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/rt/runtime.h"

namespace qb::server::ws::chat {
namespace {

using web_server::Request;

TEST(ChatSocket, ClientKinds) {
  struct Case {
    std::optional<std::string> channel;
    std::optional<std::string> kind;
  };
  // A missing or empty channel means web. Outer white space is trimmed, also the no-break and the
  // ideographic space, while letter case and inner spaces count.
  for (const Case& c : std::vector<Case>{
           {std::nullopt, "web"},
           {"", "web"},
           {" web ", "web"},
           {" tui ", "tui"},
           {"\u00a0tui\u3000", "tui"},
           {"TUI", std::nullopt},
           {"webx", std::nullopt},
           {"w eb", std::nullopt},
       }) {
    auto kind = client_kind(c.channel);
    EXPECT_EQ(kind ? std::optional(kind->first) : std::nullopt, c.kind) << c.channel.value_or("-");
    if (kind) {
      EXPECT_EQ(kind->second, kind->first + "-user");
    }
  }
}

TEST(ChatSocket, ChatIds) {
  // The length limit lies at 128: this id is kept whole, and one more character makes it invalid.
  const std::string longest(128, 'a');
  struct Case {
    std::optional<std::string> id;
    std::optional<std::string> kept;
  };
  for (const Case& c : std::vector<Case>{
           {std::nullopt, std::nullopt},
           {"", std::nullopt},
           {"  ", std::nullopt},
           {" ab-C_9 ", "ab-C_9"},
           {longest, longest},
           {longest + "a", std::nullopt},
           {"a.b", std::nullopt},
           {"a b", std::nullopt},
           {"a/b", std::nullopt},
           {"\u00e9", std::nullopt},
       }) {
    EXPECT_EQ(valid_chat_id(c.id), c.kept) << c.id.value_or("-");
  }
}

Request upgrade(std::string query, std::optional<std::string> origin) {
  Request request;
  request.method = web_server::Method::Get;
  request.path = "/ws/chat";
  request.query = std::move(query);
  if (origin) request.headers.push_back({"Origin", *origin});
  return request;
}

TEST(ChatSocket, UpgradeRefusals) {
  rt::Runtime runtime(1);
  web_server::WebServerState state;
  state.port = 12358;
  struct Case {
    std::string query;
    std::optional<std::string> origin;
    std::optional<unsigned> refused;
  };
  // The escaped spaces around tui show that the query is decoded before the kind is trimmed. The
  // bad chat id in the last row does not refuse the upgrade, and port 12359 fails because the
  // server's own port is 12358.
  for (const Case& c : std::vector<Case>{
           {"channel=TUI", std::nullopt, 400},
           {"channel=webx", std::nullopt, 400},
           {"channel=webx", "null", 403},  // the origin is checked first
           {"", "https://evil.example.com", 403},
           {"", "http://localhost:12359", 403},
           {"channel=%20tui%20", std::nullopt, std::nullopt},
           {"", "http://localhost:12358", std::nullopt},
           {"chat_id=a.b&other=1", std::nullopt, std::nullopt},
       }) {
    Request request = upgrade(c.query, c.origin);
    web_server::WsAnswer answer = runtime.block_on(ws_upgrade(state, request));
    if (c.refused) {
      // Asserted rather than expected, since std::get below would throw on a session.
      ASSERT_TRUE(std::holds_alternative<web_server::Response>(answer)) << c.query;
      const auto& response = std::get<web_server::Response>(answer);
      EXPECT_EQ(response.status, *c.refused) << c.query;
      EXPECT_TRUE(response.body.empty());
    } else {
      EXPECT_TRUE(std::holds_alternative<web_server::WsSession>(answer)) << c.query;
    }
  }
}

}  // namespace
}  // namespace qb::server::ws::chat
