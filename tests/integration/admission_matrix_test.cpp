#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/rt/cancel.h"
#include "core/rt/runtime.h"
#include "core/rt/task.h"
#include "core/testing/temp_dir.h"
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

// Whether the guard of the route must let this attempt through.
bool must_admit(RouteGroup group, std::string_view pattern, Presented p) {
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
  // The token guard: the origin checks of these routes belong to their handlers.
  const bool mcp = pattern == "/mcp";
  switch (p) {
    case Presented::RightHeader:
    case Presented::RightQuery:
    case Presented::ForeignWithRight:
      return true;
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
      EXPECT_EQ(admitted, must_admit(route.group, route.pattern, p))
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
  // A Host that is not this machine's loopback (a rebinding page) is refused as well.
  const auto rebound = client.request("GET", "/qb/bridge/p/openai/v1/models",
                                      {{"x-api-key", kBridge}, {"Host", "evil.test"}});
  EXPECT_EQ(rebound.status, 403u);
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
