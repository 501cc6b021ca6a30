// Test label: concurrent

#include "core/acp/connection.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/json/parse.h"
#include "core/log/log.h"
#include "core/rt/runtime.h"
#include "core/rt/time.h"

namespace qb::acp {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

constexpr auto kDeadline = 10s;

using Reply = std::expected<Json, AcpError>;

// The agent's end of the socket pair, driven from the test thread with blocking calls that each
// give up after kDeadline.
class AgentEnd {
 public:
  explicit AgentEnd(int fd) : fd_(fd) {
    const timeval limit{std::chrono::duration_cast<std::chrono::seconds>(kDeadline).count(), 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  }
  AgentEnd(const AgentEnd&) = delete;
  AgentEnd& operator=(const AgentEnd&) = delete;
  ~AgentEnd() { close(); }

  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  // Whether all of `bytes` went out.
  bool write(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  bool send(const Json& message) { return write(json::to_compact(message) + "\n"); }

  // The next line without its line feed; nullopt at the end of the stream or after kDeadline.
  std::optional<std::string> read_line() {
    for (;;) {
      if (const auto nl = buffer_.find('\n'); nl != std::string::npos) {
        std::string line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        return line;
      }
      if (!fill()) return std::nullopt;
    }
  }
  // The next message, parsed (null when none came).
  Json read_message() {
    auto line = read_line();
    return line ? Json::parse(*line) : Json();
  }
  // Whether the connection's side ends the stream (within kDeadline) with nothing unread.
  bool sees_end() {
    char c;
    ssize_t n;
    do {
      n = ::read(fd_, &c, 1);
    } while (n < 0 && errno == EINTR);
    return buffer_.empty() && (n == 0 || (n < 0 && errno == ECONNRESET));
  }

 private:
  bool fill() {
    char chunk[4096];
    for (;;) {
      const ssize_t n = ::read(fd_, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      buffer_.append(chunk, static_cast<std::size_t>(n));
      return true;
    }
  }

  int fd_;
  std::string buffer_;
};

// What the handlers saw, for the test thread to wait on.
class Recorder {
 public:
  void add(std::string method, Json params) {
    std::lock_guard lk(mu_);
    seen_.emplace_back(std::move(method), std::move(params));
    cv_.notify_all();
  }
  // The first `n` calls, once there are that many (fewer after kDeadline).
  std::vector<std::pair<std::string, Json>> wait_for(std::size_t n) {
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, kDeadline, [&] { return seen_.size() >= n; });
    return seen_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::pair<std::string, Json>> seen_;
};

Json note(std::string_view method, Json params) {
  return {{"jsonrpc", "2.0"}, {"method", method}, {"params", std::move(params)}};
}

std::string nested_arrays(std::size_t depth) {
  return std::string(depth, '[') + std::string(depth, ']');
}

class AcpConnection : public ::testing::Test {
 protected:
  // A write to a peer that has gone must fail, not end the test program.
  void SetUp() override { ::signal(SIGPIPE, SIG_IGN); }

  void TearDown() override {
    drop_connection();
    runtime_.stop();
  }

  // Starts a connection over a new socket pair (dropping the one before), on the runtime thread.
  // Notifications and requests of the methods "note" and "ask" are recorded; "ask" answers
  // {"echo": params}, "slow" answers its params after 200 ms, and "fail" answers an
  // invalid-params error. With `fallbacks`, the other
  // methods are recorded as "other:<method>" and requests are answered with the method name.
  void start(std::size_t max_line = kDefaultMaxLineBytes, bool fallbacks = false) {
    drop_connection();
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    agent_.emplace(fds[1]);
    recorder_ = std::make_shared<Recorder>();
    Handlers handlers;
    handlers.notifications["note"] =
        [rec = recorder_](Json params) -> asio::awaitable<std::expected<void, AcpError>> {
      rec->add("note", std::move(params));
      co_return std::expected<void, AcpError>{};
    };
    handlers.notifications["broken"] = [](Json) -> asio::awaitable<std::expected<void, AcpError>> {
      co_return std::unexpected(AcpError::internal("handler failed"));
    };
    handlers.requests["ask"] = [rec = recorder_](Json params) -> asio::awaitable<Reply> {
      rec->add("ask", params);
      co_return Json{{"echo", std::move(params)}};
    };
    handlers.requests["slow"] = [rec = recorder_](Json params) -> asio::awaitable<Reply> {
      rec->add("slow", params);
      co_await rt::sleep_for(200ms);
      co_return params;
    };
    handlers.requests["fail"] = [](Json) -> asio::awaitable<Reply> {
      co_return std::unexpected(AcpError{kInvalidParams, "bad params", Json{{"k", 1}}});
    };
    if (fallbacks) {
      handlers.other_requests = [rec = recorder_](std::string method,
                                                  Json params) -> asio::awaitable<Reply> {
        rec->add("other:" + method, std::move(params));
        co_return Json(method);
      };
      handlers.other_notifications =
          [rec = recorder_](std::string method,
                            Json params) -> asio::awaitable<std::expected<void, AcpError>> {
        rec->add("other:" + method, std::move(params));
        co_return std::expected<void, AcpError>{};
      };
    }
    // Our end, once for reading and once for writing, as a child's two streams would be.
    const int writer = ::fcntl(fds[0], F_DUPFD_CLOEXEC, 0);
    ASSERT_GE(writer, 0);
    runtime_.block_on([&]() -> asio::awaitable<void> {
      auto ex = runtime_.executor();
      conn_.emplace(ex, "test", process::Pipe(ex, writer), process::Pipe(ex, fds[0]),
                    std::move(handlers), max_line);
      close_rx_.emplace(conn_->take_close_signal());
      co_return;
    }());
  }

  void drop_connection() {
    if (!conn_) return;
    runtime_.block_on([&]() -> asio::awaitable<void> {
      conn_.reset();
      co_return;
    }());
  }

  ClientHandle handle() const { return conn_->handle(); }

  // Sends a request from a task of the runtime that holds its own handle (the request refers to
  // the handle it was made through); join the task for the reply.
  rt::JoinHandle<Reply> request(std::string method, Json params) {
    return runtime_.spawn(ask(handle(), std::move(method), std::move(params)));
  }
  static asio::awaitable<Reply> ask(ClientHandle h, std::string method, Json params) {
    co_return co_await h.request(std::move(method), std::move(params));
  }

  // The reply of a request task, or a failure of the test when none came within kDeadline.
  Reply reply_of(rt::JoinHandle<Reply>& task) {
    auto joined = runtime_.block_on(rt::with_timeout(kDeadline, task.join()));
    if (!joined) return std::unexpected(AcpError::internal("test: no reply in time"));
    if (!*joined) return std::unexpected(AcpError::internal("test: " + joined->error().message()));
    return std::move(**joined);
  }

  // Whether the connection signalled its end within kDeadline.
  bool ended() {
    auto got = runtime_.block_on(rt::with_timeout(kDeadline, close_rx_->recv()));
    return got.has_value();
  }

  rt::Runtime runtime_;
  std::optional<AgentEnd> agent_;
  std::optional<Connection> conn_;
  std::optional<rt::OneshotReceiver<std::monostate>> close_rx_;
  std::shared_ptr<Recorder> recorder_;
};

TEST_F(AcpConnection, OneMessagePerLineEachWay) {
  start();
  // Ours: compact JSON, one message per line, ids counted from 0.
  ASSERT_TRUE(handle().notify("note", Json{{"a", 1}}).has_value());
  auto first = request("ask", Json::array({1, 2}));
  EXPECT_EQ(agent_->read_line(), R"({"jsonrpc":"2.0","method":"note","params":{"a":1}})");
  EXPECT_EQ(agent_->read_line(), R"({"jsonrpc":"2.0","id":0,"method":"ask","params":[1,2]})");
  ASSERT_TRUE(agent_->write("{\"jsonrpc\":\"2.0\",\"id\":0,\"result\":true}\n"));
  EXPECT_EQ(reply_of(first), Reply(Json(true)));

  // Theirs: several messages in one write, one split across writes, CRLF line ends, blank
  // lines and lines of white space between them.
  const std::string stream = json::to_compact(note("note", 1)) + "\n" +
                             json::to_compact(note("note", 2)) + "\r\n" + "\n \t\r\n" +
                             R"({"jsonrpc":"2.0","method":)" + "\"note\",\"params\":3}\r\n";
  const std::size_t half = stream.size() - 20;
  ASSERT_TRUE(agent_->write(stream.substr(0, half)));
  ASSERT_TRUE(agent_->write(stream.substr(half)));
  const auto seen = recorder_->wait_for(3);
  ASSERT_EQ(seen.size(), 3u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(seen[static_cast<std::size_t>(i)].second, Json(i + 1));
}

TEST_F(AcpConnection, RepliesFindTheirRequestsInAnyOrder) {
  start();
  std::vector<rt::JoinHandle<Reply>> tasks;
  for (const char* method : {"first", "second", "third"}) tasks.push_back(request(method, {}));
  std::map<std::string, Json> ids;  // method -> id, as the agent saw them
  for (int i = 0; i < 3; ++i) {
    const Json msg = agent_->read_message();
    ASSERT_TRUE(msg.is_object()) << i;
    ids[msg["method"].get<std::string>()] = msg["id"];
  }
  ASSERT_EQ(ids.size(), 3u);
  // Unknown ids and replies without a usable id are passed over.
  ASSERT_TRUE(agent_->send({{"jsonrpc", "2.0"}, {"id", 99}, {"result", "stray"}}));
  ASSERT_TRUE(agent_->send({{"jsonrpc", "2.0"}, {"id", "0"}, {"result", "string id"}}));
  ASSERT_TRUE(
      agent_->send({{"jsonrpc", "2.0"},
                    {"id", ids["third"]},
                    {"error", {{"code", kInvalidParams}, {"message", "no"}, {"data", 7}}}}));
  ASSERT_TRUE(agent_->send({{"jsonrpc", "2.0"}, {"id", ids["first"]}}));  // no result: null
  ASSERT_TRUE(agent_->send({{"jsonrpc", "2.0"}, {"id", ids["second"]}, {"result", "two"}}));
  EXPECT_EQ(reply_of(tasks[0]), Reply(Json()));
  EXPECT_EQ(reply_of(tasks[1]), Reply(Json("two")));
  EXPECT_EQ(reply_of(tasks[2]), Reply(std::unexpected(AcpError{kInvalidParams, "no", Json(7)})));
}

TEST_F(AcpConnection, AgentRequestsAndNotificationsReachTheHandlers) {
  start();
  ASSERT_TRUE(agent_->send({{"jsonrpc", "2.0"}, {"id", "r1"}, {"method", "ask"}, {"params", 5}}));
  EXPECT_EQ(agent_->read_line(), R"({"jsonrpc":"2.0","id":"r1","result":{"echo":5}})");
  ASSERT_TRUE(agent_->send({{"jsonrpc", "2.0"}, {"id", 2}, {"method", "fail"}}));
  EXPECT_EQ(
      agent_->read_line(),
      R"({"jsonrpc":"2.0","id":2,"error":{"code":-32602,"message":"bad params","data":{"k":1}}})");
  ASSERT_TRUE(agent_->send({{"jsonrpc", "2.0"}, {"id", 3}, {"method", "nobody/home"}}));
  EXPECT_EQ(
      agent_->read_line(),
      R"({"jsonrpc":"2.0","id":3,"error":{"code":-32601,"message":"Method not found","data":{"method":"nobody/home"}}})");

  // A notification without a handler, or whose handler fails, changes nothing.
  ASSERT_TRUE(agent_->send(note("unknown", 1)));
  ASSERT_TRUE(agent_->send(note("broken", 2)));
  ASSERT_TRUE(agent_->send(note("note", 3)));
  const auto seen = recorder_->wait_for(2);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0], (std::pair<std::string, Json>("ask", 5)));
  EXPECT_EQ(seen[1], (std::pair<std::string, Json>("note", 3)));
  EXPECT_FALSE(handle().is_closed());
}

// The fallbacks take only the methods without a handler of their own, with the method's name.
TEST_F(AcpConnection, FallbacksTakeTheMethodsWithoutAHandler) {
  start(kDefaultMaxLineBytes, true);
  ASSERT_TRUE(agent_->send({{"jsonrpc", "2.0"}, {"id", 1}, {"method", "ask"}, {"params", 5}}));
  EXPECT_EQ(agent_->read_line(), R"({"jsonrpc":"2.0","id":1,"result":{"echo":5}})");
  ASSERT_TRUE(agent_->send({{"jsonrpc", "2.0"}, {"id", 2}, {"method", "_x/y"}, {"params", 6}}));
  EXPECT_EQ(agent_->read_line(), R"({"jsonrpc":"2.0","id":2,"result":"_x/y"})");
  ASSERT_TRUE(agent_->send(note("_x/z", 7)));
  ASSERT_TRUE(agent_->send(note("note", 8)));
  const auto seen = recorder_->wait_for(4);
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[0], (std::pair<std::string, Json>("ask", 5)));
  EXPECT_EQ(seen[1], (std::pair<std::string, Json>("other:_x/y", 6)));
  EXPECT_EQ(seen[2], (std::pair<std::string, Json>("other:_x/z", 7)));
  EXPECT_EQ(seen[3], (std::pair<std::string, Json>("note", 8)));
}

// Lines that are no usable message, nested too deeply included, are dropped one by one; the
// connection goes on with the next line.
TEST_F(AcpConnection, UnusableLinesAreDropped) {
  log::CaptureSink logs;
  start();
  auto pending = request("wait", {});
  const Json id = agent_->read_message()["id"];
  const std::string reply_head = R"({"jsonrpc":"2.0","id":)" + json::to_compact(id) + ",";
  const std::string lines[] = {
      "{not json",
      "[1,2]",
      "\"text\"",
      R"({"jsonrpc":"2.0","id":[1]})",
      R"({"jsonrpc":"2.0","method":7,"id":5})",
      // Deep enough to overflow the stack if anything copied or wrote it.
      reply_head + R"("result":)" + nested_arrays(100000) + "}",
      reply_head + R"("error":{"code":1,"message":"m","data":)" + nested_arrays(100000) + "}}",
      R"({"jsonrpc":"2.0","id":8,"method":"ask","params":)" + nested_arrays(100000) + "}",
      // The message object is the first level: its params open level 128.
      R"({"jsonrpc":"2.0","method":"note","params":)" + nested_arrays(127) + "}",
  };
  for (const auto& line : lines) ASSERT_TRUE(agent_->write(line + "\n"));
  // At the limit a message is taken: the message object is the first level.
  ASSERT_TRUE(agent_->write(reply_head + R"("result":)" + nested_arrays(126) + "}\n"));
  auto reply = reply_of(pending);
  ASSERT_TRUE(reply.has_value()) << reply.error().message();
  EXPECT_EQ(json::nesting_depth(*reply), 126u);
  // None of the dropped lines reached a handler or was answered.
  ASSERT_TRUE(agent_->send(note("note", "after")));
  const auto seen = recorder_->wait_for(1);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].second, Json("after"));
  EXPECT_FALSE(handle().is_closed());
  EXPECT_TRUE(
      logs.contains("[test] dropping a message nested too deeply: recursion limit "
                    "exceeded at line 1 column "));
}

