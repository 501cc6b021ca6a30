#pragma once

// The recorder of the model API bridge's exchanges, made anew with each server start, and the
// websocket that streams its records to a listening client (/ws/bridge-recording).
//
// Recording runs only while a socket listens: a request is recorded when a subscriber exists at
// the moment its start record is made, and every later record of that request goes through the
// context the start returned. Each subscriber has a queue of 256 records; a record that finds the
// queue full is lost for that subscriber alone, so pushing never waits for a client. Nothing is
// kept beyond the queues, written to disk or replayed to a later socket.

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/json/json.h"
#include "core/rt/channel.h"
#include "qb-ai-api-bridge/neutral/model.h"
#include "server/web_server/http.h"

namespace qb::server::web_server {

// Payload texts longer than this (bytes of a raw body, characters of pretty JSON) are cut.
inline constexpr std::size_t kBridgeRecordPayloadLimit = 4 * 1024 * 1024;
inline constexpr std::size_t kBridgeRecordQueueCapacity = 256;

enum class BridgeRecordPhase : std::uint8_t {
  Start,
  BridgeRequest,
  ServerResponse,
  BridgeResponse,
  ServiceSide,
  Search,
  Error,
};

// "start", "bridgeRequest", "serverResponse", "bridgeResponse", "serviceSide", "search", "error".
std::string_view phase_text(BridgeRecordPhase phase);

struct BridgeRecordPayload {
  std::uint64_t byte_length = 0;
  bool truncated = false;
  std::string text;
  std::optional<json::Json> json;

  // A body of which `captured` (at most kBridgeRecordPayloadLimit bytes) was kept: its text
  // (ill-formed UTF-8 replaced), `total` as its length, and the parsed body when nothing was cut
  // and the text is one JSON document.
  static BridgeRecordPayload from_capture(std::string_view captured, std::uint64_t total,
                                          bool truncated);
  // A raw body: the text of its first kBridgeRecordPayloadLimit bytes (ill-formed UTF-8
  // replaced), its whole length, and the parsed body when it is JSON and not cut.
  static BridgeRecordPayload from_bytes(std::string_view body);
  // A JSON value: its pretty text, cut to kBridgeRecordPayloadLimit characters (and then without
  // the value) when its byte length exceeds the limit.
  static BridgeRecordPayload from_json(const json::Json& value);

  // {"byteLength","truncated","text"[,"json"]}
  json::Json to_json() const;
};

// The recorded copy of a body sent piece by piece: its first kBridgeRecordPayloadLimit bytes and
// the count of all of them.
class BodyCapture {
 public:
  void add(std::string_view piece);
  BridgeRecordPayload payload() const {
    return BridgeRecordPayload::from_capture(bytes_, total_, truncated_);
  }

 private:
  std::string bytes_;
  std::uint64_t total_ = 0;
  bool truncated_ = false;
};

// Where one bridged call goes: the whole upstream URL, the model named in it (Gemini URLs only)
// and whether the answer is streamed.
struct UpstreamCall {
  std::string url;
  std::optional<std::string> model;
  bool stream = false;
};

struct BridgeRecordMetadata {
  std::string profile_id;
  std::optional<std::string> route_scope;
  std::optional<std::string> manual_scope;
  std::string target_api_type;
  std::string client_protocol;
  std::optional<std::string> upstream_protocol;
  std::optional<std::string> upstream_url;
  std::optional<bool> stream;
  std::optional<std::string> model;
  bool passthrough = false;

  // Keys in the order above; absent optional members are left out.
  json::Json to_json() const;

  // The metadata of a route: the upstream URL (through redact_url), model and stream come from
  // `call` and stay absent without one.
  static BridgeRecordMetadata for_route(std::string profile_id,
                                        std::optional<std::string> route_scope,
                                        std::optional<std::string> manual_scope,
                                        std::string target_api_type,
                                        api_bridge::neutral::ApiType client,
                                        std::optional<api_bridge::neutral::ApiType> upstream,
                                        const std::optional<UpstreamCall>& call, bool passthrough);
};

// An absolute URL without its query and without a user name or password; a fragment stays. Text
// that does not parse as an absolute URL comes back unchanged.
std::string redact_url(std::string_view url);

// `url` with every query parameter that carries a provider key (key, api_key, apikey, api-key,
// access_token, token, x-goog-api-key, any case) removed; the rest of the URL is kept as it was.
std::string redact_upstream_url(std::string_view url);

struct BridgeRecord {
  std::uint64_t record_id = 0;
  std::string request_id;
  BridgeRecordPhase phase = BridgeRecordPhase::Start;
  // Milliseconds since the Unix epoch when the record was made; 0 for a clock before it.
  std::uint64_t timestamp_ms = 0;
  std::optional<BridgeRecordMetadata> metadata;
  std::optional<BridgeRecordPayload> original_request;
  std::optional<BridgeRecordPayload> bridge_request;
  std::optional<BridgeRecordPayload> server_response;
  std::optional<BridgeRecordPayload> bridge_response;
  std::optional<BridgeRecordPayload> service_side;
  std::optional<BridgeRecordPayload> search;
  std::optional<std::string> error;
  std::optional<std::uint16_t> status;

