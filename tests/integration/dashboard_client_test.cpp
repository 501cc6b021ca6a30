// The dashboard's client against servers: a small Beast server in the test for what the desktop
// program cannot be made to do (stalls, bad frames, refused handshakes, token rotation), and the
// built quillbay_desktop for qb_tui --once.

#include <signal.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <functional>
#include <mutex>
#include <regex>

#include "core/rt/channel.h"
#include "core/rt/runtime.h"
#include "core/rt/time.h"
#include "core/rt/watch.h"
#include "core/testing/env.h"
#include "core/testing/files.h"
#include "core/testing/http_server.h"
#include "core/testing/temp_dir.h"
#include "tests/integration/process_util.h"
#include "tui/app/app.h"
#include "tui/client/api.h"
#include "tui/client/sockets.h"
#include "tui/client/transport.h"

namespace qb::tui::client {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using WsStream = websocket::stream<beast::tcp_stream>;

// A websocket server on a free loopback port. Every handshake is recorded (target and
// Authorization); `refuse` answers it with HTTP 401 instead of upgrading; otherwise the handler
// of that connection (by count, the last one for the rest) plays its part.
class WsServer {
 public:
  using Handler = std::function<asio::awaitable<void>(WsStream&)>;

  // Port 0 lets the system pick a free port, which port() then reports. The accept loop uses this
  // object's members and may start at once, so it is spawned in the body, when they have all been
  // constructed.
  explicit WsServer(rt::Runtime& runtime)
      : runtime_(runtime),
        acceptor_(runtime.executor(), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    asio::co_spawn(runtime.executor(), accept_loop(), asio::detached);
  }
  // Its connections run on the test's runtime: that stops first, so none outlives the server.
  ~WsServer() { runtime_.stop(); }
  // The running coroutines hold a pointer to this object, so it must neither be copied nor change
  // its address.
  WsServer(const WsServer&) = delete;
  WsServer& operator=(const WsServer&) = delete;

  // Must be read before close(): a closed acceptor has no local endpoint and this call would
  // throw.
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
  void refuse(bool on) { refuse_ = on; }
  // Handlers are taken in the order they were added, so add them before the client connects. A
  // connection that finds the list empty is upgraded and then dropped at once.
  void add_handler(Handler handler) {
    std::lock_guard lock(mu_);
    handlers_.push_back(std::move(handler));
  }
  // From here on a handshake with any other Authorization value gets the 401. Until it is called
  // the header is recorded but not checked.
  void only_accept(std::string authorization) {
    std::lock_guard lock(mu_);
    accepted_authorization_ = std::move(authorization);
  }
  struct Seen {
    std::string target;
    std::string authorization;
  };
  // Returns a copy made under the lock, since connections may still be adding entries on the
  // runtime.
  std::vector<Seen> handshakes() const {
    std::lock_guard lock(mu_);
    return seen_;
  }
  // The pending accept completes with an error, which ends accept_loop. Connections to the port
  // are refused from then on, while those already being served go on.
  void close() {
    boost::system::error_code ec;
    acceptor_.close(ec);
  }

 private:
  asio::awaitable<void> accept_loop() {
    for (;;) {
      // as_tuple hands the error back as a value, so closing the acceptor ends the loop quietly
      // instead of by an exception.
      auto [ec, socket] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      // Each connection runs in its own coroutine, so a handler that waits for its client does not
      // hold up the next accept.
      asio::co_spawn(acceptor_.get_executor(), serve(std::move(socket)), asio::detached);
    }
  }

  // Reads the HTTP request itself rather than leaving that to the websocket stream, because the
  // target and the Authorization header must be seen before deciding whether to upgrade.
  asio::awaitable<void> serve(tcp::socket socket) {
    try {
      beast::tcp_stream stream(std::move(socket));
      beast::flat_buffer buffer;
      beast::http::request<beast::http::string_body> request;
      co_await beast::http::async_read(stream, buffer, request, asio::use_awaitable);
      Handler handler;
      bool refuse = refuse_;
      {
        // The block ends the lock before the next co_await. A std::mutex must be unlocked by the
        // thread that locked it, and a suspended coroutine may resume on another one.
        std::lock_guard lock(mu_);
        std::string auth(request[beast::http::field::authorization]);
        // Recorded before the decision, so handshakes() counts the refused ones too. A missing
        // header is recorded as an empty string.
        seen_.push_back({std::string(request.target()), auth});
        if (!accepted_authorization_.empty() && auth != accepted_authorization_) refuse = true;
        if (!refuse && !handlers_.empty()) {
          // With two handlers, connections one, two and three get indexes 0, 1 and 1. Refused
          // handshakes do not reach this line and so use up no handler.
          const std::size_t index = std::min(served_++, handlers_.size() - 1);
          // A copy, kept in this coroutine's frame: a lambda coroutine reads its captures from the
          // function object, which must therefore live until the handler has finished.
          handler = handlers_[index];
        }
      }
      if (refuse) {
        // 11 is Beast's number for HTTP/1.1. prepare_payload sets the Content-Length from the
        // body, so it has to come after the body is assigned.
        beast::http::response<beast::http::string_body> answer{beast::http::status::unauthorized,
                                                               11};
        answer.body() = "unauthorized";
        answer.prepare_payload();
        co_await beast::http::async_write(stream, answer, asio::use_awaitable);
        co_return;
      }
      WsStream ws(std::move(stream));
      // The upgrade request has already been read off the stream, so it is passed in; without it
      // the stream would wait for a second one.
      co_await ws.async_accept(request, asio::use_awaitable);
      if (handler) co_await handler(ws);
    } catch (const std::exception&) {
      // The client went away; the test looks at what it received.
    }
  }