TEST_F(AcpConnection, LineLongerThanTheMaximumEndsTheConnection) {
  constexpr std::size_t kMax = 1024;
  struct Case {
    std::size_t max_line;  // 0: the default
    std::string line;      // without its line feed
    bool ends;
  };
  const std::string message = json::to_compact(note("note", "x"));
  const std::vector<Case> cases = {
      // The line feed is not counted; a carriage return is.
      {kMax, message + std::string(kMax - message.size(), ' '), false},
      {kMax, message + std::string(kMax - message.size() - 1, ' ') + "\r", false},
      {kMax, message + std::string(kMax - message.size() + 1, ' '), true},
      {0, std::string(kDefaultMaxLineBytes + 1, 'x'), true},
  };
  for (const Case& c : cases) {
    log::CaptureSink logs;
    const std::size_t limit = c.max_line == 0 ? kDefaultMaxLineBytes : c.max_line;
    if (c.max_line == 0) {
      start();
    } else {
      start(c.max_line);
    }
    auto pending = request("wait", {});
    ASSERT_TRUE(agent_->read_line().has_value());
    // An agent that keeps writing finds the connection gone.
    (void)agent_->write(c.line + "\n");
    if (!c.ends) {
      EXPECT_EQ(recorder_->wait_for(1).size(), 1u) << c.line.size();
      EXPECT_FALSE(handle().is_closed()) << c.line.size();
    } else {
      const std::string cause = "message line longer than " + std::to_string(limit) + " bytes";
      EXPECT_EQ(reply_of(pending), Reply(std::unexpected(AcpError::never_received("wait", cause))));
      EXPECT_TRUE(ended());
      EXPECT_TRUE(handle().is_closed());
      EXPECT_TRUE(agent_->sees_end());
      EXPECT_TRUE(logs.contains("[test] ending the connection: " + cause));
    }
  }
}

