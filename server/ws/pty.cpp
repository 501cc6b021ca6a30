/*
 * Connects a websocket to a running terminal session. The upgrade step answers 403 to a disallowed
 * Origin; otherwise it accepts the socket even without a usable id, so the client can read the
 * reason in a text frame. Once attached, the handler subscribes, replays the scrollback, sends the
 * state and only then races two loops, one per direction, so the replay goes out ahead of live
 * output. Both loops share the socket, and the end of either one ends the attachment.
 */
#include "server/ws/pty.h"

#include <string>
#include <utility>

#include "core/json/parse.h"
#include "core/log/log.h"
#include "core/rt/race.h"
#include "server/web_server/bridge_recording_send.h"
#include "server/web_server/origin.h"

namespace qb::server::ws::pty {

namespace asio = boost::asio;
using ::qb::pty::PtySession;
using ::qb::pty::SessionId;
using web_server::WebSocket;

namespace {

constexpr std::string_view kLogTarget = "server::ws::pty";

// Accepts whole numbers from 0 to 65535 only, so the narrowing cast cannot wrap: 70000 gives
// nullopt, where a bare cast would give 4464. A fraction such as 1.5 or a string such as "80"
// fails the first test.
std::optional<std::uint16_t> dimension(const json::Json& value) {
  if (!value.is_number_integer()) return std::nullopt;
  if (value.is_number_unsigned()) {
    const auto n = value.get<std::uint64_t>();
    if (n > 65535) return std::nullopt;
    return static_cast<std::uint16_t>(n);
  }
  const auto n = value.get<std::int64_t>();
  if (n < 0 || n > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(n);
}

// Forwards the session's output until it ends or a send fails. A receiver that lagged gets the
// whole scrollback in place of the chunks it missed.
asio::awaitable<void> output_direction(std::shared_ptr<WebSocket> socket, std::string session_id,
                                       rt::BroadcastReceiver<::qb::pty::runtime::Chunk> output,
                                       std::shared_ptr<::qb::pty::SharedOutputBuffer> buffer) {
  for (;;) {
    auto chunk = co_await output.recv();
    if (chunk) {
      const bool sent = co_await web_server::send_frame(socket, true, **chunk);
      if (!sent) co_return;
      continue;
    }
    if (chunk.error().is_closed()) co_return;
    log::write(log::Level::Warn, kLogTarget, "pty websocket lagged; replaying scrollback",
               {{"session_id", session_id}, {"skipped", std::to_string(chunk.error().lagged())}});
    std::string snapshot = PtySession::output_snapshot(buffer);
    // With no scrollback there is nothing to replay, so no frame is sent and the loop waits for
    // the next chunk.
    if (snapshot.empty()) continue;
    const bool sent = co_await web_server::send_frame(socket, true, std::move(snapshot));
    if (!sent) co_return;
  }
}

// Writes the client's frames to the terminal, in order, until the client leaves.
asio::awaitable<void> input_direction(std::shared_ptr<WebSocket> socket, std::string session_id,
                                      ::qb::pty::runtime::InputSender input,
                                      ::qb::pty::runtime::ResizeSender resize) {
  for (;;) {
    auto message = co_await socket->receive();
    if (!message) co_return;
    // Only text frames are classified. A binary frame goes to the terminal as it is, even if its
    // bytes spell a resize message.
    if (!message->binary) {
      const TextFrame frame = classify_text_frame(message->data);
      if (frame.kind == TextFrame::Kind::Resize) {
        (void)resize.send(frame.size);
        continue;
      }
      if (frame.kind == TextFrame::Kind::MalformedResize) {
        log::write(log::Level::Warn, kLogTarget, "pty websocket ignored a malformed resize frame",
                   {{"session_id", session_id}});
        continue;
      }
    }
    // The terminal's writer task writes the queue in order; a closed terminal drops the keys.
    (void)input.send(std::move(message->data));
  }
}

asio::awaitable<void> reject_socket(std::shared_ptr<WebSocket> socket) {
  (void)co_await web_server::send_frame(std::move(socket), false, std::string(kMissingSessionId));
}

}  // namespace

TextFrame classify_text_frame(std::string_view text) {
  auto parsed = json::parse(text);
  if (!parsed) return {};
  // These point into parsed, so they are valid only while it lives; the returned size holds plain
  // numbers.
  const json::Json* type = nullptr;
  const json::Json* cols = nullptr;
  const json::Json* rows = nullptr;
  bool complete = false;
  if (parsed->is_object()) {
    type = json::find_member(*parsed, "type");
    cols = json::find_member(*parsed, "cols");
    rows = json::find_member(*parsed, "rows");
    complete = type != nullptr && cols != nullptr && rows != nullptr;
  } else if (parsed->is_array() && !parsed->empty()) {
    type = &(*parsed)[0];
    // The name is taken before the length matters, so ["resize",80] still counts as a resize and
    // ends as malformed instead of being typed. An array needs exactly three elements, while an
    // object may carry extra members.
    complete = parsed->size() == 3;
    if (complete) {
      cols = &(*parsed)[1];
      rows = &(*parsed)[2];
    }
  }
  // Only a frame that names itself a resize is one; anything else is typed text.
  if (type == nullptr || !type->is_string() || type->get<std::string>() != "resize") return {};
  if (!complete) return {TextFrame::Kind::MalformedResize, {}};
  // Both pointers are set here, because complete is true only when cols and rows were found.
  const auto c = dimension(*cols);
  const auto r = dimension(*rows);
  if (!c || !r) return {TextFrame::Kind::MalformedResize, {}};
  return {TextFrame::Kind::Resize, ::qb::pty::TermSize{*c, *r}};
}

asio::awaitable<void> handle_socket(std::shared_ptr<WebSocket> socket, SessionId id,
                                    std::shared_ptr<::qb::pty::PtyManager> manager) {
  auto handle = manager ? manager->get_session(id) : std::nullopt;
  // A missing manager reads as an unknown session. The reference is dropped before streaming, so
  // this coroutine does not hold the manager for as long as the socket stays open.
  manager.reset();
  if (!handle) {
    (void)co_await web_server::send_frame(std::move(socket), false, std::string(kSessionNotFound));
    co_return;
  }
  // Subscribed before the snapshot is taken: output between the two may come twice, never not.
  auto output = handle->output_tx.subscribe();
  // The parts still needed are moved out first, so that resetting the handle below lets go of the
  // output sender without losing them.
  auto buffer = std::move(handle->output);
  auto input = std::move(handle->input);
  auto resize = std::move(handle->resize);
  auto status = std::move(handle->status);
  // Without our copy of the sender the subscription ends when the session's output does.
  handle.reset();

  std::string snapshot = PtySession::output_snapshot(buffer);
  // A failed send is not acted on here; the loops below notice a departed client through their own
  // receive or send.
  if (!snapshot.empty()) (void)co_await web_server::send_frame(socket, true, std::move(snapshot));
  std::string state = json::to_compact(::qb::pty::to_json(status->get()));
  (void)co_await web_server::send_frame(socket, false, std::move(state));
  status.reset();

  const std::string session_id = id.to_string();
  (void)co_await rt::race_guarded(
      input_direction(socket, session_id, std::move(input), std::move(resize)),
      output_direction(socket, session_id, std::move(output), std::move(buffer)));
}

asio::awaitable<web_server::WsAnswer> ws_upgrade(const web_server::WebServerState& state,
                                                 web_server::Request& request) {
  if (!web_server::request_origin_allowed(state, request.headers)) {
    co_return web_server::empty_response(403);
  }
  std::optional<SessionId> id;
  if (auto text = request.query_param("session_id")) id = SessionId::parse(*text);
  if (!id) {
    co_return web_server::WsSession{
        [](std::shared_ptr<WebSocket> socket) { return reject_socket(std::move(socket)); }};
  }
  co_return web_server::WsSession{
      [id = *id, manager = state.pty_manager](std::shared_ptr<WebSocket> socket) {
        // The session may run after ws_upgrade has returned, so the lambda owns its id and manager
        // instead of referring to state or request. It hands copies to handle_socket, whose
        // coroutine then does not depend on the lambda's captures.
        return handle_socket(std::move(socket), id, manager);
      }};
}

}  // namespace qb::server::ws::pty