  rt::Runtime& runtime_;
  tcp::acceptor acceptor_;
  // Atomic because it is read outside the lock. The handlers, the counter and the records below
  // are guarded by mu_.
  std::atomic<bool> refuse_{false};
  mutable std::mutex mu_;
  std::vector<Handler> handlers_;
  // Counts the connections that were given a handler, not the handshakes.
  std::size_t served_ = 0;
  std::string accepted_authorization_;
  std::vector<Seen> seen_;
};

// Takes the text by value so that the coroutine's frame owns the bytes until the write is done.
// The text mode is set each time because it sticks to the stream: an earlier binary(true) would
// otherwise still apply.
asio::awaitable<void> send_text(WsStream& ws, std::string text) {
  ws.text(true);
  co_await ws.async_write(asio::buffer(text), asio::use_awaitable);
}
// Returns one whole message, however many frames it came in, and throws once the connection is
// closed.
asio::awaitable<std::string> read_text(WsStream& ws) {
  beast::flat_buffer buffer;
  co_await ws.async_read(buffer, asio::use_awaitable);
  co_return beast::buffers_to_string(buffer.data());
}
// Reads until the client closes.
asio::awaitable<void> until_closed(WsStream& ws) {
  // The loop has no exit of its own: the read throws when the connection ends, and serve() catches
  // that. Reading is also what makes Beast answer the client's pings and close frame, so a handler
  // that merely slept would not do.
  for (;;) (void)co_await read_text(ws);
}

// Blocks the test thread until the channel yields something. Running out of time gives nullopt, so
// a missing event fails one check instead of hanging the program.
template <class T>
std::optional<T> next_within(rt::Runtime& runtime, rt::Receiver<T>& rx,
                             std::chrono::milliseconds limit = 10s) {
  auto got = runtime.block_on(rt::with_timeout(limit, rx.recv()));
  if (!got) return std::nullopt;
  return std::move(*got);
}

// The text form of a chat socket event, for comparisons.
std::string describe(const ChatSocketEvent& e) {
  switch (e.kind) {
    case ChatSocketEvent::Kind::Connected:
      return "connected";
    case ChatSocketEvent::Kind::Closed:
      return "closed";
    case ChatSocketEvent::Kind::Unreachable:
      return "unreachable";
    case ChatSocketEvent::Kind::Error:
      return "error: " + e.error;
    // The one kind with a payload worth showing leaves the switch and is described below: system
    // text with its words, other chat events just as "event".
    case ChatSocketEvent::Kind::Event:
      break;
  }
  if (auto* text = std::get_if<chat_event::SystemText>(&e.event.value))
    return "text: " + text->text;
  return "event";
}

std::string auth_json(std::uint16_t port, std::string_view token) {
  // The token goes into the JSON as it is, without escaping, so a caller can write JSON escapes in
  // it.
  return R"({"port":)" + std::to_string(port) + R"(,"token":")" + std::string(token) +
         R"(","mcp_token":"m"})";
}

// A complete answer for the service info route. Its port of 1 is a filler and not that of the
// server giving the answer.
const char* kServiceInfo =
    R"({"service":"quillbay-server","version":"1","port":1,"mode":"server","auth_mode":"token",)"
    R"("data_dir":"/d","settings_path":"/s","web_dist_path":"/w","host_search_available":false,)"
    R"("replace_provider_web_search":false})";