TEST_F(AcpConnection, EndOfTheConnectionFailsWaitingRequests) {
  struct Case {
    const char* name;
    bool drop_connection;  // else the agent closes its end
  };
  for (const Case c : {Case{"agent closes", false}, Case{"connection dropped", true}}) {
    start();
    auto pending = request("session/prompt", {{"p", 1}});
    ASSERT_TRUE(agent_->read_line().has_value()) << c.name;
    if (c.drop_connection) {
      auto h = handle();
      drop_connection();
      EXPECT_TRUE(h.is_closed()) << c.name;
    } else {
      agent_->close();
      EXPECT_TRUE(ended()) << c.name;
      EXPECT_TRUE(handle().is_closed()) << c.name;
      // Later messages fail at once, the same way.
      auto later = request("later", {});
      EXPECT_EQ(reply_of(later),
                Reply(std::unexpected(AcpError::never_received("later", "connection closed"))));
      auto sent = handle().notify("note", {});
      ASSERT_FALSE(sent.has_value());
      EXPECT_EQ(sent.error().text, "failed to send `note`: connection closed");
    }
    EXPECT_EQ(
        reply_of(pending),
        Reply(std::unexpected(AcpError::never_received("session/prompt", "connection closed"))))
        << c.name;
  }
}

// A connection ended on purpose still writes what was queued before its end, in order; what
// waits for an answer fails as at any other end.
TEST_F(AcpConnection, CloseAfterWritesSendsWhatIsQueuedFirst) {
  start();
  auto pending = request("session/prompt", {{"p", 1}});
  ASSERT_TRUE(agent_->read_line().has_value());
  for (int i = 0; i < 200; ++i) ASSERT_TRUE(handle().notify("note", Json(i)).has_value());
  runtime_.block_on(conn_->close_after_writes(kDeadline));
  EXPECT_TRUE(handle().is_closed());
  EXPECT_TRUE(ended());
  for (int i = 0; i < 200; ++i)
    ASSERT_EQ(agent_->read_line(), json::to_compact(note("note", i))) << i;
  EXPECT_EQ(
      reply_of(pending),
      Reply(std::unexpected(AcpError::never_received("session/prompt", "connection closed"))));
  EXPECT_FALSE(handle().notify("late", {}).has_value());
  drop_connection();
}

