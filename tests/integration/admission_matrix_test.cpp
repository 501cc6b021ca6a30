#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/rt/cancel.h"
#include "core/rt/runtime.h"
#include "core/rt/task.h"
#include "core/testing/temp_dir.h"
#include "server/preview/router.h"
#include "server/routes.h"
#include "server/web_server/auth.h"
#include "server/web_server/listener.h"
#include "server/web_server/router.h"
#include "server/web_server/state.h"
#include "server/web_server/static_files.h"
#include "tests/integration/admission_client.h"

namespace qb::server::web_server {
namespace {

const std::string kApi(64, 'a');
const std::string kMcp(64, 'c');
const std::string kBridge(64, 'b');
const std::string kAgent(64, 'd');
const std::string kWrong(64, 'e');

using Headers = std::vector<std::pair<std::string, std::string>>;

// The target of a route pattern with every parameter filled.
std::string target_of(std::string_view pattern) {
  std::string out = "/qb";
  std::size_t i = 0;
  while (i < pattern.size()) {
    if (pattern[i] == '{') {
      out += "p1";
      i = pattern.find('}', i) + 1;
    } else {
      out += pattern[i++];
    }
  }
  return out;
}

enum class Presented {
  None,
  Wrong,
  RightHeader,
  RightQuery,
  Api,
  Mcp,
  Bridge,
  Agent,
  Foreign,
  ForeignWithRight
};

const char* name_of(Presented p) {
  switch (p) {
    case Presented::None:
      return "no token";
    case Presented::Wrong:
      return "wrong token";
    case Presented::RightHeader:
      return "right token in header";
    case Presented::RightQuery:
      return "right token in query";
    case Presented::Api:
      return "API token";
    case Presented::Mcp:
      return "MCP token";
    case Presented::Bridge:
      return "bridge token";
    case Presented::Agent:
      return "agent token";
    case Presented::Foreign:
      return "foreign Origin";
    case Presented::ForeignWithRight:
      return "foreign Origin with the right token";
  }
  return "";
}

// The token a route of this group and path takes.
std::string right_token(RouteGroup group, std::string_view pattern) {
  if (group == RouteGroup::Api) return pattern == "/mcp" ? kMcp : kApi;
  if (group == RouteGroup::ModelApi) return pattern.starts_with("/local-agent/") ? kAgent : kBridge;
  return {};
}

// Model-API routes take their key in the key headers; everything else as a bearer value.
Headers token_headers(RouteGroup group, const std::string& token) {
  if (group == RouteGroup::ModelApi) return {{"x-api-key", token}};
  return {{"Authorization", "Bearer " + token}};
}

struct Attempt {
  Headers headers;
  std::string query;
};

Attempt attempt_for(RouteGroup group, std::string_view pattern, Presented p) {
  const auto right = right_token(group, pattern);
  switch (p) {
    case Presented::None:
      return {};
    case Presented::Wrong:
      return {token_headers(group, kWrong), ""};
    case Presented::RightHeader:
      return {token_headers(group, right.empty() ? kApi : right), ""};
    case Presented::RightQuery:
      return {{}, "token=" + (right.empty() ? kApi : right)};
    case Presented::Api:
      return {token_headers(group, kApi), ""};
    case Presented::Mcp:
      return {token_headers(group, kMcp), ""};
    case Presented::Bridge:
      return {token_headers(group, kBridge), ""};
    case Presented::Agent:
      return {token_headers(group, kAgent), ""};
    case Presented::Foreign:
      return {{{"Origin", "https://evil.test"}}, ""};
    case Presented::ForeignWithRight: {
      auto h = token_headers(group, right.empty() ? kApi : right);
      h.emplace_back("Origin", "https://evil.test");
      return {h, ""};
    }
  }
  return {};
}

// Whether the guard of the route must let this attempt through (`ws`: a websocket route, asked
// for an upgrade).
bool must_admit(RouteGroup group, std::string_view pattern, bool ws, Presented p) {
  // The public routes have no guard (the preview routes live on a listener of their own).
  if (group == RouteGroup::Public) return true;
  const bool agent = pattern.starts_with("/local-agent/");
  if (group == RouteGroup::ModelApi) {
    // Client keys come only in headers; a foreign page is refused whatever it presents.
    switch (p) {
      case Presented::RightHeader:
        return true;
      case Presented::Api:
        return agent;
      case Presented::Bridge:
        return !agent;
      case Presented::Agent:
        return agent;
      default:
        return false;
    }
  }
  // The token guard: the API routes take the token in the Authorization header; the query
  // only on a websocket upgrade (a browser can send nothing else) and on the MCP endpoint (the
  // address agents are given). A websocket takes pages of the program's own origins only; the
  // other routes' origin checks belong to their handlers.
  const bool mcp = pattern == "/mcp";
  switch (p) {
    case Presented::RightHeader:
      return true;
    case Presented::RightQuery:
      return ws || mcp;
    case Presented::ForeignWithRight:
      return !ws;
    case Presented::Api:
      return !mcp;
    case Presented::Mcp:
      return mcp;
    default:
      return false;
  }
}

// The program's route table on a fresh listener, each handler replaced by the admission stub.
std::shared_ptr<Listener> serve_table_with_stub_handlers(rt::Runtime& runtime) {
  auto bound = runtime.block_on(Listener::bind(runtime.executor(), 0));
  EXPECT_TRUE(bound) << bound.error();
  auto listener = *bound;
  WebServerState state;
  state.port = listener->port();
  RouterSetup setup;
  setup.tokens = {kApi, kMcp};
  setup.bridge_token = kBridge;
  setup.agent_token = kAgent;
  setup.stub_handlers = true;
  listener->attach(make_router(state, setup, routes::table()));
  return listener;
}

TEST(AdmissionMatrix, EveryRouteAdmitsOnlyItsTokenAndThePublicGroupIsOpen) {
  rt::Runtime runtime;
  auto listener = serve_table_with_stub_handlers(runtime);

  WebClient client(listener->port());
  const std::vector<Presented> presented = {Presented::None,        Presented::Wrong,
                                            Presented::RightHeader, Presented::RightQuery,
                                            Presented::Api,         Presented::Mcp,
                                            Presented::Bridge,      Presented::Agent,
                                            Presented::Foreign,     Presented::ForeignWithRight};
  int checked = 0;
  for (const auto& route : routes::table()) {
    const bool ws = std::holds_alternative<WsHandler>(route.handler);
    for (const auto p : presented) {
      auto attempt = attempt_for(route.group, route.pattern, p);
      auto target = target_of(route.pattern);
      if (!attempt.query.empty()) target += "?" + attempt.query;
      if (ws) {
        attempt.headers.emplace_back("Connection", "Upgrade");
        attempt.headers.emplace_back("Upgrade", "websocket");
        attempt.headers.emplace_back("Sec-WebSocket-Version", "13");
        attempt.headers.emplace_back("Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ==");
      }
      const auto method = std::string(method_text(route.method));
      const auto answer =
          client.request(method, target, attempt.headers, method == "GET" ? "" : "{}");
      const bool admitted = answer.status == 204 && answer.header("x-qb-admitted") == route.pattern;
      const std::string what = method + " " + std::string(route.pattern) + " with " + name_of(p);
      EXPECT_EQ(admitted, must_admit(route.group, route.pattern, ws, p))
          << what << " answered " << answer.status;
      if (!admitted) {
        // A refusal is the guard's own: an empty 401/403, or the MCP error object.
        if (route.pattern == "/mcp") {
          EXPECT_EQ(answer.status, 200u) << what;
          EXPECT_EQ(answer.body, auth::mcp_unauthorized_body()) << what;
        } else if (route.group == RouteGroup::ModelApi && answer.status == 401) {
          EXPECT_NE(answer.body.find("quillbay_bridge_error"), std::string::npos) << what;
        } else {
          EXPECT_TRUE(answer.status == 401 || answer.status == 403) << what << " " << answer.status;
          EXPECT_TRUE(answer.body.empty()) << what;
        }
      }
      ++checked;
    }
  }
  // 72 paths with 80 methods between them, each with every kind of attempt (the preview pages
  // have a listener of their own).
  EXPECT_EQ(checked, 80 * static_cast<int>(presented.size()));
  listener->close();
}

TEST(AdmissionMatrix, ForwardedRequestsNeverReachTheModelApi) {
  rt::Runtime runtime;
  auto listener = serve_table_with_stub_handlers(runtime);
  WebClient client(listener->port());
  for (const char* proxy :
       {"X-Forwarded-For", "X-Forwarded-Host", "Forwarded", "Tailscale-Funnel-Request"}) {
    const auto a = client.request("GET", "/qb/bridge/p/openai/v1/models",
                                  {{"x-api-key", kBridge}, {proxy, "1"}});
    EXPECT_EQ(a.status, 403u) << proxy;
  }
  // A Host that is not this machine's loopback (a rebinding page) is refused by the listener.
  const auto rebound = client.request("GET", "/qb/bridge/p/openai/v1/models",
                                      {{"x-api-key", kBridge}, {"Host", "evil.test"}});
  EXPECT_EQ(rebound.status, 421u);
  listener->close();
}

// What a client on this machine sees of a request the server will not read: the status line,
// read while another thread keeps sending the body until the server closes.
struct UnreadBody {
  unsigned status = 0;
  std::string answer;
  std::size_t sent = 0;  // body bytes the socket took before the server closed
};

UnreadBody send_unread(std::uint16_t port, const std::string& head, std::size_t length) {
  UnreadBody out;
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return out;
  }
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  (void)::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
  std::atomic<std::size_t> sent{0};
  std::thread writer([&] {
    static const std::string chunk(1 << 20, 'x');
    while (sent < length) {
      const auto n = ::send(fd, chunk.data(), std::min(chunk.size(), length - sent), MSG_NOSIGNAL);
      if (n <= 0) return;
      sent += static_cast<std::size_t>(n);
    }
  });
  char buf[4096];
  for (;;) {
    const auto n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.answer.append(buf, static_cast<std::size_t>(n));
  }
  ::shutdown(fd, SHUT_RDWR);
  writer.join();
  ::close(fd);
  out.sent = sent;
  if (out.answer.starts_with("HTTP/1.1 ")) out.status = std::stoul(out.answer.substr(9, 3));
  return out;
}

std::string head_with_length(std::string_view method, const std::string& target, std::uint16_t port,
                             std::size_t length, const std::string& extra = {}) {
  return std::string(method) + " " + target +
         " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
         "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(length) +
         "\r\n" + extra + "\r\n";
}

std::size_t resident_bytes() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmRSS:")) return std::stoul(line.substr(6)) * 1024;
  }
  return 0;
}