TEST(DashboardApiClient, A401WithARotatedAuthFileIsRetriedOnceWithTheNewToken) {
  rt::Runtime runtime;
  testing::HttpServer server(runtime);
  server.route("/qb/api/service/info", [](testing::HttpExchange& ex) -> asio::awaitable<void> {
    // The server takes the new token alone, so the outcome shows which one the client sent.
    if (ex.request().header("authorization") == "Bearer new") {
      co_await ex.reply(200, kServiceInfo);
    } else {
      co_await ex.reply(401, R"({"error":"unauthorized"})");
    }
  });
  testing::TempDir dir;
  const auto auth_path = dir / "auth.json";
  testing::write_file(auth_path, auth_json(server.port(), "old"));
  // The token "old" is read from the file here. The rewrite further down happens after the client
  // has been built, as when the desktop program restarts under a running dashboard.
  auto state = resolve_startup_connection({.auth_file = auth_path.string()});
  ASSERT_TRUE(state) << state.error().message();
  ApiClient client(*state);
  // The two characters \n become a JSON escape, so the token in the file ends in a line break. The
  // header checked below is "Bearer new", without it.
  testing::write_file(auth_path, auth_json(server.port(), "new\\n"));

  auto fetch_info = [&](const ApiClient& c) {
    return runtime.block_on(c.fetch(api::service_info_request()));
  };
  auto info = fetch_info(client);
  ASSERT_TRUE(info) << info.error().message();
  EXPECT_EQ(info->service, "quillbay-server");
  auto seen = server.requests();
  // Two requests for one fetch: the refused one and a single retry.
  ASSERT_EQ(seen.size(), 2U);
  EXPECT_EQ(seen[0].header("authorization"), "Bearer old");
  EXPECT_EQ(seen[1].header("authorization"), "Bearer new");

  // A token given on the command line is never replaced: the 401 is the answer.
  auto given = std::make_shared<ConnectionState>(
      "http://127.0.0.1:" + std::to_string(server.port()) + "/qb", "stale", std::nullopt);
  auto refused = fetch_info(ApiClient(given));
  ASSERT_FALSE(refused);
  // A JSON error body appears in the message as JSON text. Compare the plain-text and empty bodies
  // in the tests below, shown as a quoted string and as null.
  EXPECT_EQ(refused.error().message(),
            "client error: server returned HTTP 401: {\"error\":\"unauthorized\"}");
  // The two requests from before and one more, so the refusal was not retried.
  EXPECT_EQ(server.requests().size(), 3U);

  // The file still holds the token in use: no retry either.
  testing::write_file(auth_path, auth_json(server.port(), "new"));
  auto stale_state = std::make_shared<ConnectionState>(
      "http://127.0.0.1:" + std::to_string(server.port()) + "/qb", "new", auth_path);
  // This server answers 401 to whatever it gets. The single request counted below therefore shows
  // that the client gave up by itself, having found in the file the token it had just used.
  testing::HttpServer other(runtime);
  other.route("/qb/api/service/info", testing::http_reply(401, ""));
  auto other_state = std::make_shared<ConnectionState>(
      "http://127.0.0.1:" + std::to_string(other.port()) + "/qb", "new", auth_path);
  auto still = fetch_info(ApiClient(other_state));
  ASSERT_FALSE(still);
  EXPECT_EQ(still.error().message(), "client error: server returned HTTP 401: null");
  EXPECT_EQ(other.requests().size(), 1U);

  // Tokens belong in the header; a target with "token" in it would mean one had been put in the
  // URL.
  for (const auto& request : server.requests()) {
    EXPECT_EQ(request.target.find("token"), std::string::npos) << request.target;
  }
}

TEST(DashboardApiClient, StallsTimeOutAndAnswersThatDoNotFitAreReported) {
  rt::Runtime runtime;
  testing::HttpServer server(runtime);
  server.route("/qb/api/service/info", testing::http_reply(200, kServiceInfo));
  server.route("/qb/api/channels", testing::http_reply(200, "{}"));
  server.route("/qb/api/sessions", testing::http_stall());
  server.route("/qb/api/tunnels", testing::http_reply(500, "boom"));
  // The header's value holds bytes outside ASCII. It must be left out of the result without making
  // the whole answer fail.
  server.route("/qb/api/agents/runtime", testing::http_reply(200, "", {{"X-Odd", "caf\xc3\xa9"}}));
  // The trailing slash is deliberate: the message expected below has a single slash between /qb
  // and api.
  const std::string base = "http://127.0.0.1:" + std::to_string(server.port()) + "/qb/";
  auto state = std::make_shared<ConnectionState>(base, "t", std::nullopt);
  // The sessions route accepts the request and then stays silent, so the connect limit does not
  // help. It is the total of 500 ms that ends the call.
  ApiClient client(state, {.connect = 1s, .read = std::nullopt, .total = 500ms});

  auto stalled = runtime.block_on(client.fetch(api::sessions_request()));
  ASSERT_FALSE(stalled);
  // The cause that follows the URL is left open.
  EXPECT_TRUE(stalled.error().message().starts_with("failed to reach " + base + "api/sessions: "))
      << stalled.error().message();

  auto failed = runtime.block_on(client.fetch(api::tunnels_request()));
  ASSERT_FALSE(failed);
  // A body that is not JSON is reported as a quoted string.
  EXPECT_EQ(failed.error().message(), "client error: server returned HTTP 500: \"boom\"");

  RequestHead head{.path = "/api/agents/runtime"};
  auto raw = runtime.block_on(client.send(head));
  ASSERT_TRUE(raw);
  // An empty body with status 200 is no error for send(), which returns it as null. The typed
  // fetch below wants a list and rejects that same answer.
  EXPECT_TRUE(raw->body.is_null());
  for (const auto& [name, value] : raw->headers) EXPECT_NE(name, "x-odd");
  auto empty = runtime.block_on(client.fetch(api::agents_runtime_request()));
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(),
            "client error: failed to decode response body: invalid type: null, expected a "
            "sequence");

  // The load stops at the first failure: the channels answer is no list.
  const auto before = server.requests().size();
  auto load = runtime.block_on(load_runtime(client));
  ASSERT_FALSE(load);
  EXPECT_EQ(load.error().message(),
            "client error: failed to decode response body: invalid type: map, expected a "
            "sequence");
  auto seen = server.requests();
  // Two calls, the service info that succeeded and the channels that did not. The stalling
  // sessions route was not reached, or the error would be a different one.
  ASSERT_EQ(seen.size(), before + 2);
  EXPECT_EQ(seen.back().target, "/qb/api/channels");
}