// Drained means that the agent has read all that was sent: nothing queued or half written, and
// no request of the agent still being answered.
TEST_F(AcpConnection, DrainedOnceTheAgentHasReadEverything) {
  start();
  const auto drained = [&](rt::Duration limit) {
    return runtime_.block_on(handle().drained(limit));
  };
  EXPECT_TRUE(drained(kDeadline));  // nothing sent yet

  // Written at once but not yet read.
  ASSERT_TRUE(handle().notify("note", Json(1)).has_value());
  EXPECT_FALSE(drained(100ms));
  ASSERT_TRUE(agent_->read_line().has_value());
  EXPECT_TRUE(drained(kDeadline));

  // Enough to fill the socket, so that part of it waits in the queue.
  const std::string text(4096, 'x');
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(handle().notify("note", Json(text)).has_value());
  EXPECT_FALSE(drained(50ms));
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(agent_->read_line().has_value()) << i;
  EXPECT_TRUE(drained(kDeadline));

  // The agent's request is owed its answer until the answer has been read.
  ASSERT_TRUE(agent_->send({{"jsonrpc", "2.0"}, {"id", 7}, {"method", "slow"}, {"params", 1}}));
  ASSERT_EQ(recorder_->wait_for(1).size(), 1u);
  EXPECT_FALSE(drained(50ms));
  EXPECT_EQ(agent_->read_line(), R"({"jsonrpc":"2.0","id":7,"result":1})");
  EXPECT_TRUE(drained(kDeadline));

  // An ended connection drains no more.
  agent_->close();
  ASSERT_TRUE(ended());
  EXPECT_FALSE(drained(kDeadline));
}

