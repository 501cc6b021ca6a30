/*
 * Checks the reading of Retry-After on its own, then runs the retry loop and the error forwarding
 * against a local HTTP server. Routes set up by serve number their requests and put that number in
 * the body, so the count and the body together show which attempt was answered. The retry tests
 * hand in their policy, so the current settings play no part. The forwarding tests that record
 * read the records back in the order they were written, one next_record call for each.
 */
#include "server/bridge/upstream_send.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "core/json/parse.h"
#include "core/rt/runtime.h"
#include "core/testing/http_server.h"
#include "server/bridge/upstream_send_test_support.h"

namespace qb::server::bridge::upstream {
namespace {

using namespace std::chrono_literals;

// The policy's delay of 9 differs from every number that parses in the table, so a result of 9 can
// only be the fallback.
TEST(RetryAfter, WholeSecondsOrThePolicysDelay) {
  const config::Retry429Settings policy{.enabled = true, .max_retries = 10, .delay_seconds = 9};
  struct Case {
    std::optional<std::string> header;
    std::uint64_t seconds;
  };
  const std::vector<Case> cases = {
      {"120", 120},
      {"+5", 5},
      {" 7\t", 7},
      {"0", 0},
      {"18446744073709551615", 18446744073709551615u},
      {"18446744073709551616", 9},  // overflow
      {"1.5", 9},
      {"-1", 9},
      {"++5", 9},
      {"+", 9},
      {"", 9},
      {"5s", 9},
      {"Wed, 21 Oct 2015 07:28:00 GMT", 9},
      {"\xd9\xa5", 9},  // a digit of another script
      {std::nullopt, 9},
  };
  for (const auto& c : cases) {
    http::Headers headers = {{"Content-Type", "application/json"}};
    // A row with nullopt leaves the header out, while the row with "" adds an empty one; both must
    // end at the policy's delay.
    if (c.header) headers.push_back({"Retry-After", *c.header});
    EXPECT_EQ(retry_after(headers, policy), c.seconds) << c.header.value_or("(none)");
  }
  // The first of several headers counts.
  EXPECT_EQ(retry_after({{"retry-after", "x"}, {"Retry-After", "3"}}, policy), 9u);
}

struct Answer {
  int status;
  http::Headers headers;
};

// What one call produced, seen from both ends: requests comes from the server's counter, the rest
// from the client's side.
struct Outcome {
  int status = 0;  // 0: ended without an answer
  bool transport_error = false;
  std::string retry_after;
  std::string body;
  int requests = 0;
  std::chrono::steady_clock::duration took{};
};

// Holds the runtime, server and client of one test. A test sets up a path with serve, then passes
// the returned counter to send, which reads it once the call has ended.
class UpstreamSendTest : public ::testing::Test {
 protected:
  // Serves `path`, answering the n-th request with answers[n] (the last one once they run out);
  // `after_answer` runs on the server after each answer.
  std::shared_ptr<std::atomic<int>> serve(const std::string& path, std::vector<Answer> answers,
                                          std::function<void()> after_answer = {}) {
    auto seen = std::make_shared<std::atomic<int>>(0);
    server_.route(path,
                  [answers = std::move(answers), seen,
                   after_answer](testing::HttpExchange& exchange) -> boost::asio::awaitable<void> {
                    const auto n = static_cast<std::size_t>(seen->fetch_add(1));
                    // With two answers, requests 0 and 1 take their own entries and request 2
                    // takes entry 1 again. The list must not be empty, as size() - 1 would then
                    // wrap around.
                    const auto& answer = answers[std::min(n, answers.size() - 1)];
                    co_await exchange.reply(answer.status, "body " + std::to_string(n),
                                            answer.headers);
                    // Runs after the reply is written, so a cancel flag raised here cannot keep
                    // the first request from reaching the server.
                    if (after_answer) after_answer();
                  });
    return seen;
  }

  Outcome send(const std::string& path, const std::shared_ptr<std::atomic<int>>& seen,
               const config::Retry429Settings& policy, rt::CancelReceiver* client_gone = nullptr) {
    const auto start = std::chrono::steady_clock::now();
    Outcome out;
    // The coroutine uses the locals by reference, which holds because block_on returns only after
    // it has finished.
    runtime_.block_on([&]() -> boost::asio::awaitable<void> {
      http::Request request{.method = http::Method::Post,
                            .url = server_.url(path),
                            .headers = {{"Content-Type", "application/json"}},
                            .body = "{}"};
      auto sent = co_await send_with_429_retry(client_, std::move(request), std::nullopt,
                                               client_gone, policy);
      if (!sent) {
        // A call ended by client_gone carries no error, so this separates it from a transport
        // failure; status is 0 in both.
        out.transport_error = sent.error().error.has_value();
        co_return;
      }
      out.status = sent->status();
      out.retry_after = std::string(sent->header("Retry-After").value_or(""));
      auto body = co_await sent->read_all();
      if (body) out.body = *body;
    }());
    out.took = std::chrono::steady_clock::now() - start;
    out.requests = seen->load();
    return out;
  }