// The catalog refresh: five calls one after another, the session query built from the answers,
// and the catalog replaced whole or not at all.
TEST(DashboardApp, RefreshReplacesTheCatalogWholeOrNotAtAll) {
  rt::Runtime runtime;
  testing::HttpServer server(runtime);
  // Builds the preferences around the given JSON list, so one route can answer with different
  // enabled agents from refresh to refresh.
  auto prefs = [](std::string_view enabled) {
    return R"({"selectedAgent":"codex","defaultAgent":"codex","enabledAgents":)" +
           std::string(enabled) +
           R"(,"agentPreferences":{},"localAgentApiEnabled":false,"profileConnections":null})";
  };
  // The test thread flips these flags while the routes read them on the runtime, hence the
  // atomics. A change takes effect with the next request.
  std::atomic<bool> enabled_codex{false};
  std::atomic<bool> profiles_fail{false};
  server.route("/qb/api/launcher/preferences",
               [&](testing::HttpExchange& ex) -> asio::awaitable<void> {
                 co_await ex.reply(200, prefs(enabled_codex ? R"(["codex"])" : "[]"));
               });
  std::atomic<bool> agents_listed{false};
  server.route("/qb/api/agents", [&](testing::HttpExchange& ex) -> asio::awaitable<void> {
    co_await ex.reply(
        200,
        agents_listed
            ? R"({"agents":[{"id":"a","name":"A","description":""},{"id":"b","name":"B","description":""}],"default_agent":"a"})"
            : R"({"agents":[],"default_agent":"a"})");
  });
  server.route("/qb/api/model-profiles", [&](testing::HttpExchange& ex) -> asio::awaitable<void> {
    if (profiles_fail) {
      co_await ex.reply(500, "down");
    } else {
      co_await ex.reply(200, "[]");
    }
  });
  server.route(
      "/qb/api/workspaces",
      testing::http_reply(
          200,
          R"({"workspaces":[{"path":"/w","is_default":true,"is_builtin":false}],"default_workspace":"/w"})"));
  server.route("/qb/api/launch-sessions", testing::http_reply(200, "[]"));
  ApiClient api(std::make_shared<ConnectionState>(
      "http://127.0.0.1:" + std::to_string(server.port()) + "/qb", "t", std::nullopt));

  // Picks the session queries out of the recorded requests and keeps the method with the body, so
  // the checks cover both.
  auto posted = [&] {
    std::vector<std::string> bodies;
    for (const auto& r : server.requests()) {
      if (r.target == "/qb/api/launch-sessions") bodies.push_back(r.method + " " + r.body);
    }
    return bodies;
  };
  app::App app;
  // Sets a status that belongs to the chat, to see whether a successful refresh wipes it.
  app.set_status("chat error", app::StatusKind::Chat);
  runtime.block_on(app.refresh(api));
  EXPECT_TRUE(posted().empty());  // no agent at all: no session query
  EXPECT_EQ(app.catalog.workspaces.size(), 1U);
  ASSERT_TRUE(app.catalog.preferences);
  EXPECT_EQ(app.status, "chat error");  // another source's status stays

  enabled_codex = true;
  agents_listed = true;
  runtime.block_on(app.refresh(api));
  // The query names the enabled agent codex and not the listed agents a and b. The first refresh
  // sent no query, so this is the one entry in the list.
  EXPECT_EQ(
      posted(),
      (std::vector<std::string>{
          R"(POST {"agent_ids":["codex"],"workspace_paths":["/w"],"include_archived":false,"limit":50})"}));
  // Both listed agents are in the catalog although neither is enabled.
  EXPECT_EQ(app.catalog.agents.size(), 2U);

  profiles_fail = true;
  // Changed together with the failure: the preferences route still answers, now with an empty
  // list. If the refresh stored its answers piece by piece, codex would be gone from the catalog
  // below.
  enabled_codex = false;
  runtime.block_on(app.refresh(api));
  EXPECT_EQ(app.status, "client error: server returned HTTP 500: \"down\"");
  EXPECT_EQ(app.status_kind, app::StatusKind::Refresh);
  EXPECT_EQ(app.catalog.preferences->enabled_agents, std::vector<std::string>{"codex"});
  // Still the query of the second refresh: the failed one sent none.
  EXPECT_EQ(posted().size(), 1U);
}

// The test's ends of the three channels, with the task that holds the others. Replacing commands
// drops the sender, which is how a test tells the task to finish.
struct ChatTask {
  rt::UnboundedSender<ChatCommand> commands;
  rt::Receiver<ChatSocketEvent> events;
  ReconnectSender reconnect;
  rt::JoinHandle<void> task;
};

