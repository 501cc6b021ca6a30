/*
 * Runs one JSON-RPC connection to an agent over two pipes, one message per line. A reader task
 * parses each line and hands it to a handler or to the request() waiting for that id; a single
 * writer task sends what the others put into a queue. Both tasks, the answer tasks and the client
 * handles share one ConnectionState, whose mutex guards everything that changes. close() ends the
 * connection once, whoever calls it first: it fails the waiting requests and drops the queue's
 * sender, after which nothing more can be queued.
 */
#include "core/acp/connection.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <utility>
#include <vector>

#include "core/json/parse.h"
#include "core/log/log.h"
#include "core/process/acp_transport.h"
#include "core/rt/channel.h"
#include "core/rt/task.h"
#include "core/rt/time.h"
#include "core/rt/watch.h"
#include "core/util/mutex.h"

namespace qb::acp {

namespace asio = boost::asio;

namespace {
constexpr std::string_view kTarget = "common::acp";
}

AcpError AcpError::method_not_found(std::string_view method) {
  return {kMethodNotFound, "Method not found", Json{{"method", std::string(method)}}};
}

// Serves both the requests pending when the connection ends and those made after it ended.
AcpError AcpError::never_received(std::string_view method, std::string_view cause) {
  return internal(fmt::format("response to `{}` never received: {}", method, cause));
}

// Accepts whatever the agent sent and still yields an error: a value that is no object is quoted
// in an internal error, and a missing or non-string message becomes "unknown error". Without an
// integer code the default of AcpError stays.
AcpError AcpError::from_json(Json error) {
  AcpError out;
  if (!error.is_object())
    return internal(fmt::format("invalid error object: {}", json::to_compact(error)));
  auto code = error.find("code");
  if (code != error.end() && code->is_number_integer()) {
    auto v = code->get<std::int64_t>();
    // A code that does not fit 32 bits, such as 3000000000, is replaced, not truncated.
    out.code = (v >= INT32_MIN && v <= INT32_MAX) ? static_cast<int>(v) : kInternalError;
  }
  auto message = error.find("message");
  out.text = (message != error.end() && message->is_string()) ? message->get<std::string>()
                                                              : std::string("unknown error");
  auto data = error.find("data");
  // A null "data" counts as absent, so to_json() leaves the member out again.
  if (data != error.end() && !data->is_null()) out.data = std::move(*data);
  return out;
}

Json AcpError::to_json() const {
  Json out = Json::object();
  out["code"] = code;
  out["message"] = text;
  if (data) out["data"] = *data;
  return out;
}

// Text "denied", code 5 and data {"a":1} give: denied (code 5): {"a":1}
std::string AcpError::message() const {
  std::string out = fmt::format("{} (code {})", text, code);
  if (data) out += ": " + json::to_compact(*data);
  return out;
}

namespace detail {

using Reply = std::expected<Json, AcpError>;

// Held by shared_ptr in the tasks and the client handles, so it can outlive the Connection.
// `closed` goes from false to true once and never back; from then on `out` and `close_tx` are
// empty.
struct ConnectionState {
  ConnectionState(std::string name, asio::any_io_executor ex, Handlers handlers,
                  rt::UnboundedSender<std::string> out, rt::OneshotSender<std::monostate> close_tx)
      : name(std::move(name)),
        ex(std::move(ex)),
        handlers(std::move(handlers)),
        out(std::move(out)),
        close_tx(std::move(close_tx)) {}

  const std::string name;
  const asio::any_io_executor ex;

  util::Mutex mu;
  Handlers handlers GUARDED_BY(mu);
  bool closed GUARDED_BY(mu) = false;
  std::string close_cause GUARDED_BY(mu);
  // Ids count up from 0 and are not reused, so a late response cannot match a newer request.
  std::int64_t next_id GUARDED_BY(mu) = 0;
  // Requests sent to the agent and not yet answered, by id. The method name is kept for the error
  // text when the connection ends. An entry leaves through dispatch(), close() or the end of
  // request(), whichever comes first.
  std::map<std::int64_t, std::pair<std::string, rt::OneshotSender<Reply>>> pending GUARDED_BY(mu);
  // The writer's queue. Destroying this sender is what lets write_loop() end after the last queued
  // line.
  std::optional<rt::UnboundedSender<std::string>> out GUARDED_BY(mu);
  std::optional<rt::OneshotSender<std::monostate>> close_tx GUARDED_BY(mu);
  // The reader and the answer tasks, which the destructor aborts. The writer is kept apart, in the
  // Connection, so that close_after_writes() can wait for it.
  std::vector<rt::JoinHandle<void>> tasks GUARDED_BY(mu);
  // What drained() waits for: the requests of the agent still being answered, the messages
  // queued and written so far, and the writing end of the agent's input while the writer runs.
  std::size_t answering GUARDED_BY(mu) = 0;
  std::uint64_t queued GUARDED_BY(mu) = 0;
  std::uint64_t written GUARDED_BY(mu) = 0;
  int out_fd GUARDED_BY(mu) = -1;
  // The drained() calls waiting now, and their wake-up: sent while any of them waits, where the
  // connection comes closer to drained (an answer queued, a message written) or ends.
  std::size_t draining GUARDED_BY(mu) = 0;
  const rt::WatchSender<std::monostate> changed = rt::watch_channel(std::monostate{}).first;