constexpr std::size_t kSixtyMegabytes = 60u << 20;

// Every route of the table decides on the head: a request without its credentials (or over the
// route's body limit) that announces 60 MB gets its status while the body is still coming, and
// the server closes after reading at most a little of it.
TEST(AdmissionMatrix, TheHeadAloneDecidesAndRefusedBodiesAreNotRead) {
  rt::Runtime runtime;
  auto listener = serve_table_with_stub_handlers(runtime);
  const auto port = listener->port();
  for (const auto& route : routes::table()) {
    const auto method = std::string(method_text(route.method));
    const auto what = method + " " + std::string(route.pattern);
    const auto unread =
        send_unread(port, head_with_length(method, target_of(route.pattern), port, kSixtyMegabytes),
                    kSixtyMegabytes);
    unsigned expected = 401;
    if (route.pattern == "/mcp") expected = 200;            // the JSON-RPC refusal
    if (route.group == RouteGroup::Public) expected = 413;  // no guard: over the body limit
    EXPECT_EQ(unread.status, expected) << what << "\n" << unread.answer;
    EXPECT_NE(unread.answer.find("Connection: close"), std::string::npos) << what;
    // The socket buffers and the bounded drain, never the 60 MB.
    EXPECT_LT(unread.sent, 16u << 20) << what;
  }

  // Sixteen uploads at once without a token leave the program's memory where it was.
  const auto before = resident_bytes();
  std::vector<std::thread> uploads;
  std::atomic<int> refused{0};
  for (int i = 0; i < 16; ++i) {
    uploads.emplace_back([&] {
      const auto unread =
          send_unread(port, head_with_length("POST", "/qb/api/chat/uploads", port, kSixtyMegabytes),
                      kSixtyMegabytes);
      if (unread.status == 401) ++refused;
    });
  }
  for (auto& t : uploads) t.join();
  EXPECT_EQ(refused, 16);
  const auto after = resident_bytes();
  EXPECT_LT(after, before + (256u << 20)) << before << " -> " << after;

  // An admitted upload is read whole; one over the limit is refused from its length alone.
  WebClient client(port);
  const auto admitted =
      client.request("POST", "/qb/api/chat/uploads", {{"Authorization", "Bearer " + kApi}},
                     std::string(1 << 20, 'x'));
  EXPECT_EQ(admitted.status, 204u);
  const auto over =
      send_unread(port,
                  head_with_length("POST", "/qb/api/chat/uploads", port, (64u << 20) + 1,
                                   "Authorization: Bearer " + kApi + "\r\n"),
                  (64u << 20) + 1);
  EXPECT_EQ(over.status, 413u);
  EXPECT_LT(over.sent, 16u << 20);
  listener->close();
}