// Starts the chat socket with short delays, so that five failures take a fraction of a second. The
// queued commands are put into the channel before the task exists and so precede whatever the test
// sends afterwards.
ChatTask start_chat(rt::Runtime& runtime, std::shared_ptr<ConnectionState> state,
                    std::vector<ChatCommand> queued = {}) {
  auto [cmd_tx, cmd_rx] = rt::unbounded_channel<ChatCommand>();
  auto [ev_tx, ev_rx] = rt::unbounded_channel<ChatSocketEvent>();
  auto [re_tx, re_rx] = rt::watch_channel<std::uint64_t>(0);
  for (auto& command : queued) (void)cmd_tx.send(std::move(command));
  auto task = runtime.spawn(run_chat_socket(ApiClient(std::move(state)), std::move(cmd_rx),
                                            std::move(ev_tx), std::move(re_rx),
                                            {.retry_delay = 30ms, .max_failures = 5}));
  // Initializes ChatTask by position, so the order must follow its fields.
  return {std::move(cmd_tx), std::move(ev_rx), std::move(re_tx), std::move(task)};
}

TEST(DashboardChatSocket, FramesCommandsAndReconnects) {
  rt::Runtime runtime;
  WsServer server(runtime);
  auto [got_tx, got_rx] = rt::unbounded_channel<std::string>();
  // The first connection sends one frame of each awkward sort: JSON that is cut off, JSON that is
  // no object, a binary frame and a ping. The good message after them shows that the client kept
  // the connection.
  server.add_handler([tx = got_tx](WsStream& ws) -> asio::awaitable<void> {
    co_await send_text(ws, "{\"kind\":\"system_text\"");
    co_await send_text(ws, R"("just text")");
    ws.binary(true);
    // The temporary string lives until the whole co_await expression is done, so the buffer stays
    // valid for the write.
    co_await ws.async_write(asio::buffer(std::string("bin")), asio::use_awaitable);
    co_await ws.async_ping({}, asio::use_awaitable);
    co_await send_text(ws, R"({"kind":"system_text","text":"hello"})");
    // Waits for the three commands before closing, so they are all delivered on this connection
    // and none is left for the next.
    for (int i = 0; i < 3; ++i) (void)tx.send(co_await read_text(ws));
    co_await ws.async_close(websocket::close_code::going_away, asio::use_awaitable);
  });
  // Serves the reconnection: one message to tell it from the first, one command read, and then
  // open until the client closes.
  server.add_handler([tx = got_tx](WsStream& ws) -> asio::awaitable<void> {
    co_await send_text(ws, R"({"kind":"system_text","text":"again"})");
    (void)tx.send(co_await read_text(ws));
    co_await until_closed(ws);
  });
  // The characters + / and = would be changed by URL encoding; the header must carry them as they
  // are.
  auto state = std::make_shared<ConnectionState>(
      "http://127.0.0.1:" + std::to_string(server.port()) + "/qb", "tok+/=", std::nullopt);
  // These two commands wait in the channel before there is a connection, and the third is sent
  // without waiting for one.
  auto chat =
      start_chat(runtime, state, {{chat_command::SetMode{"plan"}}, {chat_command::Cancel{}}});
  (void)chat.commands.send({chat_command::SetConfigOption{"c", "v"}});

  std::vector<std::string> events;
  // Seven events for two connections: the binary frame and the ping produce none. One of them
  // showing up would shift the later entries and fail the comparisons.
  for (int i = 0; i < 7; ++i) {
    auto event = next_within(runtime, chat.events);
    ASSERT_TRUE(event) << "after " << i << " events";
    events.push_back(describe(*event));
  }
  ASSERT_EQ(events.size(), 7U);
  EXPECT_EQ(events[0], "connected");
  EXPECT_TRUE(events[1].starts_with("error: failed to parse chat event: ")) << events[1];
  EXPECT_EQ(events[2],
            "error: failed to decode chat event: failed to decode response body: invalid type: "
            "string \"just text\", expected internally tagged enum ChatEvent");
  EXPECT_EQ(events[3], "text: hello");
  EXPECT_EQ(events[4], "closed");
  EXPECT_EQ(events[5], "connected");
  EXPECT_EQ(events[6], "text: again");

  std::vector<std::string> frames;
  for (int i = 0; i < 3; ++i) frames.push_back(next_within(runtime, got_rx).value_or("<none>"));
  // The commands arrive in the order they were sent, the queued ones first.
  EXPECT_EQ(frames, (std::vector<std::string>{
                        R"({"type":"set_mode","modeId":"plan"})", R"({"type":"cancel"})",
                        R"({"type":"set_config_option","configId":"c","value":"v"})"}));
  // A command sent on the second connection arrives there.
  (void)chat.commands.send({chat_command::ResumeSession{.session_id = "s"}});
  EXPECT_EQ(next_within(runtime, got_rx), R"({"type":"resume_session","sessionId":"s"})");

  for (const auto& seen : server.handshakes()) {
    EXPECT_EQ(seen.target, "/qb/ws/chat?channel=tui");
    EXPECT_EQ(seen.authorization, "Bearer tok+/=");
  }
  // The app drops its command sender: the task closes the socket and ends.
  chat.commands = rt::unbounded_channel<ChatCommand>().first;
  // The wait has a limit, so a task that ignored the dropped sender fails the check rather than
  // blocking the test.
  auto ended = runtime.block_on(rt::with_timeout(10s, chat.task.join()));
  EXPECT_TRUE(ended.has_value());
}

