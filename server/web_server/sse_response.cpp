/*
 * Turns model answers into server-sent event responses in two ways. A complete list of events is
 * encoded at once, so a failure can still become a 502. A live upstream stream becomes a body
 * whose next() pulls upstream pieces through the translator on demand, so a failure there can only
 * cut the body short. Both share the same 200 head, and both record the outcome when they are
 * given a recording context.
 */
#include "server/web_server/sse_response.h"

#include <utility>

#include "qb-ai-api-bridge/client_events.h"
#include "qb-ai-api-bridge/neutral/stream.h"
#include "qb-ai-api-bridge/sse/sse.h"
#include "qb-ai-api-bridge/translator/translator.h"

namespace qb::server::web_server {

namespace {

namespace asio = boost::asio;
using api_bridge::neutral::ApiType;

Response event_stream(Response response) {
  response.status = 200;
  response.set_header("Content-Type", "text/event-stream");
  response.set_header("Cache-Control", "no-cache");
  return response;
}

// The translated body of one upstream stream; records what passed once, when the body ends or is
// dropped before its end.
class TranslatedBody final : public BodyStream {
 public:
  // Members are initialised in the order they are declared: upstream_ before its status is read,
  // and fixups_ before translator_, which gets a raw pointer to the object that fixups_ owns.
  // Changing the order of the fields breaks this.
  TranslatedBody(http::ResponseStream upstream, api_bridge::StreamTranslatorOptions options,
                 std::unique_ptr<api_bridge::StreamFixups> fixups,
                 std::optional<BridgeRecordContext> recording)
      : upstream_(std::move(upstream)),
        upstream_status_(static_cast<std::uint16_t>(upstream_.status())),
        fixups_(std::move(fixups)),
        translator_(with_fixups(std::move(options), fixups_.get())),
        recording_(std::move(recording)) {}
  TranslatedBody(const TranslatedBody&) = delete;
  TranslatedBody& operator=(const TranslatedBody&) = delete;
  ~TranslatedBody() override { finish_recording(); }

  asio::awaitable<std::optional<std::string>> next() override {
    std::string out;
    // A piece may hold only part of an event and give no output, so reading goes on until there is
    // something to send or the stream ends.
    while (out.empty()) {
      if (translator_.ended()) {
        finish_recording();
        co_return std::nullopt;
      }
      auto piece = co_await upstream_.next();
      if (!piece) {
        fail("upstream stream error: " + piece.error().message());
        co_return std::nullopt;
      }
      std::expected<void, api_bridge::StreamError> step;
      if (!*piece) {
        step = translator_.finish(out);
      } else {
        // Captured before the translation, so the record also has the piece that made it fail.
        server_capture_.add(**piece);
        step = translator_.push(**piece, out);
      }
      if (!step) {
        // What the event before the failure made still goes out.
        bridge_capture_.add(out);
        // Runs after the capture above, because fail() closes the recording and bytes added later
        // would be missing from it.
        fail(step.error().text);
        if (out.empty()) co_return std::nullopt;
        co_return out;
      }
      // The upstream is over and the translator had nothing left; another round would read a
      // finished stream.
      if (!*piece && out.empty()) {
        finish_recording();
        co_return std::nullopt;
      }
    }
    bridge_capture_.add(out);
    co_return out;
  }

 private:
  static api_bridge::StreamTranslatorOptions with_fixups(
      api_bridge::StreamTranslatorOptions options, api_bridge::StreamFixups* fixups) {
    if (fixups != nullptr) options.fixups = fixups;
    return options;
  }

  void fail(std::string text) {
    // The error goes first, since finish_recording() empties recording_.
    if (recording_) BridgeRecorder::record_error(*recording_, std::move(text));
    finish_recording();
  }

  // Records the upstream's bytes and the client's once; later calls do nothing.
  void finish_recording() {
    if (!recording_) return;
    // Emptied before anything is recorded, so the destructor that runs after a normal end records
    // nothing more.
    const BridgeRecordContext context = *std::exchange(recording_, std::nullopt);
    BridgeRecorder::record_server_response(context, upstream_status_, server_capture_.payload());
    // 200 even after a failure, as the response was given that status before its body began.
    BridgeRecorder::record_bridge_response(context, 200, bridge_capture_.payload());
  }

  http::ResponseStream upstream_;
  std::uint16_t upstream_status_;
  std::unique_ptr<api_bridge::StreamFixups> fixups_;
  api_bridge::StreamTranslator translator_;
  std::optional<BridgeRecordContext> recording_;
  BodyCapture server_capture_;
  BodyCapture bridge_capture_;
};

}  // namespace

Response sse_response(std::vector<api_bridge::neutral::BridgeStreamEvent> events,
                      const std::optional<std::string>& model, ApiType client,
                      const std::optional<BridgeRecordContext>& recording) {
  api_bridge::prepare_client_events(events, model, client);
  api_bridge::neutral::StreamState state;
  auto frames = api_bridge::translator::encode_stream_events(client, events, state);
  if (!frames) {
    if (recording) BridgeRecorder::record_error(*recording, frames.error().message());
    return bridge_error_response(502, frames.error().message());
  }
  Response response;
  for (const auto& frame : *frames) api_bridge::sse::sse_frame(frame, response.body);
  api_bridge::end_client_stream(client, response.body);
  // Has to come before the response is moved away below.
  if (recording) {
    BridgeRecorder::record_bridge_response(*recording, 200,
                                           BridgeRecordPayload::from_bytes(response.body));
  }
  return event_stream(std::move(response));
}

Response sse_response_for_turn(http::ResponseStream upstream,
                               api_bridge::StreamTranslatorOptions options,
                               std::unique_ptr<api_bridge::StreamFixups> fixups,
                               std::optional<BridgeRecordContext> recording) {
  Response response;
  response.stream = std::make_shared<TranslatedBody>(std::move(upstream), std::move(options),
                                                     std::move(fixups), std::move(recording));
  return event_stream(std::move(response));
}

}  // namespace qb::server::web_server
