/*
 * Checks the terminal endpoint at two levels: the frame classifier as a plain function, and the
 * upgrade path over an in-memory socket pair. The socket test covers the ways an attachment is
 * turned down, either by a text frame inside an accepted socket or by an HTTP 403, and so needs no
 * real terminal.
 */
#include "server/ws/pty.h"

#include <gtest/gtest.h>

#include "core/rt/runtime.h"
#include "core/rt/time.h"
#include "server/web_server/memory_socket.h"

namespace qb::server::ws::pty {
namespace {

using namespace std::chrono_literals;
using Kind = TextFrame::Kind;

TEST(PtySocketFrames, OnlyFramesNamedResizeResizeAndBadOnesAreNeverTyped) {
  struct Case {
    std::string frame;
    Kind kind;
    ::qb::pty::TermSize size{};
  };
  // The accepted rows cover both ends of the range, 0 and 65535, and members in a different order.
  // The rejected ones separate a frame that names itself a resize but cannot be read from one that
  // lacks the name and is therefore typed.
  const Case cases[] = {
      {R"({"type":"resize","cols":120,"rows":40})", Kind::Resize, {120, 40}},
      {R"({"rows":1,"cols":0,"type":"resize","extra":true})", Kind::Resize, {0, 1}},
      {R"(["resize",65535,24])", Kind::Resize, {65535, 24}},
      {R"({"type":"resize","cols":120})", Kind::MalformedResize},
      {R"({"type":"resize","cols":70000,"rows":40})", Kind::MalformedResize},
      {R"({"type":"resize","cols":-1,"rows":40})", Kind::MalformedResize},
      {R"({"type":"resize","cols":1.5,"rows":40})", Kind::MalformedResize},
      {R"({"type":"resize","cols":"80","rows":40})", Kind::MalformedResize},
      {R"(["resize",80])", Kind::MalformedResize},
      {R"({"type":"other","cols":1,"rows":1})", Kind::Keys},
      {R"({"cols":1,"rows":1})", Kind::Keys},
      {R"(["other",1,1])", Kind::Keys},
      {"ls -la\r", Kind::Keys},
      {"resize", Kind::Keys},
      {"", Kind::Keys},
  };
  for (const auto& c : cases) {
    const TextFrame frame = classify_text_frame(c.frame);
    EXPECT_EQ(frame.kind, c.kind) << c.frame;
    if (c.kind == Kind::Resize) {
      EXPECT_EQ(frame.size, c.size) << c.frame;
    }
  }
}

TEST(PtySocket, BadOrUnknownSessionIdsAreReportedInsideTheSocket) {
  rt::Runtime runtime;
  web_server::WebServerState state;
  state.port = 12358;
  // The session map is empty, so a well-formed id passes parsing and then fails the lookup.
  state.pty_manager = std::make_shared<::qb::pty::PtyManager>(
      std::make_shared<::qb::pty::SessionMap>(), runtime.executor());

  const std::pair<std::string, std::string_view> cases[] = {
      {"", kMissingSessionId},
      {"session_id=abc", kMissingSessionId},
      {"token=x", kMissingSessionId},
      {"session_id=0b7c2c1e-8f0a-4b1e-9c3d-2a1b0c9d8e7f", kSessionNotFound},
  };
  for (const auto& [query, text] : cases) {
    web_server::Request request;
    request.query = query;
    auto answer = runtime.block_on(ws_upgrade(state, request));
    auto* session = std::get_if<web_server::WsSession>(&answer);
    ASSERT_NE(session, nullptr) << query;
    auto [server, client] = web_server::memory_socket_pair();
    auto task = runtime.spawn(session->run(server));
    // The handler runs as a separate task while the test waits as the client; the limit turns a
    // lost frame into a failure instead of a hang.
    auto frame = runtime.block_on(rt::with_timeout(5s, client->receive()));
    // The outer check is for the time-out, the inner one for a socket that ended without a
    // message.
    ASSERT_TRUE(frame && *frame) << query;
    EXPECT_FALSE((*frame)->binary);
    EXPECT_EQ((*frame)->data, text);
    EXPECT_TRUE(runtime.block_on(rt::with_timeout(5s, task.join()))) << query;
  }

  // The id is well formed, so the refusal comes from the Origin alone: its port 1 is not the
  // server's 12358.
  web_server::Request foreign;
  foreign.headers = {{"Origin", "http://localhost:1"}};
  foreign.query = "session_id=0b7c2c1e-8f0a-4b1e-9c3d-2a1b0c9d8e7f";
  auto refused = runtime.block_on(ws_upgrade(state, foreign));
  ASSERT_TRUE(std::holds_alternative<web_server::Response>(refused));
  EXPECT_EQ(std::get<web_server::Response>(refused).status, 403U);
  runtime.stop();
}

}  // namespace
}  // namespace qb::server::ws::pty