TEST(DashboardChatSocket, RefusedHandshakesGiveUpUntilReconnectAndPickUpARotatedToken) {
  rt::Runtime runtime;
  WsServer server(runtime);
  // The client starts with "old", so its handshakes are refused until the file holds "rotated".
  server.only_accept("Bearer rotated");
  server.add_handler([](WsStream& ws) -> asio::awaitable<void> { co_await until_closed(ws); });
  testing::TempDir dir;
  const auto auth_path = dir / "auth.json";
  testing::write_file(auth_path, auth_json(server.port(), "old"));
  auto state = resolve_startup_connection({.auth_file = auth_path.string()});
  ASSERT_TRUE(state);
  auto chat = start_chat(runtime, *state);

  // Expects exactly this many refusals in a row. An ASSERT that fails in here leaves the lambda,
  // not the test.
  auto expect_failures = [&](int count) {
    for (int i = 0; i < count; ++i) {
      auto event = next_within(runtime, chat.events);
      ASSERT_TRUE(event);
      EXPECT_EQ(describe(*event),
                "error: failed to connect chat websocket: handshake refused with HTTP 401");
    }
  };
  // Five is the max_failures that start_chat sets; "unreachable" follows the fifth refusal.
  expect_failures(5);
  auto unreachable = next_within(runtime, chat.events);
  ASSERT_TRUE(unreachable);
  EXPECT_EQ(describe(*unreachable), "unreachable");
  // Five handshakes for five failures: with an unchanged token in the file, a 401 causes no extra
  // attempt.
  EXPECT_EQ(server.handshakes().size(), 5U);

  // One bump: one attempt at once, and the count starts again from one.
  chat.reconnect.send(1);
  expect_failures(5);
  unreachable = next_within(runtime, chat.events);
  ASSERT_TRUE(unreachable);
  EXPECT_EQ(describe(*unreachable), "unreachable");
  // Five more after the bump. Had the old count been kept, the first new refusal would have ended
  // the round at six.
  EXPECT_EQ(server.handshakes().size(), 10U);

  // The restarted desktop program wrote a new token: the next attempt reads it.
  testing::write_file(auth_path, auth_json(server.port(), "rotated"));
  // Bumps the watched number again, since the task has given up for the second time and waits for
  // a change.
  chat.reconnect.send(2);
  auto connected = next_within(runtime, chat.events);
  ASSERT_TRUE(connected);
  EXPECT_EQ(describe(*connected), "connected");
  for (const auto& seen : server.handshakes()) {
    EXPECT_EQ(seen.target.find("token"), std::string::npos) << seen.target;
  }
  // The server's handler reads until the client closes, so the task would otherwise go on running.
  chat.task.abort();
}

TEST(DashboardChatSocket, AHandshakeThatStallsTimesOutAndIsRetried) {
  rt::Runtime runtime;
  // This server does not answer the handshake, so the connection itself succeeds and the handshake
  // limit has to end the attempt.
  testing::HttpServer silent(runtime, {.silent = true});
  auto state = std::make_shared<ConnectionState>(
      "http://127.0.0.1:" + std::to_string(silent.port()) + "/qb", "t", std::nullopt);
  auto [cmd_tx, cmd_rx] = rt::unbounded_channel<ChatCommand>();
  auto [ev_tx, ev_rx] = rt::unbounded_channel<ChatSocketEvent>();
  auto [re_tx, re_rx] = rt::watch_channel<std::uint64_t>(0);
  // Spawned by hand because start_chat has no handshake limit to set. Two attempts of 200 ms each
  // keep the test short.
  auto task = runtime.spawn(
      run_chat_socket(ApiClient(state), std::move(cmd_rx), std::move(ev_tx), std::move(re_rx),
                      {.retry_delay = 10ms, .max_failures = 2, .handshake_timeout = 200ms}));
  for (const char* expected :
       {"error: failed to connect chat websocket: handshake timed out",
        "error: failed to connect chat websocket: handshake timed out", "unreachable"}) {
    auto event = next_within(runtime, ev_rx);
    ASSERT_TRUE(event);
    EXPECT_EQ(describe(*event), expected);
  }
  // Aborting merely asks the task to end; the join waits until it has, before the channel ends and
  // the runtime go away.
  task.abort();
  (void)runtime.block_on(task.join());
}