  // Declared before the server, which is built from it, and therefore destroyed after it.
  rt::Runtime runtime_;
  testing::HttpServer server_{runtime_};
  http::Client client_{http::Options{.redirects = {.max = 0}}};
};

// A wait of zero seconds lets the retry rows run without sleeping.
const Answer k429Now{429, {{"Retry-After", "0"}}};
const Answer kOk{200, {}};

// Status alone would not tell used-up retries from none taken, so each row also gives the number
// of requests: the row that is 429 every time needs 3, the 61-second row 1. In the last row five
// 429s and a success make 6.
TEST_F(UpstreamSendTest, RetriesFollowThePolicyAndTheProvidersWait) {
  // The one-second delay is used only by the row with the HTTP date, which really waits; the other
  // rows with this policy name their own wait or are not retried.
  const config::Retry429Settings two{.enabled = true, .max_retries = 2, .delay_seconds = 1};
  struct Case {
    const char* name;
    std::vector<Answer> answers;
    config::Retry429Settings policy;
    int status;
    int requests;
    std::string retry_after;
  };
  const std::vector<Case> cases = {
      {"always 429: 1 + max_retries sends, the last 429 answers", {k429Now}, two, 429, 3, "0"},
      {"429 then success", {k429Now, kOk}, two, 200, 2, ""},
      {"a wait above a minute is not taken",
       {{429, {{"Retry-After", "61"}}}, kOk},
       two,
       429,
       1,
       "61"},
      {"an HTTP date waits the policy's delay",
       {{429, {{"Retry-After", "Wed, 21 Oct 2015 07:28:00 GMT"}}}, kOk},
       two,
       200,
       2,
       ""},
      {"other errors are not retried", {{503, {}}, kOk}, two, 503, 1, ""},
      {"retries off", {k429Now, kOk}, {.enabled = false}, 429, 1, "0"},
      {"no retries allowed", {k429Now, kOk}, {.enabled = true, .max_retries = 0}, 429, 1, "0"},
      {"no limit",
       {k429Now, k429Now, k429Now, k429Now, k429Now, kOk},
       {.enabled = true, .max_retries = std::nullopt},
       200,
       6,
       ""},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = "/case" + std::to_string(n++);
    const auto seen = serve(path, c.answers);
    const auto out = send(path, seen, c.policy);
    EXPECT_EQ(out.status, c.status);
    EXPECT_EQ(out.requests, c.requests);
    EXPECT_EQ(out.retry_after, c.retry_after);
    // The answer is the last attempt's, read whole.
    EXPECT_EQ(out.body, "body " + std::to_string(c.requests - 1));
  }
}

// A wait of 30 seconds is below the limit of 60, so the loop would take it. The flag raised after
// the first reply must end the call, and the bound of 10 seconds shows that the wait was not sat
// through.
TEST_F(UpstreamSendTest, AClientThatLeavesEndsTheRetryWait) {
  auto [gone, gone_flag] = rt::cancel_flag();
  const auto seen = serve("/slow", {{429, {{"Retry-After", "30"}}}, kOk},
                          [gone = std::move(gone)] { gone.send(true); });
  const auto out = send("/slow", seen, {.enabled = true, .max_retries = 3}, &gone_flag);
  EXPECT_EQ(out.status, 0);
  EXPECT_FALSE(out.transport_error);
  EXPECT_EQ(out.requests, 1);
  EXPECT_LT(out.took, 10s);
}

// The status arrives before the body breaks off, so the retry loop has already returned its 200
// and the three allowed retries stay unused.
TEST_F(UpstreamSendTest, AnAnswerThatBreaksOffIsNotSentAgain) {
  auto seen = std::make_shared<std::atomic<int>>(0);
  const auto broken = testing::http_close_early(1000, "partial");
  server_.route("/broken", [seen, broken](testing::HttpExchange& exchange) {
    seen->fetch_add(1);
    return broken(exchange);
  });
  const auto out = send("/broken", seen, {.enabled = true, .max_retries = 3});
  EXPECT_EQ(out.status, 200);
  EXPECT_EQ(out.requests, 1);

  // A transport failure is not retried either.
  const auto refused = runtime_.block_on([&]() -> boost::asio::awaitable<bool> {
    // Relies on nothing listening at this local port, so that the call fails without ever having a
    // status.
    http::Request request{.method = http::Method::Post, .url = "http://127.0.0.1:9/x"};
    auto sent = co_await send_with_429_retry(client_, std::move(request), std::nullopt, nullptr,
                                             {.enabled = true, .max_retries = 3});
    co_return !sent && sent.error().error.has_value();
  }());
  EXPECT_TRUE(refused);
}

class ForwardErrorTest : public FakeUpstream {
 protected:
  // Takes over the answer that answer_of supplies for the path, its body still unread, and returns
  // what the client would get.
  web_server::Response forward(const std::string& path,
                               const std::optional<web_server::BridgeRecordContext>& recording,
                               const std::optional<std::string>& label = std::nullopt) {
    return answer_of(path, [&](http::ResponseStream response) {
      return forward_error_response(std::move(response), recording, label);
    });
  }
};

// The refusal that content_risk_error replaces when a label is given. The table below also sends
// it without a label, where it must pass unchanged.
constexpr std::string_view kContentRisk =
    R"({"error":{"message":"Content Exists Risk","type":"invalid_request_error"}})";
const std::string kLabel =
    "Web search fallback failed after sending search results to the upstream model";

// A replacement needs both a label and a matching body. The last two rows give one without the
// other, and both bodies must come through byte for byte.
TEST_F(ForwardErrorTest, StatusContentTypeAndBodyArePassedOn) {
  struct Case {
    const char* name;
    int status;
    http::Headers headers;
    std::string body;
    std::optional<std::string> label;
    unsigned client_status;
    std::string content_type;
    std::string retry_after;  // empty: none
  };
  const std::string unauthorized = R"({"error":{"message":"invalid x-api-key"}})";
  const std::vector<Case> cases = {
      {"401 with its own content type; other headers stay behind",
       401,
       {{"Content-Type", "application/json; charset=utf-8"},
        {"X-Request-Id", "up-1"},
        {"Set-Cookie", "s=1"}},
       unauthorized,
       std::nullopt,
       401,
       "application/json; charset=utf-8",
       ""},
      {"a body that is no JSON",
       502,
       {{"Content-Type", "text/html"}},
       "<html>Bad Gateway</html>",
       std::nullopt,
       502,
       "text/html",
       ""},
      {"no content type", 500, {}, "oops", std::nullopt, 500, "application/json", ""},
      {"a content type with a byte outside visible ASCII",
       400,
       {{"Content-Type", "text/plain\x01"}},
       "bad",
       std::nullopt,
       400,
       "application/json",
       ""},
      {"a status outside the usual classes",
       600,
       {},
       "odd",
       std::nullopt,
       600,
       "application/json",
       ""},
      {"the 429 that was not retried keeps the provider's wait",
       429,
       {{"Retry-After", "120"}, {"Content-Type", "application/json"}},
       R"({"error":"slow down"})",
       std::nullopt,
       429,
       "application/json",
       "120"},
      {"a moderation refusal without a label",
       400,
       {},
       std::string(kContentRisk),
       std::nullopt,
       400,
       "application/json",
       ""},
      {"another error with a label",
       400,
       {{"Content-Type", "text/plain"}},
       unauthorized,
       kLabel,
       400,
       "text/plain",
       ""},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = "/error" + std::to_string(n++);
    server_.route(path, qb::testing::http_reply(c.status, c.body, c.headers));
    const auto response = forward(path, std::nullopt, c.label);
    EXPECT_EQ(response.status, c.client_status);
    EXPECT_EQ(response.header("Content-Type"), c.content_type);
    EXPECT_EQ(response.body, c.body);
    EXPECT_EQ(std::string(response.header("Retry-After").value_or("")), c.retry_after);
    // Checked for every row, though only the first one sends these two headers: Content-Type and
    // Retry-After are all that is carried over.
    EXPECT_FALSE(response.header("X-Request-Id"));
    EXPECT_FALSE(response.header("Set-Cookie"));
  }
}

// The provider's type is x/y, so finding application/json shows that the answer was built anew and
// did not take over the provider's header.
TEST_F(ForwardErrorTest, ALabelledModerationRefusalBecomesTheBridgesError) {
  server_.route("/risk",
                qb::testing::http_reply(400, std::string(kContentRisk), {{"Content-Type", "x/y"}}));
  const auto recording = start_recording();
  const auto response = forward("/risk", recording, kLabel);
  EXPECT_EQ(response.status, 400u);
  EXPECT_EQ(response.header("Content-Type"), "application/json");
  const auto body = json::parse(response.body);
  ASSERT_TRUE(body);
  const auto& error = (*body)["error"];
  // The label opens the message, and the provider's own error stays readable under upstream_error.
  EXPECT_TRUE(error["message"].get<std::string>().starts_with(kLabel + ": DeepSeek rejected"));
  EXPECT_EQ(error["type"], "quillbay_bridge_upstream_content_risk");
  EXPECT_EQ(error["code"], "upstream_content_risk");
  EXPECT_EQ(error["upstream_error"]["message"], "Content Exists Risk");

  // The provider's body as received, then the replacement as the client's answer.
  const auto received = next_record();
  ASSERT_TRUE(received && received->server_response);
  EXPECT_EQ(received->phase, web_server::BridgeRecordPhase::ServerResponse);
  EXPECT_EQ(received->server_response->text, kContentRisk);
  const auto answered = next_record();
  ASSERT_TRUE(answered && answered->bridge_response && answered->bridge_response->json);
  EXPECT_EQ(answered->phase, web_server::BridgeRecordPhase::BridgeResponse);
  EXPECT_EQ(answered->status, 400);
  // The record and the client's body come from the same JSON value, so they must be equal.
  EXPECT_EQ(*answered->bridge_response->json, *body);
}

// Only the recorded text is cut, to kBridgeRecordPayloadLimit; byte_length still gives the full
// 5,000,000. The response takes the body by move after both records are made, so the cut does not
// touch it.
TEST_F(ForwardErrorTest, ALargeBodyReachesTheClientWholeAndIsRecordedCut) {
  std::string big(5'000'000, 'x');
  server_.route("/big", qb::testing::http_reply(413, big, {{"Content-Type", "text/plain"}}));
  const auto recording = start_recording();
  const auto response = forward("/big", recording);
  EXPECT_EQ(response.status, 413u);
  EXPECT_EQ(response.body.size(), big.size());
  // Comparing inside EXPECT_TRUE keeps a failure from printing both strings of five million bytes.
  EXPECT_TRUE(response.body == big);
  // Without a label the same bytes are recorded twice, first as received and then as the client's
  // answer.
  for (const auto phase : {web_server::BridgeRecordPhase::ServerResponse,
                           web_server::BridgeRecordPhase::BridgeResponse}) {
    const auto record = next_record();
    ASSERT_TRUE(record);
    EXPECT_EQ(record->phase, phase);
    EXPECT_EQ(record->status, 413);
    const auto& payload = phase == web_server::BridgeRecordPhase::ServerResponse
                              ? record->server_response
                              : record->bridge_response;
    ASSERT_TRUE(payload);
    EXPECT_EQ(payload->byte_length, 5'000'000u);
    EXPECT_TRUE(payload->truncated);
    EXPECT_EQ(payload->text.size(), web_server::kBridgeRecordPayloadLimit);
    EXPECT_FALSE(payload->json);
  }
}

TEST_F(ForwardErrorTest, ABodyThatBreaksOffStillAnswersWithTheUpstreamStatus) {
  server_.route("/cut", [](qb::testing::HttpExchange& exchange) -> boost::asio::awaitable<void> {
    // The head promises 1000 bytes but seven follow before the connection closes, so reading the
    // body fails after the 401 has been received.
    http::Headers head = {{"Content-Type", "text/plain"}, {"Content-Length", "1000"}};
    co_await exchange.write_head(401, std::move(head));
    co_await exchange.write("partial");
    exchange.close_after();
  });
  const auto recording = start_recording();
  const auto response = forward("/cut", recording);
  EXPECT_EQ(response.status, 401u);
  EXPECT_EQ(response.header("Content-Type"), "application/json");
  const auto body = json::parse(response.body);
  // One member on each level: a read failure carries a message but no type or code, unlike the
  // moderation error.
  ASSERT_TRUE(body && body->is_object() && body->size() == 1 && (*body)["error"].size() == 1)
      << response.body;
  const auto message = (*body)["error"]["message"].get<std::string>();
  EXPECT_TRUE(message.starts_with("failed to read upstream error body: ")) << message;
  EXPECT_GT(message.size(), std::string_view("failed to read upstream error body: ").size());

  // A body that could not be read leaves no ServerResponse record. The error comes first, then the
  // bridge's answer, which still has the upstream status.
  const auto error = next_record();
  ASSERT_TRUE(error && error->error);
  EXPECT_EQ(error->phase, web_server::BridgeRecordPhase::Error);
  EXPECT_EQ(*error->error, message);
  const auto answered = next_record();
  ASSERT_TRUE(answered && answered->bridge_response && answered->bridge_response->json);
  EXPECT_EQ(answered->status, 401);
  EXPECT_EQ(*answered->bridge_response->json, *body);
}

}  // namespace
}  // namespace qb::server::bridge::upstream
