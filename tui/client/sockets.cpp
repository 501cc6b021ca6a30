/*
 * Keeps websocket connections open and turns what arrives on them into values on unbounded queues.
 * Both long-running loops connect through open_socket, count failures in a row, and wait on the
 * reconnect signal once the policy's limit is reached. The chat side also writes: run_chat_socket
 * hands each connection to chat_connection, and a backlog that outlives the connection carries
 * unsent commands over to the next one. The runtime side is read-only, with one subscribe_runtime
 * task per stream under spawn_runtime_sockets. A failed push to the app's queue is the signal to
 * end a task, so push results must be checked.
 */
#include "tui/client/sockets.h"

#include <deque>
#include <exception>
#include <memory>
#include <optional>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/json/parse.h"
#include "core/json/record.h"
#include "core/rt/task.h"
#include "core/rt/time.h"
#include "tui/client/websocket.h"

namespace qb::tui::client {

namespace asio = boost::asio;

std::expected<ChatEvent, std::string> decode_chat_frame(std::string_view text) {
  auto doc = json::parse(text);
  if (!doc) return std::unexpected("failed to parse chat event: " + doc.error().message());
  auto event = json::from_json<ChatEvent>(*doc);
  if (!event) {
    return std::unexpected("failed to decode chat event: " +
                           ApiError::decode(event.error().message()).message());
  }
  // The return type is a different expected, so without the move the decoded event would be copied
  // into it.
  return std::move(*event);
}

namespace {

// T selects the variant alternative of RuntimeUpdate, so std::vector<T> has to be one of the
// alternatives listed there.
template <class T>
std::expected<RuntimeUpdate, ApiError> list_update(const Json& doc) {
  auto list = json::from_json<std::vector<T>>(doc);
  if (!list) return std::unexpected(ApiError::decode(list.error().message()));
  return RuntimeUpdate{std::move(*list)};
}

// Sessions leaves the switch and shares the final return, which gives the function a result on
// each path. A stream added to the enum needs a case here and in decode_runtime_list, or both
// treat it as sessions.
SocketEndpoint endpoint_of(RuntimeStream stream) {
  switch (stream) {
    case RuntimeStream::Channels:
      return channels_endpoint();
    case RuntimeStream::Tunnels:
      return tunnels_endpoint();
    case RuntimeStream::Agents:
      return agents_endpoint();
    case RuntimeStream::Sessions:
      break;
  }
  return sessions_endpoint();
}

// One connection attempt: auth.json re-read, then the handshake with the current token.
asio::awaitable<std::expected<std::unique_ptr<Websocket>, std::string>> open_socket(
    const ApiClient& client, const SocketEndpoint& endpoint, const SocketPolicy& policy) {
  // Must come before the snapshot, or this attempt would still use the old token. The result is
  // ignored on purpose: when the file is missing or unreadable the token already held is used.
  client.reload_auth();
  const ConnectionSnapshot snapshot = client.connection_snapshot();
  std::string url = websocket_url(snapshot, endpoint);
  auto authorization = bearer_value(snapshot, endpoint.needs_token);
  co_return co_await Websocket::connect(std::move(url), std::move(authorization),
                                        policy.connect_timeout, policy.handshake_timeout);
}

// Continue keeps the connection, Reconnect gives it up but keeps the task, and Stop ends the task
// because the app no longer takes events.
enum class SocketAction : std::uint8_t { Continue, Reconnect, Stop };

// Turns one socket item into at most one app event. A text frame that cannot be decoded is
// reported as an Error but the connection goes on; Closed, End and ReadError cost the connection.
// Whatever the item, a failed push gives Stop.
SocketAction handle_incoming(SocketItem item, const rt::UnboundedSender<ChatSocketEvent>& events) {
  auto push = [&](ChatSocketEvent event) { return events.send(std::move(event)).has_value(); };
  switch (item.kind) {
    case SocketItem::Kind::Text: {
      auto event = decode_chat_frame(item.text);
      bool ok = event ? push({ChatSocketEvent::Kind::Event, std::move(*event), {}})
                      : push({ChatSocketEvent::Kind::Error, {}, std::move(event.error())});
      return ok ? SocketAction::Continue : SocketAction::Stop;
    }
    case SocketItem::Kind::Binary:
      return SocketAction::Continue;
    case SocketItem::Kind::Closed:
    case SocketItem::Kind::End:
      return push({ChatSocketEvent::Kind::Closed, {}, {}}) ? SocketAction::Reconnect
                                                           : SocketAction::Stop;
    case SocketItem::Kind::ReadError:
      break;
  }
  return push({ChatSocketEvent::Kind::Error, {}, "chat websocket read failed: " + item.text})
             ? SocketAction::Reconnect
             : SocketAction::Stop;
}

// Reads the socket into `items` until the connection ends.
asio::awaitable<void> read_into(std::shared_ptr<Websocket> socket,
                                rt::UnboundedSender<SocketItem> items) {
  for (;;) {
    SocketItem item = co_await socket->read();
    // Worked out before the item is moved away. The final item is itself queued before the reader
    // returns, so the consumer learns how the connection ended.
    const bool last = item.kind != SocketItem::Kind::Text && item.kind != SocketItem::Kind::Binary;
    if (!items.send(std::move(item)) || last) co_return;
  }
}

// Tells run_chat_socket how to go on: Reconnect closes the socket and loops, CommandsClosed closes
// it and returns, Stop returns at once.
enum class LoopEnd : std::uint8_t { Reconnect, Stop, CommandsClosed };

// One connection: commands written as they come (the backlog first), frames handed to the app.
asio::awaitable<LoopEnd> chat_connection(std::shared_ptr<Websocket> socket,
                                         rt::Receiver<ChatCommand>& commands,
                                         const rt::UnboundedSender<ChatSocketEvent>& events,
                                         std::deque<ChatCommand>& backlog) {
  auto ex = co_await asio::this_coro::executor;
  // A separate task reads the socket so that the wait below is on two queues. The wait cancels the
  // side that loses, and cancelling a queue receive does not interrupt a websocket read halfway
  // through a frame.
  auto [items_tx, items] = rt::unbounded_channel<SocketItem>();
  auto reader = rt::spawn(ex, read_into(socket, std::move(items_tx)));
  // Covers the exits that skip the explicit abort below, such as an exception or the destruction
  // of this coroutine. It is declared after the handle it refers to, so it is destroyed first.
  struct StopReader {
    rt::JoinHandle<void>& handle;
    ~StopReader() { handle.abort(); }
  } stop_reader{reader};

  // Writes one command and puts it back at the front if the write fails, which keeps the order.
  // With a backlog of A, B, a failed write of A leaves A, B again, and the next connection starts
  // with A. The command is serialized without being consumed for that reason. The coroutine
  // reaches its captures through this lambda object, so calls must be awaited while it is alive,
  // as the loop does.
  auto send = [&](ChatCommand command) -> asio::awaitable<SocketAction> {
    std::string text = to_json_text(command);
    auto written = co_await socket->write_text(std::move(text));
    if (written) co_return SocketAction::Continue;
    backlog.push_front(std::move(command));
    bool ok = events
                  .send({ChatSocketEvent::Kind::Error,
                         {},
                         "failed to send chat message: " + written.error()})
                  .has_value();
    co_return ok ? SocketAction::Reconnect : SocketAction::Stop;
  };

  std::optional<LoopEnd> end;
  while (!end) {
    // The backlog is drained before anything is received. Frames that arrive meanwhile wait in the
    // items queue and are handled afterwards.
    if (!backlog.empty()) {
      ChatCommand next = std::move(backlog.front());
      backlog.pop_front();
      SocketAction action = co_await send(std::move(next));
      if (action == SocketAction::Reconnect) end = LoopEnd::Reconnect;
      if (action == SocketAction::Stop) end = LoopEnd::Stop;
      continue;
    }
    // Whichever comes first; a value that both sides produced is kept, never lost.
    auto [order, command_error, command, item_error, item] =
        co_await asio::experimental::make_parallel_group(
            asio::co_spawn(ex, commands.recv(), asio::deferred),
            asio::co_spawn(ex, items.recv(), asio::deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    // Each side completes with an exception pointer and a value. A set pointer means that receive
    // threw, as a cancelled one does, so its value says nothing; an empty command without an
    // exception means the command channel is closed.
    const bool have_command = !command_error;
    const bool have_item = !item_error && item.has_value();
    if (have_command && !command) {
      end = LoopEnd::CommandsClosed;
    } else if (have_command) {
      // Goes through the backlog instead of being written here, because the item from the same
      // wake may end the connection. If a command and Closed arrive together, the command stays
      // queued and is written first after the reconnect.
      backlog.push_back(std::move(*command));
    }
    if (have_item) {
      SocketAction action = handle_incoming(std::move(*item), events);
      // Stop overrides a CommandsClosed set just above, while Reconnect does not: once the
      // commands are closed, a socket that ends in the same wake must not start another
      // connection.
      if (action == SocketAction::Stop) end = LoopEnd::Stop;
      if (action == SocketAction::Reconnect && !end) end = LoopEnd::Reconnect;
    }
  }
  // The reader shares the socket, so it is stopped and joined before returning; the caller may
  // then call close() with no read from this task still running.
  reader.abort();
  (void)co_await reader.join();
  co_return *end;
}

}  // namespace

std::expected<RuntimeUpdate, ApiError> decode_runtime_list(RuntimeStream stream, const Json& doc) {
  switch (stream) {
    case RuntimeStream::Channels: {
      // This reader returns a bare reason, which is wrapped as a decode error here; list_update
      // does the same wrapping for the other streams.
      auto channels = read_channels(doc);
      if (!channels) return std::unexpected(ApiError::decode(std::move(channels.error())));
      return RuntimeUpdate{std::move(*channels)};
    }
    case RuntimeStream::Tunnels:
      return list_update<TunnelRuntime>(doc);
    case RuntimeStream::Agents:
      return list_update<AgentRuntime>(doc);
    case RuntimeStream::Sessions:
      break;
  }
  return list_update<SessionListItem>(doc);
}

// Commands are received only inside chat_connection, so those sent during a retry delay or after
// giving up wait in the channel until a connection is up.
asio::awaitable<void> run_chat_socket(ApiClient client, rt::Receiver<ChatCommand> commands,
                                      rt::UnboundedSender<ChatSocketEvent> events,
                                      ReconnectReceiver reconnect, SocketPolicy policy) {
  const SocketEndpoint endpoint = chat_endpoint("tui");
  std::uint32_t failures = 0;
  std::deque<ChatCommand> backlog;
  for (;;) {
    auto socket = co_await open_socket(client, endpoint, policy);
    if (!socket) {
      ++failures;
      if (!events.send({ChatSocketEvent::Kind::Error,
                        {},
                        "failed to connect chat websocket: " + socket.error()})) {
        co_return;
      }
      // With max_failures at 5, failures one to four sleep and retry, and the fifth falls through
      // to giving up.
      if (failures < policy.max_failures) {
        co_await rt::sleep_for(policy.retry_delay);
        continue;
      }
      // Given up: only a bump made from now on counts.
      reconnect.borrow_and_update();
      // Sent after the signal was marked as seen, so a bump the app makes in answer to this event
      // still wakes changed().
      if (!events.send({ChatSocketEvent::Kind::Unreachable, {}, {}})) co_return;
      if (!co_await reconnect.changed()) co_return;
      // A bump grants a full new round of attempts, not just one.
      failures = 0;
      continue;
    }
    // Failures count only in a row, and a connection that opens and later drops is not one of
    // them.
    failures = 0;
    if (!events.send({ChatSocketEvent::Kind::Connected, {}, {}})) co_return;
    std::shared_ptr<Websocket> connection = std::move(*socket);
    const LoopEnd end = co_await chat_connection(connection, commands, events, backlog);
    if (end == LoopEnd::Stop) co_return;
    co_await connection->close();
    if (end == LoopEnd::CommandsClosed) co_return;
    co_await rt::sleep_for(policy.retry_delay);
  }
}

// With no commands to write, this loop reads the socket directly and needs no reader task or
// backlog.
asio::awaitable<void> subscribe_runtime(RuntimeStream stream, ApiClient client,
                                        rt::UnboundedSender<RuntimeUpdate> updates,
                                        ReconnectReceiver reconnect, SocketPolicy policy) {
  const SocketEndpoint endpoint = endpoint_of(stream);
  const std::string label = endpoint.path;
  // Errors travel on the same queue as the lists, tagged with the stream so the app can tell which
  // one failed. False means the update could not be delivered and the caller must return.
  auto fail = [&](std::string message) {
    return updates.send(RuntimeUpdate{RuntimeError{stream, std::move(message)}}).has_value();
  };
  std::uint32_t failures = 0;
  for (;;) {
    auto socket = co_await open_socket(client, endpoint, policy);
    if (!socket) {
      ++failures;
      if (!fail("failed to connect " + label + ": " + socket.error())) co_return;
      if (failures < policy.max_failures) {
        co_await rt::sleep_for(policy.retry_delay);
        continue;
      }
      // Marking the signal as seen before the report lets a bump made in response to it count.
      reconnect.borrow_and_update();
      if (!fail(label + " unreachable; gave up after " + std::to_string(policy.max_failures) +
                " attempts")) {
        co_return;
      }
      if (!co_await reconnect.changed()) co_return;
      failures = 0;
      continue;
    }
    failures = 0;
    // A flag is needed because break inside the switch leaves only the switch, not this loop.
    for (bool reading = true; reading;) {
      SocketItem item = co_await (*socket)->read();
      switch (item.kind) {
        case SocketItem::Kind::Text: {
          auto doc = json::parse(item.text);
          if (!doc) {
            if (!fail("failed to parse " + label + ": " + doc.error().message())) co_return;
            break;
          }
          auto update = decode_runtime_list(stream, *doc);
          bool pushed = update
                            ? updates.send(std::move(*update)).has_value()
                            : fail("failed to decode " + label + ": " + update.error().message());
          // A frame that fails to parse or decode is reported and reading goes on; only a failed
          // push ends the task.
          if (!pushed) co_return;
          break;
        }
        case SocketItem::Kind::Binary:
          break;
        // An ordinary end is not reported here, unlike on the chat socket; the loop simply
        // reconnects after the delay.
        case SocketItem::Kind::Closed:
        case SocketItem::Kind::End:
          reading = false;
          break;
        case SocketItem::Kind::ReadError:
          if (!fail(label + " websocket read failed: " + item.text)) co_return;
          reading = false;
          break;
      }
    }
    // Releases the old connection before the delay instead of holding it while sleeping.
    socket->reset();
    co_await rt::sleep_for(policy.retry_delay);
  }
}

asio::awaitable<void> spawn_runtime_sockets(ReconnectReceiver reconnect, ApiClient client,
                                            rt::UnboundedSender<RuntimeUpdate> updates,
                                            SocketPolicy policy) {
  auto ex = co_await asio::this_coro::executor;
  std::vector<rt::JoinHandle<void>> tasks;
  for (RuntimeStream stream : {RuntimeStream::Channels, RuntimeStream::Tunnels,
                               RuntimeStream::Agents, RuntimeStream::Sessions}) {
    // The arguments are copied into each coroutine, so no subscription depends on this function's
    // parameters staying alive.
    tasks.push_back(rt::spawn(ex, subscribe_runtime(stream, client, updates, reconnect, policy)));
  }
  // The subscriptions end with the supervisor when it is aborted.
  struct AbortAll {
    // Refers to the vector above and is destroyed before it, so the handles are still valid when
    // they are aborted.
    std::vector<rt::JoinHandle<void>>& tasks;
    ~AbortAll() {
      for (auto& task : tasks) task.abort();
    }
  } abort_all{tasks};
  for (auto& task : tasks) (void)co_await task.join();
}

}  // namespace qb::tui::client