  // The compact JSON object; absent members are left out.
  std::string serialize() const;
};

class BridgeRecorder;

// What the bridge keeps while it serves one recorded request: every later record of that
// request goes through it and carries its request id and record id.
struct BridgeRecordContext {
  std::string request_id;
  std::shared_ptr<BridgeRecorder> recorder;
  std::uint64_t record_id = 0;
};

namespace detail {
struct BridgeSubscribers;
}  // namespace detail

// One subscriber's end: its queue of records. Dropping it removes the subscriber at once.
class BridgeRecorderSubscription {
 public:
  BridgeRecorderSubscription(BridgeRecorderSubscription&&) noexcept = default;
  BridgeRecorderSubscription& operator=(BridgeRecorderSubscription&&) noexcept = default;
  ~BridgeRecorderSubscription();

  // The next record; none once the recorder is gone.
  boost::asio::awaitable<std::optional<std::shared_ptr<const BridgeRecord>>> recv();
  std::uint64_t number() const { return number_; }

 private:
  friend class BridgeRecorder;
  BridgeRecorderSubscription(std::shared_ptr<detail::BridgeSubscribers> list,
                             rt::Receiver<std::shared_ptr<const BridgeRecord>> queue,
                             std::uint64_t number)
      : list_(std::move(list)), queue_(std::move(queue)), number_(number) {}

  std::shared_ptr<detail::BridgeSubscribers> list_;
  rt::Receiver<std::shared_ptr<const BridgeRecord>> queue_;
  std::uint64_t number_ = 0;
};

class BridgeRecorder {
 public:
  BridgeRecorder();
  BridgeRecorder(const BridgeRecorder&) = delete;
  BridgeRecorder& operator=(const BridgeRecorder&) = delete;
  ~BridgeRecorder();

  // A new subscriber, in the list from now on; numbers count from 0 per recorder.
  BridgeRecorderSubscription subscribe();
  bool has_subscribers() const;
  // Hands the record to every subscriber without waiting: a full queue loses it for that
  // subscriber, a closed one is removed.
  void push(BridgeRecord record) const;

  // The start of a request: none (and nothing recorded, no record id used) without a subscriber;
  // otherwise the next record id, a start record with the metadata and the raw body as its
  // originalRequest, and the context of the later phases. The body is copied only when recorded;
  // the metadata's upstream URL loses its provider key.
  static std::optional<BridgeRecordContext> record_original_request(
      const std::shared_ptr<BridgeRecorder>& recorder, std::string request_id,
      BridgeRecordMetadata metadata, std::string_view raw_body);
  static void record_bridge_request(const BridgeRecordContext& context,
                                    std::optional<BridgeRecordMetadata> metadata,
                                    const json::Json& request);
  static void record_server_response(const BridgeRecordContext& context, std::uint16_t status,
                                     BridgeRecordPayload payload);
  static void record_bridge_response(const BridgeRecordContext& context, std::uint16_t status,
                                     BridgeRecordPayload payload);
  static void record_bridge_response(const BridgeRecordContext& context, std::uint16_t status,
                                     const json::Json& response);
  static void record_service_side(const BridgeRecordContext& context, const json::Json& exchange);
  static void record_search(const BridgeRecordContext& context, const json::Json& call);
  static void record_error(const BridgeRecordContext& context, std::string error);

 private:
  std::shared_ptr<detail::BridgeSubscribers> subscribers_;
  std::atomic<std::uint64_t> next_record_id_{0};
};

}  // namespace qb::server::web_server

namespace qb::server::web_server::bridge_recording {

// GET /ws/bridge-recording.
boost::asio::awaitable<web_server::WsAnswer> ws_upgrade(const web_server::WebServerState& state,
                                                        web_server::Request& request);

// Streams the recorder's records, one text frame each, until the client leaves or a send fails.
boost::asio::awaitable<void> handle_socket(std::shared_ptr<WebSocket> socket,
                                           std::shared_ptr<BridgeRecorder> recorder);

}  // namespace qb::server::web_server::bridge_recording