TEST(DashboardRuntimeSockets, ListsReplaceBadFramesAreReportedAndClosesReconnect) {
  rt::Runtime runtime;
  WsServer server(runtime);
  // An empty list, an object where a list belongs, JSON that is cut off and a list with one entry.
  // The last one arriving shows that the bad frames did not cost the connection.
  server.add_handler([](WsStream& ws) -> asio::awaitable<void> {
    co_await send_text(ws, "[]");
    co_await send_text(ws, "{}");
    co_await send_text(ws, "[");
    co_await send_text(
        ws, R"([{"provider":"cloudflare","status":{"state":"running"},"uptime_secs":3}])");
    co_await ws.async_close(websocket::close_code::normal, asio::use_awaitable);
  });
  server.add_handler([](WsStream& ws) -> asio::awaitable<void> {
    co_await send_text(ws, "[]");
    co_await until_closed(ws);
  });
  auto state = std::make_shared<ConnectionState>(
      "http://127.0.0.1:" + std::to_string(server.port()) + "/qb", "t", std::nullopt);
  auto [tx, rx] = rt::unbounded_channel<RuntimeUpdate>();
  auto [re_tx, re_rx] = rt::watch_channel<std::uint64_t>(0);
  auto task =
      runtime.spawn(subscribe_runtime(RuntimeStream::Tunnels, ApiClient(state), std::move(tx),
                                      std::move(re_rx), {.retry_delay = 30ms, .max_failures = 5}));
  // Gives the length of a tunnel list and nullopt for a timeout or another kind of update. An
  // error can thus not pass for an empty list, which has length 0.
  auto tunnels = [](const std::optional<RuntimeUpdate>& u) -> std::optional<std::size_t> {
    if (!u) return std::nullopt;
    auto* list = std::get_if<std::vector<TunnelRuntime>>(&u->value);
    if (!list) return std::nullopt;
    return list->size();
  };
  // Anything but an error turns into a default RuntimeError, whose message then fails the
  // comparison.
  auto error = [](const std::optional<RuntimeUpdate>& u) -> RuntimeError {
    if (!u) return {};
    auto* e = std::get_if<RuntimeError>(&u->value);
    return e ? *e : RuntimeError{};
  };
  EXPECT_EQ(tunnels(next_within(runtime, rx)), 0U);
  auto decode = error(next_within(runtime, rx));
  EXPECT_EQ(decode.stream, RuntimeStream::Tunnels);
  EXPECT_EQ(decode.message,
            "failed to decode /ws/tunnels: failed to decode response body: invalid type: map, "
            "expected a sequence");
  auto parse = error(next_within(runtime, rx));
  EXPECT_TRUE(parse.message.starts_with("failed to parse /ws/tunnels: ")) << parse.message;
  EXPECT_EQ(tunnels(next_within(runtime, rx)), 1U);
  // The close pushes nothing; the reconnection's first list comes next.
  EXPECT_EQ(tunnels(next_within(runtime, rx)), 0U);
  // The second connection's list has been received by now, so both handshakes are certain to be on
  // record.
  ASSERT_EQ(server.handshakes().size(), 2U);
  EXPECT_EQ(server.handshakes()[0].target, "/qb/ws/tunnels");
  EXPECT_EQ(server.handshakes()[0].authorization, "Bearer t");
  task.abort();
}

TEST(DashboardRuntimeSockets, AnUnreachableServerIsReportedPerStream) {
  rt::Runtime runtime;
  WsServer server(runtime);
  // Taken while the server still listens, because the closed acceptor can no longer tell it.
  const auto port = server.port();
  server.close();
  auto state = std::make_shared<ConnectionState>("http://127.0.0.1:" + std::to_string(port) + "/qb",
                                                 "t", std::nullopt);
  auto [tx, rx] = rt::unbounded_channel<RuntimeUpdate>();
  auto [re_tx, re_rx] = rt::watch_channel<std::uint64_t>(0);
  auto task = runtime.spawn(spawn_runtime_sockets(std::move(re_rx), ApiClient(state), std::move(tx),
                                                  {.retry_delay = 10ms, .max_failures = 5}));
  // The four streams run side by side and their updates mix in the channel. Sorting them by stream
  // keeps the order within each, which is what the checks below rely on.
  std::map<RuntimeStream, std::vector<std::string>> by_stream;
  // Four streams with five failed attempts and one closing message each: 4 * 6 = 24.
  for (int i = 0; i < 24; ++i) {
    auto update = next_within(runtime, rx);
    ASSERT_TRUE(update);
    // Throws if the update is a list, which fails the test: no server is there to send one.
    auto& e = std::get<RuntimeError>(update->value);
    by_stream[e.stream].push_back(e.message);
  }
  const std::vector<std::pair<RuntimeStream, std::string>> paths = {
      {RuntimeStream::Channels, "/ws/channels"},
      {RuntimeStream::Tunnels, "/ws/tunnels"},
      {RuntimeStream::Agents, "/ws/agents/runtime"},
      {RuntimeStream::Sessions, "/ws/sessions"}};
  for (const auto& [stream, path] : paths) {
    const auto& messages = by_stream[stream];
    ASSERT_EQ(messages.size(), 6U) << path;
    for (int i = 0; i < 5; ++i) {
      EXPECT_TRUE(messages[i].starts_with("failed to connect " + path + ": ")) << messages[i];
    }
    EXPECT_EQ(messages[5], path + " unreachable; gave up after 5 attempts");
  }
  // Dropping the reconnect sender ends the subscriptions that gave up, and the supervisor.
  re_tx = rt::watch_channel<std::uint64_t>(0).first;
  // The supervisor can be joined only when its four subscriptions have ended, so one join covers
  // them.
  EXPECT_TRUE(runtime.block_on(rt::with_timeout(10s, task.join())).has_value());
}

