/*
 * Pins the admission checks and the origin rules they rest on, mostly as tables of named cases.
 * request_with builds a request in memory and the checks are called on it directly, with the path
 * as an argument, so no router or socket takes part. Some tests take one reading step alone, such
 * as the presented token or the Host; others run the guards that combine them. An empty optional
 * from a guard means admitted, and several tests turn it into status 0 or the word "admitted" to
 * compare in one step.
 */
#include "server/web_server/auth.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "server/web_server/origin.h"

namespace qb::server::web_server {
namespace {

// The four tokens share a length of 64 and differ in their letter, so a refusal can't be due to
// length alone.
const std::string kApi(64, 'a');
const std::string kMcp(64, 'm');
const std::string kBridge(64, 'b');
const std::string kAgent(64, 'g');

// The path field stays unset, since the guards take the path as an argument of their own. No Host
// is added: a test that needs a local request must pass one.
Request request_with(std::vector<http::Header> headers, std::string query = {},
                     std::string peer = "127.0.0.1") {
  Request r;
  r.headers = std::move(headers);
  r.query = std::move(query);
  // request_token looks at both the query and the target, so the two must agree: "token=q" gives
  // "/qb/api/settings?token=q", and an empty query leaves out the "?".
  r.target = "/qb/api/settings" + (r.query.empty() ? std::string() : "?" + r.query);
  r.peer = boost::asio::ip::make_address(peer);
  return r;
}

TEST(PresentedToken, BearerFormsAndTheQuery) {
  struct Case {
    const char* name;
    std::vector<http::Header> headers;
    std::string query;
    std::optional<std::string> token;
  };
  // An expected "" and std::nullopt are different results: "Bearer " presents an empty token and
  // ends the search, while a Basic or non-ASCII header presents none and lets the query speak. The
  // scheme word counts only as "Bearer " or "bearer ", each with a space, so capitals or a tab
  // give no token.
  const std::vector<Case> cases = {
      {"bearer", {{"Authorization", "Bearer tok"}}, "", "tok"},
      {"lower-case word", {{"authorization", "bearer tok"}}, "", "tok"},
      {"capital word ignored", {{"Authorization", "BEARER tok"}}, "", std::nullopt},
      {"tab instead of space", {{"Authorization", "Bearer\ttok"}}, "", std::nullopt},
      {"trimmed", {{"Authorization", "Bearer   tok  "}}, "", "tok"},
      {"empty bearer wins over query", {{"Authorization", "Bearer "}}, "token=q", ""},
      {"basic does not block query", {{"Authorization", "Basic eDp5"}}, "token=q", "q"},
      {"non-ascii header counts as absent", {{"Authorization", "Bearer t\x80"}}, "token=q", "q"},
      {"first token piece counts", {}, "a=1&token=T&token=W", "T"},
      {"case-sensitive name", {}, "Token=T", std::nullopt},
      {"prefix before the name", {}, "xtoken=T", std::nullopt},
      {"percent decoded", {}, "token=%61%62", "ab"},
      {"bad escape kept", {}, "token=%zz", "%zz"},
      {"plus stays a plus", {}, "token=a+b", "a+b"},
      {"decoded not UTF-8 comes back raw", {}, "token=%ff", "%ff"},
      {"no query", {}, "", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(auth::request_token(request_with(c.headers, c.query)), c.token) << c.name;
  }
}

TEST(Locality, LoopbackHostsAndPorts) {
  // Names are trimmed and lower-cased before they are compared, and a port may carry one plus
  // sign: "localhost:+80" leaves "+80", then "80".
  for (const char* accepted : {"LOCALHOST", "127.0.0.1:12358", "[::1]:12358", "localhost:+80",
                               "::1", "[::1]", " localhost "}) {
    EXPECT_TRUE(auth::is_loopback_host(accepted)) << accepted;
  }
  for (const char* refused :
       {"localhost:", "127.0.0.2", "[::1]:", "0.0.0.0:12358", "localhost:65536", "localhost:-1",
        "localhost:+", "evil.test", "localhost.evil.test", "[::2]:80"}) {
    EXPECT_FALSE(auth::is_loopback_host(refused)) << refused;
  }
}

TEST(Locality, PeerHostAndProxyHeadersAllCount) {
  struct Case {
    const char* name;
    std::string peer;
    std::vector<http::Header> headers;
    bool local;
  };
  const std::vector<Case> cases = {
      {"loopback v4", "127.0.0.1", {{"Host", "127.0.0.1:12358"}}, true},
      {"other 127/8", "127.3.4.5", {{"Host", "localhost"}}, true},
      {"loopback v6", "::1", {{"Host", "[::1]:12358"}}, true},
      {"mapped v4 is not loopback", "::ffff:127.0.0.1", {{"Host", "localhost"}}, false},
      {"remote peer", "10.0.0.2", {{"Host", "localhost"}}, false},
      {"no host", "127.0.0.1", {}, false},
      {"foreign host", "127.0.0.1", {{"Host", "evil.test"}}, false},
      {"forwarded for",
       "127.0.0.1",
       {{"Host", "localhost"}, {"X-Forwarded-For", "1.2.3.4"}},
       false},
      {"forwarded host", "127.0.0.1", {{"Host", "localhost"}, {"x-forwarded-host", ""}}, false},
      {"forwarded", "127.0.0.1", {{"Host", "localhost"}, {"Forwarded", "for=x"}}, false},
      {"funnel", "127.0.0.1", {{"Host", "localhost"}, {"Tailscale-Funnel-Request", "?1"}}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(auth::is_local_request(request_with(c.headers, "", c.peer)), c.local) << c.name;
  }
}

TEST(TokenGuard, ApiPathsExpectTheApiTokenAndMcpTheMcpToken) {
  const AuthState tokens{kApi, kMcp};
  struct Case {
    const char* path;
    std::string token;
    bool admitted;
  };
  // Only the exact path "/mcp" expects the MCP token. "/mcp/" is another path and takes the API
  // token, and so does an empty path, which is read as "/".
  const std::vector<Case> cases = {
      {"/api/settings", kApi, true}, {"/api/settings", kMcp, false},
      {"/api/settings", "", false},  {"/mcp", kMcp, true},
      {"/mcp", kApi, false},         {"/mcp/", kApi, true},
      {"/mcp/", kMcp, false},        {"", kApi, true},
  };
  for (const auto& c : cases) {
    // For the empty token this sends "Bearer " with nothing after it, so a token is presented and
    // fails the comparison, rather than being absent.
    auto r = request_with({{"Authorization", "Bearer " + c.token}});
    const auto refusal = auth::require_token(tokens, c.path, r, auth::TokenPlaces::Header);
    EXPECT_EQ(!refusal.has_value(), c.admitted) << c.path << " with " << c.token.substr(0, 1);
    if (!refusal) continue;
    // The view makes this a comparison of text; two plain char pointers would be compared by
    // address.
    if (std::string_view(c.path) == "/mcp") {
      EXPECT_EQ(refusal->status, 200u);
      EXPECT_EQ(refusal->body, auth::mcp_unauthorized_body());
      EXPECT_EQ(refusal->header("content-type"), "application/json");
    } else {
      EXPECT_EQ(refusal->status, 401u);
      EXPECT_TRUE(refusal->body.empty());
      EXPECT_TRUE(refusal->headers.empty());
    }
  }
  EXPECT_TRUE(auth::mcp_unauthorized_body().starts_with(
      R"({"jsonrpc":"2.0","id":null,"error":{"code":-32001,"message":"Unauthorized — Quillbay MCP)"));
}

// The query form counts only where the route takes it; a bearer header, even an empty one,
// still wins over the query there.
TEST(TokenGuard, TheQueryCountsOnlyWhereTheRouteTakesIt) {
  const AuthState tokens{kApi, kMcp};
  auto with_query = [](std::string query, http::Headers headers = {}) {
    return request_with(std::move(headers), std::move(query));
  };
  using P = auth::TokenPlaces;
  // A filled optional is a refusal, so EXPECT_TRUE means turned away and EXPECT_FALSE means
  // admitted. The same token in the same query is refused here and admitted next, with just the
  // TokenPlaces value changed.
  EXPECT_TRUE(auth::require_token(tokens, "/api/settings", with_query("token=" + kApi), P::Header));
  EXPECT_FALSE(
      auth::require_token(tokens, "/api/settings", with_query("token=" + kApi), P::HeaderOrQuery));
  EXPECT_FALSE(
      auth::require_token(tokens, "/mcp", with_query("a=1&token=" + kMcp), P::HeaderOrQuery));
  // The query holds the right MCP token, yet the empty bearer is what gets compared, so the call
  // is refused.
  EXPECT_TRUE(auth::require_token(tokens, "/mcp",
                                  with_query("token=" + kMcp, {{"Authorization", "Bearer "}}),
                                  P::HeaderOrQuery));
}

TEST(ModelApiGuard, LocalOnlyOwnOriginsAndTheRightClientKey) {
  // The empty function in last place makes the guard use the fixed agent token, kAgent.
  const auth::ModelApiKeys keys{kApi, kBridge, kAgent, {}};
  const http::Header host{"Host", "127.0.0.1:12358"};
  struct Case {
    const char* name;
    const char* path;
    std::vector<http::Header> extra;
    std::string peer;
    unsigned status;  // 0: admitted
  };
  // The 403 rows all carry the right key, which shows that peer, proxy headers and Origin are
  // judged before it. The 401 rows are local and send no Origin, so there the key decides. The
  // Host's port sets the accepted Origin port: localhost on 12358 passes and on 5181 doesn't.
  const std::vector<Case> cases = {
      {"bridge token in x-api-key",
       "/bridge/p/openai/v1/models",
       {{"x-api-key", kBridge}},
       "127.0.0.1",
       0},
      {"bridge token in x-goog-api-key",
       "/local-api/p/s/gemini/v1/models",
       {{"x-goog-api-key", kBridge}},
       "127.0.0.1",
       0},
      {"bridge token as bearer",
       "/bridge/p/openai/v1/models",
       {{"Authorization", "Bearer " + kBridge}},
       "127.0.0.1",
       0},
      {"blank x-api-key falls through to bearer",
       "/bridge/p/openai/v1/models",
       {{"x-api-key", "  "}, {"Authorization", "Bearer " + kBridge}},
       "127.0.0.1",
       0},
      {"wrong x-api-key beats a right goog key",
       "/bridge/p/openai/v1/models",
       {{"x-api-key", kApi}, {"x-goog-api-key", kBridge}},
       "127.0.0.1",
       401},
      {"no key: a local request alone is not enough",
       "/bridge/p/openai/v1/models",
       {},
       "127.0.0.1",
       401},
      {"the API token is not the bridge key",
       "/local-api/p/s/openai/v1/models",
       {{"x-api-key", kApi}},
       "127.0.0.1",
       401},
      {"agent token on local-agent",
       "/local-agent/a/p/v1/models",
       {{"x-api-key", kAgent}},
       "127.0.0.1",
       0},
      {"API token on local-agent",
       "/local-agent/a/p/v1/models",
       {{"x-api-key", kApi}},
       "127.0.0.1",
       0},
      {"bridge token on local-agent",
       "/local-agent/a/p/v1/models",
       {{"x-api-key", kBridge}},
       "127.0.0.1",
       401},
      {"web UI origin with key",
       "/bridge/p/openai/v1/models",
       {{"x-api-key", kBridge}, {"Origin", "http://localhost:12358"}},
       "127.0.0.1",
       0},
      {"dev server origin refused",
       "/bridge/p/openai/v1/models",
       {{"x-api-key", kBridge}, {"Origin", "http://localhost:5181"}},
       "127.0.0.1",
       403},
      {"foreign origin refused",
       "/bridge/p/openai/v1/models",
       {{"x-api-key", kBridge}, {"Origin", "https://evil.test"}},
       "127.0.0.1",
       403},
      {"forwarded refused even with key",
       "/bridge/p/openai/v1/models",
       {{"x-api-key", kBridge}, {"X-Forwarded-For", "1.2.3.4"}},
       "127.0.0.1",
       403},
      {"remote peer refused",
       "/bridge/p/openai/v1/models",
       {{"x-api-key", kBridge}},
       "10.1.1.1",
       403},
  };
  for (const auto& c : cases) {
    // Without a loopback Host each row would end in 403 before its key is read.
    std::vector<http::Header> headers{host};
    headers.insert(headers.end(), c.extra.begin(), c.extra.end());
    const auto refusal =
        auth::require_model_api_key(keys, c.path, request_with(headers, "", c.peer));
    EXPECT_EQ(refusal ? refusal->status : 0u, c.status) << c.name;
    // Only a refused key has an error body to search; the 403 answers have none.
    if (refusal && refusal->status == 401) {
      EXPECT_NE(refusal->body.find("\"type\":\"quillbay_bridge_error\""), std::string::npos);
    }
  }
}

TEST(ClientKey, NamedHeadersThenTheBearerValue) {
  struct Case {
    const char* name;
    std::vector<http::Header> headers;
    std::optional<std::string> key;
  };
  // x-api-key decides by being there at all, since x-goog-api-key is looked up only when it is
  // absent. A blank or non-ASCII x-api-key therefore falls through to the bearer value, past a
  // usable x-goog-api-key. Named keys come back as sent, " k1 " with its spaces, while a bearer
  // value is trimmed, and an empty one counts as no key.
  const std::vector<Case> cases = {
      {"x-api-key as sent", {{"x-api-key", " k1 "}}, " k1 "},
      {"x-goog-api-key", {{"x-goog-api-key", "k2"}}, "k2"},
      {"x-api-key before authorization",
       {{"Authorization", "Bearer k3"}, {"x-api-key", "k1"}},
       "k1"},
      {"first x-api-key", {{"x-api-key", "k1"}, {"x-api-key", "k9"}}, "k1"},
      {"blank x-api-key falls to the bearer",
       {{"x-api-key", "   "}, {"x-goog-api-key", "k2"}, {"Authorization", "Bearer k3"}},
       "k3"},
      {"blank x-api-key hides x-goog-api-key",
       {{"x-api-key", "  "}, {"x-goog-api-key", "k2"}},
       std::nullopt},
      {"non-ASCII x-api-key falls to the bearer",
       {{"x-api-key", "k\xc3\xa9"}, {"Authorization", "Bearer k3"}},
       "k3"},
      {"bearer with two spaces", {{"Authorization", "bearer  k3 "}}, "k3"},
      {"capital scheme", {{"Authorization", "BEARER k3"}}, std::nullopt},
      {"empty bearer", {{"Authorization", "Bearer   "}}, std::nullopt},
      {"basic scheme", {{"Authorization", "Basic a2V5"}}, std::nullopt},
      {"nothing", {}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(auth::client_key(c.headers), c.key) << c.name;
}

TEST(ClientKeyChecks, EachRouteFamilyWithItsTokensAndTexts) {
  // Folds a guard's result into one string, so that status, exact body and admission are compared
  // at once: "401 " and the JSON for a refusal, "admitted" for none.
  auto refusal = [](const std::optional<Response>& r) {
    return r ? std::to_string(r->status) + " " + r->body : std::string("admitted");
  };
  // Builds the whole expected refusal around a message, for the "invalid" texts as well as the
  // "missing" ones.
  const auto missing = [](const char* text) {
    return std::string("401 {\"error\":{\"message\":\"") + text +
           "\",\"type\":\"quillbay_bridge_error\"}}";
  };
  const http::Headers none;
  const http::Headers bridge{{"x-api-key", kBridge}};
  const http::Headers agent{{"x-api-key", kAgent}};
  const http::Headers api{{"Authorization", "Bearer " + kApi}};
  EXPECT_EQ(refusal(auth::check_local_api_key(kBridge, none)),
            missing("missing local API bridge client key"));
  // The API token is read as a key, just not the one this check accepts, so the answer is
  // "invalid" and not "missing".
  EXPECT_EQ(refusal(auth::check_local_api_key(kBridge, api)),
            missing("invalid local API bridge client key"));
  EXPECT_EQ(refusal(auth::check_local_api_key(kBridge, bridge)), "admitted");
  // A server without a token admits nobody, not even an empty key.
  EXPECT_EQ(refusal(auth::check_local_api_key("", {{"Authorization", "Bearer "}})),
            missing("missing local API bridge client key"));
  // A non-empty key gets past the missing-key step here and is then refused, because an empty
  // token matches nothing.
  EXPECT_EQ(refusal(auth::check_local_api_key("", bridge)),
            missing("invalid local API bridge client key"));

  EXPECT_EQ(refusal(auth::check_local_agent_key(kAgent, kApi, none)),
            missing("missing local agent API client key"));
  EXPECT_EQ(refusal(auth::check_local_agent_key(kAgent, kApi, bridge)),
            missing("invalid local agent API client key"));
  EXPECT_EQ(refusal(auth::check_local_agent_key(kAgent, kApi, agent)), "admitted");
  EXPECT_EQ(refusal(auth::check_local_agent_key(kAgent, kApi, api)), "admitted");
}

TEST(ModelApiGuard, ARotatedAgentTokenTakesEffectAtOnce) {
  std::string current = kAgent;
  // The lambda holds current by reference, so assigning to it below changes what the guard is told
  // on its next call. The fixed agent_token stays kAgent throughout, which lets the test show that
  // it is no fallback while the callback is set.
  const auth::ModelApiKeys keys{kApi, kBridge, kAgent, [&] { return current; }};
  const http::Header host{"Host", "127.0.0.1:12358"};
  auto status = [&](const std::string& key) {
    const auto refusal =
        auth::require_model_api_key(keys, "/local-agent/a/p/v1/models",
                                    request_with({host, {"x-api-key", key}}, "", "127.0.0.1"));
    return refusal ? refusal->status : 0u;
  };
  EXPECT_EQ(status(kAgent), 0u);
  current = std::string(64, 'r');
  EXPECT_EQ(status(kAgent), 401u);  // the rotated-out token no longer admits
  EXPECT_EQ(status(current), 0u);
  // The API token is compared separately, so rotating the agent token leaves it working.
  EXPECT_EQ(status(kApi), 0u);
}

TEST(Origins, ParseAndAllowedList) {
  // Parsing trims the text, lower-cases scheme and host, accepts the closing slash and fills in
  // the scheme's usual port, here 443 for https.
  const auto p = parse_origin(" HTTPS://Example.TEST/ ");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->scheme, "https");
  EXPECT_EQ(p->host, "example.test");
  EXPECT_EQ(p->port, 443);
  EXPECT_EQ(parse_origin("http://[::1]:80")->host, "::1");
  EXPECT_FALSE(parse_origin("null"));
  EXPECT_FALSE(parse_origin("http://"));
  EXPECT_FALSE(parse_origin("http://h:99999"));
  // The shell's scheme has no usual port to fill in, which is why the same origin with ":8080" is
  // refused in the table below.
  EXPECT_EQ(parse_origin(std::string(kShellScheme) + "://localhost")->port, std::nullopt);

  const std::vector<std::string> tunnels{"https://abc.tunnel.test"};
  struct Case {
    std::optional<std::string> origin;
    bool allowed;
  };
  const std::string shell = std::string(kShellScheme) + "://localhost";
  const std::string shell_http = "http://" + std::string(kShellHttpHost);
  // Scheme, host and port must all match. The tunnel with ":443" equals the listed one because 443
  // is the port https implies, while 8443 or plain http makes another origin; the shell's http
  // host behaves the same way with port 80. A request without an Origin is allowed, but the text
  // "null" is a value that doesn't parse, so it is refused.
  const std::vector<Case> cases = {
      {std::nullopt, true},
      {"http://localhost:12358", true},
      {"http://127.0.0.1:12358", true},
      {"http://[::1]:12358", true},
      {"http://localhost:12359", false},
      {"https://localhost:12358", false},
      {"http://localhost:5181", false},  // the UI's development server only with its setting
      {"null", false},
      {"https://abc.tunnel.test/", true},
      {"https://abc.tunnel.test:443", true},
      {"http://abc.tunnel.test", false},
      {"https://abc.tunnel.test:8443", false},
      {shell, true},
      {shell + ":8080", false},
      {shell_http, true},
      {shell_http + ":80", true},
      {shell_http + ":8080", false},
      {"https://evil.test", false},
      {"http://x\x01", true},  // not visible ASCII: counts as absent
  };
  for (const auto& c : cases) {
    http::Headers h;
    if (c.origin) h.push_back({"Origin", *c.origin});
    EXPECT_EQ(origin_allowed(h, 12358, tunnels), c.allowed) << c.origin.value_or("(none)");
  }
  // With the setting on, exactly the development server's origin is added.
  const std::pair<std::string, bool> dev_cases[] = {{"http://localhost:5181", true},
                                                    {"http://127.0.0.1:5181", false},
                                                    {"https://localhost:5181", false},
                                                    {"http://localhost:5182", false}};
  // The refused rows each change one part of the allowed origin: the host, the scheme or the port.
  for (const auto& [origin, allowed] : dev_cases) {
    http::Headers h{{"Origin", origin}};
    // The fourth argument turns the setting on; the table above leaves it out and expects this
    // same development origin to be refused.
    EXPECT_EQ(origin_allowed(h, 12358, tunnels, true), allowed) << origin;
  }
}

}  // namespace
}  // namespace qb::server::web_server