TEST_F(AcpConnection, CancelledRequestIsForgotten) {
  start();
  // The wait ends when its time is up; the request stays sent.
  auto timed = runtime_.spawn(rt::with_timeout(50ms, ask(handle(), "slow", {})));
  auto outcome = runtime_.block_on(rt::with_timeout(kDeadline, timed.join()));
  ASSERT_TRUE(outcome.has_value());
  ASSERT_TRUE(outcome->has_value());
  EXPECT_FALSE((*outcome)->has_value());  // timed out
  const Json slow = agent_->read_message();
  EXPECT_EQ(slow["method"], "slow");

  // An aborted waiter unwinds at once.
  auto aborted = request("aborted", {});
  const Json aborted_msg = agent_->read_message();
  aborted.abort();
  auto joined = runtime_.block_on(rt::with_timeout(kDeadline, aborted.join()));
  ASSERT_TRUE(joined.has_value());
  ASSERT_FALSE(joined->has_value());
  EXPECT_TRUE(joined->error().is_aborted());

  // Late replies find nobody; the next request is answered as usual.
  ASSERT_TRUE(agent_->send({{"jsonrpc", "2.0"}, {"id", slow["id"]}, {"result", "late"}}));
  ASSERT_TRUE(agent_->send({{"jsonrpc", "2.0"}, {"id", aborted_msg["id"]}, {"result", "late"}}));
  auto next = request("next", {});
  const Json next_msg = agent_->read_message();
  ASSERT_TRUE(agent_->send({{"jsonrpc", "2.0"}, {"id", next_msg["id"]}, {"result", "fresh"}}));
  EXPECT_EQ(reply_of(next), Reply(Json("fresh")));
  EXPECT_FALSE(handle().is_closed());
}

TEST(AcpErrorObject, TextCodeAndDataAsMessageAndOnTheWire) {
  const AcpError bare = AcpError::internal("agent crashed");
  EXPECT_EQ(bare.message(), "agent crashed (code -32603)");
  EXPECT_EQ(bare.chained(), bare.message());
  EXPECT_EQ(json::to_compact(bare.to_json()), R"({"code":-32603,"message":"agent crashed"})");

  const AcpError with_data = AcpError::method_not_found("x/y");
  EXPECT_EQ(with_data.message(), R"(Method not found (code -32601): {"method":"x/y"})");

  const AcpError read = AcpError::from_json(with_data.to_json());
  EXPECT_EQ(read, with_data);
  EXPECT_EQ(read.text, "Method not found");
  EXPECT_EQ(AcpError::from_json(Json{{"code", 5}}).text, "unknown error");
}

}  // namespace
}  // namespace qb::acp