  void changed_locked() REQUIRES(mu) {
    if (draining != 0) (void)changed.send({});
  }

  // Queues one serialised message, `mu` held; false once the connection has ended.
  bool queue_locked(std::string line) REQUIRES(mu) {
    if (closed || !out || !out->send(std::move(line))) return false;
    // Counts only accepted lines; `written` catches up with it when the writer has sent them all.
    ++queued;
    return true;
  }
  bool send_line(std::string line) EXCLUDES(mu) {
    util::MutexLock lk(mu);
    return queue_locked(std::move(line));
  }

  // Copies, so a handler stays valid while it runs even after the handlers are released. A
  // method without a handler of its own goes to the fallback, when there is one.
  std::optional<RequestHandler> request_handler(std::string_view method) EXCLUDES(mu) {
    util::MutexLock lk(mu);
    auto it = handlers.requests.find(method);
    if (it != handlers.requests.end()) return it->second;
    if (!handlers.other_requests) return std::nullopt;
    return [other = handlers.other_requests, name = std::string(method)](Json params) {
      return other(name, std::move(params));
    };
  }
  std::optional<NotificationHandler> notification_handler(std::string_view method) EXCLUDES(mu) {
    util::MutexLock lk(mu);
    auto it = handlers.notifications.find(method);
    if (it != handlers.notifications.end()) return it->second;
    if (!handlers.other_notifications) return std::nullopt;
    return [other = handlers.other_notifications, name = std::string(method)](Json params) {
      return other(name, std::move(params));
    };
  }

  void keep_task(rt::JoinHandle<void> task) EXCLUDES(mu) {
    util::MutexLock lk(mu);
    // Clears out finished tasks at each addition, so the list does not grow with the number of
    // requests served.
    std::erase_if(tasks, [](const rt::JoinHandle<void>& t) { return t.is_finished(); });
    tasks.push_back(std::move(task));
  }