// qb_tui --once against the built desktop program on a temporary data folder.
TEST(DashboardProgram, OnceSummarisesTheRunningDaemonAndFailsWithCodeTwoWithoutIt) {
  testing::TempDir data{"dashboard-once"};
  testing::write_file(data.path() / "settings.json", R"({"onboarded":true})");
  testing::ScopedEnv env{"QUILLBAY_DATA_DIR", data.path().string()};
  // The variables are cleared so that a token or address set on the developer's machine cannot
  // take the place of what the data folder holds.
  testing::ScopedEnv no_token{"QUILLBAY_TOKEN", std::nullopt};
  testing::ScopedEnv no_auth_token{"QUILLBAY_AUTH_TOKEN", std::nullopt};
  testing::ScopedEnv no_base{"QUILLBAY_BASE_URL", std::nullopt};
  // Declared outside the block because it is filled while waiting for the daemon's output.
  std::string port;
  {
    // Port 0 lets the system choose, so the test does not clash with a running desktop program.
    // The child inherits QUILLBAY_DATA_DIR, which is why the environment is set up before it
    // starts.
    testing::Child daemon({QB_DESKTOP_PROGRAM, "--headless", "--port", "0"});
    static const std::regex kAddress(R"(http://127\.0\.0\.1:([0-9]+)/qb/)");
    // Skips other output until the line with the address. The loop also ends when no further line
    // comes, and the check after it reports the empty port.
    while (auto line = daemon.read_line(30s)) {
      std::smatch m;
      if (std::regex_search(*line, m, kAddress)) {
        port = m.str(1);
        break;
      }
    }
    ASSERT_FALSE(port.empty()) << "the desktop program printed no address";

    testing::Child once({QB_TUI_PROGRAM, "--once"});
    std::vector<std::string> lines;
    while (auto line = once.read_line(30s)) lines.push_back(*line);
    // Called after the output has been read to its end, so the child cannot be stuck on a full
    // pipe while the test waits for it.
    const int status = once.wait();
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    ASSERT_EQ(lines.size(), 3U);
    EXPECT_EQ(lines[0], "endpoint: http://127.0.0.1:" + port + "/qb");
    // The version is matched loosely with \S+, while the port must be the one the daemon printed.
    EXPECT_TRUE(std::regex_match(
        lines[1], std::regex("service: quillbay-server \\S+ mode=server port=" + port)))
        << lines[1];
    // The numbers depend on the daemon's state, so just the form of the line is checked.
    EXPECT_TRUE(std::regex_match(
        lines[2], std::regex("channels: [0-9]+ tunnels: [0-9]+ agents: [0-9]+ sessions: [0-9]+")))
        << lines[2];

    // The chat and a status socket with the bearer token of auth.json: the daemon admits both.
    {
      rt::Runtime runtime;
      // The daemon wrote this auth.json itself; the test adds no token of its own.
      auto state = resolve_startup_connection({.auth_file = (data.path() / "auth.json").string()});
      ASSERT_TRUE(state) << state.error().message();
      auto chat = start_chat(runtime, *state);
      auto connected = next_within(runtime, chat.events, 30s);
      ASSERT_TRUE(connected);
      EXPECT_EQ(describe(*connected), "connected");
      auto first = next_within(runtime, chat.events, 30s);
      ASSERT_TRUE(first);
      // The first thing after the connection must be a chat event the client could decode. A parse
      // or decode error would arrive as another kind, and its text is shown.
      EXPECT_EQ(first->kind, ChatSocketEvent::Kind::Event) << describe(*first);

      auto [tx, rx] = rt::unbounded_channel<RuntimeUpdate>();
      auto [re_tx, re_rx] = rt::watch_channel<std::uint64_t>(0);
      auto sessions = runtime.spawn(subscribe_runtime(RuntimeStream::Sessions, ApiClient(*state),
                                                      std::move(tx), std::move(re_rx)));
      auto list = next_within(runtime, rx, 30s);
      ASSERT_TRUE(list);
      // If an error came instead of the list, its message is printed with the failure.
      EXPECT_TRUE(std::holds_alternative<std::vector<SessionListItem>>(list->value))
          << (std::holds_alternative<RuntimeError>(list->value)
                  ? std::get<RuntimeError>(list->value).message
                  : "");
      sessions.abort();
      chat.task.abort();
    }
    ::kill(daemon.pid(), SIGTERM);
    // Waits until the daemon has ended, so its port is closed before the second qb_tui tries it.
    daemon.wait();
  }
  // The daemon is gone; its auth.json still names the port: nothing answers there.
  testing::Child down({QB_TUI_PROGRAM, "--once"});
  // No summary line may appear, not even the endpoint that the successful run prints first.
  EXPECT_FALSE(down.read_line(30s).has_value());
  const int status = down.wait();
  ASSERT_TRUE(WIFEXITED(status));
  // WEXITSTATUS has a meaning only after a normal exit, which the line before makes sure of.
  EXPECT_EQ(WEXITSTATUS(status), 2);
}

}  // namespace
}  // namespace qb::tui::client