// The three listeners of a run each admit only a Host that names them: 127.0.0.1, localhost or
// [::1] with their own port, or a running tunnel's public host; no Host or two is 400.
TEST(AdmissionMatrix, EveryListenerChecksTheHost) {
  rt::Runtime runtime;
  auto daemon = serve_table_with_stub_handlers(runtime);
  std::vector<std::string> tunnels;
  std::mutex tunnels_mu;
  daemon->admit_public_hosts([&] {
    std::lock_guard lk(tunnels_mu);
    return tunnels;
  });
  auto bind = [&] { return *runtime.block_on(Listener::bind(runtime.executor(), 0)); };
  auto pages = bind();
  auto proxy = bind();
  preview::PreviewSite site;
  site.state.port = daemon->port();
  site.tokens = {kApi, kMcp};
  site.origins = {daemon->port(), pages->port(), proxy->port()};
  pages->attach(preview::make_pages_router(site));
  proxy->attach(preview::make_proxy_router(site, preview::ProxyForwarder{}));

  struct Where {
    std::string name;
    std::shared_ptr<Listener> listener;
    std::string target;
    unsigned admitted;  // the status of that target once past the Host check
  };
  const Where listeners[] = {
      {"daemon", daemon, "/qb/api/service/health", 204},
      {"preview pages", pages, "/qb/nothing", 404},
      {"dev-server proxy", proxy, "/", 307},
  };
  for (const auto& where : listeners) {
    const auto port = std::to_string(where.listener->port());
    const auto other =
        std::to_string(where.listener->port() == 65535 ? 1 : where.listener->port() + 1);
    struct Case {
      std::vector<std::pair<std::string, std::string>> hosts;
      unsigned status;
    };
    const std::vector<Case> cases = {
        {{{"Host", "127.0.0.1:" + port}}, where.admitted},
        {{{"Host", "localhost:" + port}}, where.admitted},
        {{{"Host", "[::1]:" + port}}, where.admitted},
        {{{"Host", "LOCALHOST:" + port}}, where.admitted},
        {{{"Host", "evil.example:" + port}}, 421},
        {{{"Host", "evil.example"}}, 421},
        {{{"Host", "127.0.0.1"}}, 421},
        {{{"Host", "127.0.0.1:" + other}}, 421},
        {{{"Host", "127.0.0.2:" + port}}, 421},
        {{{"Host", "abc.trycloudflare.com"}}, 421},
        {{{"Host", "127.0.0.1:" + port}, {"Host", "127.0.0.1:" + port}}, 400},
    };
    WebClient client(where.listener->port());
    for (const auto& c : cases) {
      const auto answer = client.request("GET", where.target, c.hosts);
      EXPECT_EQ(answer.status, c.status) << where.name << " " << c.hosts.front().second;
    }
    // No Host at all (an HTTP/1.0 request).
    const auto none =
        send_unread(where.listener->port(), "GET " + where.target + " HTTP/1.0\r\n\r\n", 0);
    EXPECT_EQ(none.status, 400u) << where.name;
    // A websocket upgrade meets the same check before any route.
    const auto upgrade = client.request("GET", "/qb/ws/chat?token=" + kApi,
                                        {{"Host", "evil.example:" + port},
                                         {"Connection", "Upgrade"},
                                         {"Upgrade", "websocket"},
                                         {"Sec-WebSocket-Version", "13"},
                                         {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="}});
    EXPECT_EQ(upgrade.status, 421u) << where.name;
  }

  // The daemon's listener takes a running tunnel's public host, and stops when the tunnel does.
  WebClient client(daemon->port());
  auto through_tunnel = [&](const std::string& host) {
    return client.request("GET", "/qb/api/pair/status", {{"Host", host}}).status;
  };
  {
    std::lock_guard lk(tunnels_mu);
    tunnels = {"https://abc.trycloudflare.com/"};
  }
  EXPECT_EQ(through_tunnel("abc.trycloudflare.com"), 204u);
  EXPECT_EQ(through_tunnel("abc.trycloudflare.com:443"), 204u);
  EXPECT_EQ(through_tunnel("abc.trycloudflare.com:8080"), 421u);
  {
    std::lock_guard lk(tunnels_mu);
    tunnels.clear();
  }
  EXPECT_EQ(through_tunnel("abc.trycloudflare.com"), 421u);
  daemon->close();
  pages->close();
  proxy->close();
}

// Every websocket of the table takes pages of the program's own origins only, whatever token
// it is given: an opaque "null", a file page or another site is refused before the handler.
TEST(AdmissionMatrix, EveryWebsocketChecksTheOrigin) {
  rt::Runtime runtime;
  auto listener = serve_table_with_stub_handlers(runtime);
  const auto port = std::to_string(listener->port());
  WebClient client(listener->port());
  const struct {
    std::optional<std::string> origin;
    bool admitted;
  } origins[] = {
      {std::nullopt, true},
      {"http://127.0.0.1:" + port, true},
      {"http://localhost:" + port, true},
      {"null", false},
      {"file://", false},
      {"https://evil.test", false},
      {"http://127.0.0.1:1", false},
  };
  int sockets = 0;
  for (const auto& route : routes::table()) {
    if (!std::holds_alternative<WsHandler>(route.handler)) continue;
    ++sockets;
    for (const auto& o : origins) {
      Headers headers{{"Connection", "Upgrade"},
                      {"Upgrade", "websocket"},
                      {"Sec-WebSocket-Version", "13"},
                      {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="}};
      if (o.origin) headers.emplace_back("Origin", *o.origin);
      const auto answer =
          client.request("GET", target_of(route.pattern) + "?token=" + kApi, headers);
      EXPECT_EQ(answer.status, o.admitted ? 204u : 403u)
          << route.pattern << " from " << o.origin.value_or("no Origin");
    }
  }
  EXPECT_GT(sockets, 0);
  listener->close();
}

TEST(ServedRoutes, BuildRouterServesUntilShutdownThenTheListenerAnswers503) {
  rt::Runtime runtime;
  auto listener = *runtime.block_on(Listener::bind(runtime.executor(), 0));
  testing::TempDir dir("noui");
  RouterInputs inputs;
  inputs.listener = listener;
  inputs.web_dist = dir / "missing";  // a fresh machine: no web UI
  inputs.tokens = {kApi, kMcp};
  inputs.bridge_token = std::make_shared<const std::string>(kBridge);
  inputs.agent_token = std::make_shared<const std::string>(kAgent);
  inputs.routes = routes::table();
  auto [stop, flag] = rt::cancel_flag();
  ::testing::internal::CaptureStdout();
  auto serving = runtime.spawn(build_router(std::move(inputs), std::move(flag)));
  WebClient client(listener->port());
  // The page and a guarded route are served as soon as the task has attached them.
  WebAnswer page;
  for (int i = 0; i < 200 && page.status != 200; ++i) page = client.request("GET", "/qb/");
  EXPECT_EQ(page.status, 200u);
  EXPECT_EQ(page.body, builtin_index_page());
  EXPECT_EQ(client.request("GET", "/qb/api/settings").status, 401u);
  const auto out = ::testing::internal::GetCapturedStdout();
  const auto port = std::to_string(listener->port());
  EXPECT_NE(out.find("[Quillbay] Web dashboard: http://127.0.0.1:" + port + "/qb/, serving from "),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("[Quillbay] Web server listening on http://127.0.0.1:" + port + "\n"),
            std::string::npos)
      << out;
  stop.send(true);
  auto done = runtime.block_on(serving.join());
  ASSERT_TRUE(done.has_value());
  EXPECT_TRUE(done->has_value());
  EXPECT_EQ(client.request("GET", "/qb/").status, 503u);
  listener->close();
}

}  // namespace
}  // namespace qb::server::web_server