  // Ends the transport once: pending requests fail with `cause`, the writer drains and stops,
  // the close signal completes.
  void close(std::string cause) EXCLUDES(mu) {
    // These take the members' contents out of the locked block, so that replies are sent and
    // senders destroyed without `mu`. A request() that wakes up locks `mu` itself to remove its
    // entry.
    std::map<std::int64_t, std::pair<std::string, rt::OneshotSender<Reply>>> failed;
    std::optional<rt::UnboundedSender<std::string>> writer;
    std::optional<rt::OneshotSender<std::monostate>> signal;
    {
      util::MutexLock lk(mu);
      // A later call changes nothing, so the first cause is the one that new requests report.
      if (closed) return;
      closed = true;
      close_cause = cause;
      failed.swap(pending);
      writer.swap(out);
      // Nothing is sent on it; the sender is destroyed when close() returns, after the failed
      // requests have had their replies.
      signal.swap(close_tx);
      changed_locked();
    }
    log::debug(kTarget, "[{}] connection ended: {}", name, cause);
    for (auto& [id, entry] : failed) {
      (void)std::move(entry.second)
          .send(std::unexpected(AcpError::never_received(entry.first, cause)));
    }
  }
};

namespace {

// The id is a Json because the agent's own id is sent back as it came, be it a number or a string.
// `member` is "result" or "error".
std::string envelope(Json id, const char* member, Json value) {
  Json msg = Json::object();
  msg["jsonrpc"] = "2.0";
  msg["id"] = std::move(id);
  msg[member] = std::move(value);
  return json::to_compact(msg);
}

asio::awaitable<void> answer_request(std::shared_ptr<ConnectionState> st, Json id,
                                     std::string method, Json params) {
  // Counted by dispatch() before the task was spawned; uncounted once the reply is queued, or
  // when the task is dropped.
  struct Answered {
    ConnectionState& st;
    ~Answered() {
      util::MutexLock lk(st.mu);
      --st.answering;
      st.changed_locked();
    }
  } answered{*st};
  auto handler = st->request_handler(method);
  // Stands as the reply unless a handler is found and replaces it.
  Reply reply = std::unexpected(AcpError::method_not_found(method));
  if (handler) {
    auto call = (*handler)(std::move(params));
    reply = co_await std::move(call);
  }
  std::string line = reply ? envelope(std::move(id), "result", std::move(*reply))
                           : envelope(std::move(id), "error", reply.error().to_json());
  // The reply is queued before `answered` is destroyed. In the other order drained() could see no
  // open answers and an empty queue while this reply was still to come.
  if (!st->send_line(std::move(line)))
    log::debug(kTarget, "[{}] reply to {} dropped: connection ended", st->name, method);
}

// A string "method" makes the message a request if it has an id and a notification if not;
// anything else is taken as a response to one of our requests. `st` and `line` are borrowed, so
// the caller keeps both alive until the coroutine ends.
asio::awaitable<void> dispatch(const std::shared_ptr<ConnectionState>& st, std::string_view line) {
  // Parsed with the nesting limit before anything copies, compares or writes a part of it; the
  // parts are moved out of the message from here on.
  auto parsed = json::parse(line);
  if (!parsed) {
    if (parsed.error().kind() == json::ParseError::Kind::TooDeep) {
      log::warn(kTarget, "[{}] dropping a message nested too deeply: {}", st->name,
                parsed.error().message());
    } else {
      log::debug(kTarget, "[{}] ignoring a line that is not a JSON-RPC message", st->name);
    }
    co_return;
  }
  Json msg = std::move(*parsed);
  if (!msg.is_object()) {
    log::debug(kTarget, "[{}] ignoring a line that is not a JSON-RPC message", st->name);
    co_return;
  }
  Json* method = json::find_member(msg, "method");
  Json* id = json::find_member(msg, "id");
  if (method != nullptr && method->is_string()) {
    // Stays null when the message has no "params".
    Json params;
    if (Json* p = json::find_member(msg, "params")) params = std::move(*p);
    std::string name = std::move(method->get_ref<std::string&>());
    if (id != nullptr) {
      {
        // Counted here and not in the task, so that drained() cannot miss a request whose task has
        // not started yet.
        util::MutexLock lk(st->mu);
        ++st->answering;
      }
      auto task = answer_request(st, std::move(*id), std::move(name), std::move(params));
      // A task of its own lets the reader go on. A handler may therefore call request() and wait
      // for the agent's response, which only the reader can deliver.
      st->keep_task(rt::spawn(st->ex, std::move(task)));
      co_return;
    }
    auto handler = st->notification_handler(name);
    if (!handler) co_return;
    auto call = (*handler)(std::move(params));
    // Awaited in the reader, so notifications are handled one at a time and in the order received.
    // Such a handler must not wait for a response of the agent: the line carrying it is not read
    // until the handler returns.
    auto r = co_await std::move(call);
    if (!r) log::debug(kTarget, "[{}] {} handler failed: {}", st->name, name, r.error().message());
    co_return;
  }
  // Our ids are integers, so another type cannot belong to a pending request.
  if (id == nullptr || !id->is_number_integer()) {
    log::debug(kTarget, "[{}] ignoring a message without method or usable id", st->name);
    co_return;
  }
  std::optional<rt::OneshotSender<Reply>> waiter;
  {
    util::MutexLock lk(st->mu);
    auto it = st->pending.find(id->get<std::int64_t>());
    if (it != st->pending.end()) {
      // Taken out under the lock and sent to after it. With the entry erased, a second response
      // with the same id finds no waiter and is ignored.
      waiter.emplace(std::move(it->second.second));
      st->pending.erase(it);
    }
  }
  if (!waiter) co_return;
  Json* error = json::find_member(msg, "error");
  // An "error" of null counts as success, and a success without "result" yields null.
  if (error != nullptr && !error->is_null()) {
    (void)std::move(*waiter).send(std::unexpected(AcpError::from_json(std::move(*error))));
  } else {
    Json* result = json::find_member(msg, "result");
    (void)std::move(*waiter).send(result != nullptr ? std::move(*result) : Json());
  }
}

asio::awaitable<void> read_loop(std::shared_ptr<ConnectionState> st, process::Pipe pipe,
                                std::size_t max_line) {
  // Holds the current line and whatever arrived behind it; a single read can bring several lines.
  std::string buf;
  // Room for the longest accepted line and its line feed: a full buffer without a line feed
  // ends the read with not_found.
  const std::size_t capacity = max_line < SIZE_MAX ? max_line + 1 : max_line;
  for (;;) {
    auto [ec, n] = co_await asio::async_read_until(pipe, asio::dynamic_buffer(buf, capacity), '\n',
                                                   asio::as_tuple(asio::use_awaitable));
    // With max_line 10 the buffer takes 11 bytes: ten and a line feed pass, eleven without one end
    // up here. The start of the next message is unknown by then, so the connection ends.
    if (ec == asio::error::not_found) {
      const std::string cause = fmt::format("message line longer than {} bytes", max_line);
      log::warn(kTarget, "[{}] ending the connection: {}", st->name, cause);
      st->close(cause);
      co_return;
    }
    if (ec) {
      // Bytes after the last line feed are not dispatched.
      st->close(ec == asio::error::eof ? "connection closed" : ec.message());
      co_return;
    }
    // The buffer stays untouched until the line has been dispatched.
    std::string_view line(buf.data(), n - 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.find_first_not_of(" \t") != std::string_view::npos) co_await dispatch(st, line);
    // `n` includes the line feed, so what remains starts with the next line.
    buf.erase(0, n);
  }
}

// The only place that writes to the agent, so lines leave whole and in the order they were queued.
asio::awaitable<void> write_loop(std::shared_ptr<ConnectionState> st, rt::Receiver<std::string> rx,
                                 process::Pipe pipe) {
  {
    util::MutexLock lk(st->mu);
    // Taken before the pipe is moved into the sink.
    st->out_fd = pipe.native_handle();
  }
  struct Forget {
    ConnectionState& st;
    ~Forget() {
      util::MutexLock lk(st.mu);
      st.out_fd = -1;
    }
  } forget{*st};
  process::acp_transport::LineSink sink(std::move(pipe));
  for (;;) {
    auto line = co_await rx.recv();
    // Empty once close() has dropped the sender and the queued lines are used up.
    if (!line) co_return;
    auto sending = sink.send(std::move(*line));
    auto sent = co_await std::move(sending);
    if (!sent) {
      // A failed write ends the whole connection, with the write's error as the cause that pending
      // requests get.
      st->close(sent.error().message());
      co_return;
    }
    util::MutexLock lk(st->mu);
    ++st->written;
    st->changed_locked();
  }
}

}  // namespace
}  // namespace detail

asio::awaitable<std::expected<Json, AcpError>> ClientHandle::request(std::string method,
                                                                     Json params) const {
  auto [tx, rx] = rt::oneshot<detail::Reply>();
  std::int64_t id = 0;
  {
    // One lock covers the check, the id, the entry and the queueing. close() thus cannot slip in
    // and leave an entry that nobody fails, and the response cannot be dispatched before its entry
    // exists.
    util::MutexLock lk(st_->mu);
    if (st_->closed || !st_->out)
      co_return std::unexpected(AcpError::never_received(method, st_->close_cause));
    id = st_->next_id++;
    Json msg = Json::object();
    msg["jsonrpc"] = "2.0";
    msg["id"] = id;
    msg["method"] = method;
    msg["params"] = std::move(params);
    st_->pending.emplace(id, std::pair{method, std::move(tx)});
    (void)st_->queue_locked(json::to_compact(msg));
  }
  // A cancelled wait forgets its entry so a late response finds nobody.
  struct Forget {
    std::shared_ptr<detail::ConnectionState> st;
    std::int64_t id;
    ~Forget() {
      util::MutexLock lk(st->mu);
      // Does nothing after a normal reply, since dispatch() or close() has already removed the
      // entry.
      st->pending.erase(id);
    }
  } forget{st_, id};
  // Has no time limit of its own; a caller that wants one cancels the wait.
  auto reply = co_await rx.recv();
  if (!reply) co_return std::unexpected(AcpError::never_received(method, "connection closed"));
  co_return std::move(*reply);
}

// Success means the line was queued, not that it was written or read.
std::expected<void, AcpError> ClientHandle::notify(std::string method, Json params) const {
  Json msg = Json::object();
  msg["jsonrpc"] = "2.0";
  msg["method"] = method;
  msg["params"] = std::move(params);
  if (!st_->send_line(json::to_compact(msg)))
    return std::unexpected(
        AcpError::internal(fmt::format("failed to send `{}`: connection closed", method)));
  return {};
}

const std::string& ClientHandle::name() const {
  return st_->name;
}

bool ClientHandle::is_closed() const {
  util::MutexLock lk(st_->mu);
  return st_->closed;
}

// True once each request of the agent is answered, each queued line is written and the agent has
// read its input pipe empty. False when the connection ends or `limit` passes first. The state is
// looked at once even with a limit of zero.
asio::awaitable<bool> ClientHandle::drained(rt::Duration limit) const {
  // The agent's reads of its input send no event: once only they are left, the pipe is looked at
  // again after this long.
  constexpr rt::Duration kUnreadPoll = std::chrono::milliseconds(5);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // Subscribed before the first look, so that a change after it is not missed.
  auto changes = st_->changed.subscribe();
  struct Waiting {
    detail::ConnectionState& st;
    explicit Waiting(detail::ConnectionState& s) : st(s) {
      util::MutexLock lk(st.mu);
      // Raised before the first look, because changed_locked() sends nothing while this is 0.
      ++st.draining;
    }
    ~Waiting() {
      util::MutexLock lk(st.mu);
      --st.draining;
    }
  } waiting{*st_};
  for (;;) {
    bool only_unread = false;
    {
      util::MutexLock lk(st_->mu);
      if (st_->closed) co_return false;
      only_unread = st_->answering == 0 && st_->written == st_->queued;
      if (only_unread && process::acp_transport::unread_bytes(st_->out_fd) == 0) co_return true;
    }
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= rt::Duration::zero()) co_return false;
    if (only_unread) {
      // With 3 ms left it sleeps 3 ms, not 5, and so keeps to the deadline.
      co_await rt::sleep_for(std::min<rt::Duration>(left, kUnreadPoll));
    } else {
      // Whether a change or the timeout ended the wait does not matter; the loop looks at the
      // state and the deadline again.
      auto woken = rt::with_timeout(left, changes.changed());
      (void)co_await std::move(woken);
    }
  }
}

Connection::Connection(const asio::any_io_executor& ex, std::string name, process::Pipe to_agent,
                       process::Pipe from_agent, Handlers handlers, std::size_t max_line_bytes) {
  auto [out_tx, out_rx] = rt::unbounded_channel<std::string>();
  auto [close_tx, close_rx] = rt::oneshot<std::monostate>();
  st_ = std::make_shared<detail::ConnectionState>(std::move(name), ex, std::move(handlers),
                                                  std::move(out_tx), std::move(close_tx));
  close_rx_.emplace(std::move(close_rx));
  writer_.emplace(rt::spawn(ex, detail::write_loop(st_, std::move(out_rx), std::move(to_agent))));
  st_->keep_task(rt::spawn(ex, detail::read_loop(st_, std::move(from_agent), max_line_bytes)));
}

// Aborts the tasks first, then fails the pending requests through close(), then releases the
// handlers.
Connection::~Connection() {
  std::vector<rt::JoinHandle<void>> tasks;
  {
    util::MutexLock lk(st_->mu);
    // Swapped out so that the aborts run without `mu`, which the tasks' own cleanup locks.
    tasks.swap(st_->tasks);
  }
  for (auto& t : tasks) t.abort();
  writer_->abort();
  st_->close("connection closed");
  // Handle clones may outlive the connection; what the handlers hold is released now.
  Handlers released;
  {
    util::MutexLock lk(st_->mu);
    // `released` outlives the lock, so the handlers' captured objects are destroyed without `mu`
    // held.
    std::swap(released, st_->handlers);
  }
}

// Pending requests fail at once and new messages are refused; only lines already queued still go
// out, for at most `limit`. Running out of time is not reported, and the destructor calls abort on
// the writer in either case.
asio::awaitable<void> Connection::close_after_writes(rt::Duration limit) {
  // Without its sender the writer sends what is queued and then ends.
  st_->close("connection closed");
  auto written = rt::with_timeout(limit, writer_->join());
  (void)co_await std::move(written);
}

// To be called at most once, since the receiver is moved out and the member is empty afterwards.
rt::OneshotReceiver<std::monostate> Connection::take_close_signal() {
  auto rx = std::move(*close_rx_);
  close_rx_.reset();
  return rx;
}

}  // namespace qb::acp
