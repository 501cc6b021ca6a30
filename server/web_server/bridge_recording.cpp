/*
 * Builds records of a bridged request's phases and fans them out to the connected websockets. A
 * request starts in record_original_request, which hands back a context; the other record_* calls
 * take that context, fill one record and pass it to push, which offers it to the queue of each
 * subscriber. On the other side handle_socket subscribes, and forward_records serializes what its
 * queue yields into frames. The recorder and its subscriptions share one mutex-guarded subscriber
 * list. That list can outlive the recorder, so a subscription may be dropped before or after it.
 */
#include "server/web_server/bridge_recording.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <utility>
#include <vector>

#include "core/http/url.h"
#include "core/json/parse.h"
#include "core/rt/race.h"
#include "core/text/unicode.h"
#include "core/util/mutex.h"
#include "server/web_server/bridge_recording_send.h"
#include "server/web_server/origin.h"
#include "server/web_server/state.h"

namespace qb::server::web_server {

namespace detail {

// Held by shared_ptr from both the recorder and each subscription, so a subscription's destructor
// can still lock `mu` after the recorder is gone. Entries are found by number, never by position,
// because removals shift the vector.
struct BridgeSubscribers {
  struct Entry {
    rt::Sender<std::shared_ptr<const BridgeRecord>> queue;
    std::uint64_t number = 0;
  };
  mutable util::Mutex mu;
  std::vector<Entry> entries GUARDED_BY(mu);
  std::atomic<std::uint64_t> next_subscriber{0};

  // Does nothing when the number is no longer listed, which happens after push dropped a closed
  // queue or the recorder's destructor cleared the list.
  void remove(std::uint64_t number) EXCLUDES(mu) {
    util::MutexLock lock(mu);
    std::erase_if(entries, [number](const Entry& e) { return e.number == number; });
  }
};

}  // namespace detail

namespace {

std::uint64_t now_ms() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  // A clock set before 1970 gives a negative count, which the unsigned cast below would turn into
  // a huge timestamp.
  if (since.count() < 0) return 0;
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

BridgeRecord make_record(const BridgeRecordContext& context, BridgeRecordPhase phase) {
  BridgeRecord record;
  record.record_id = context.record_id;
  record.request_id = context.request_id;
  record.phase = phase;
  record.timestamp_ms = now_ms();
  return record;
}

// A context without a recorder drops the record silently, so the record_* functions need no check
// of their own.
void push_through(const BridgeRecordContext& context, BridgeRecord record) {
  if (context.recorder) context.recorder->push(std::move(record));
}

// A record of `phase` carrying `payload` in `member` (and the HTTP status of response phases).
void push_payload(const BridgeRecordContext& context, BridgeRecordPhase phase,
                  std::optional<BridgeRecordPayload> BridgeRecord::*member,
                  BridgeRecordPayload payload, std::optional<std::uint16_t> status = std::nullopt) {
  BridgeRecord record = make_record(context, phase);
  // The pointer to member picks which payload field is filled, so one function serves the phases
  // that differ only in that field and the status.
  record.*member = std::move(payload);
  record.status = status;
  push_through(context, std::move(record));
}

// Second pass over the upstream URL, run on metadata just before it enters a record. for_route has
// already dropped the query of a URL that parses; this pass covers metadata filled in another way
// and text that redact_url returned unchanged.
std::optional<BridgeRecordMetadata> redacted(std::optional<BridgeRecordMetadata> metadata) {
  if (metadata && metadata->upstream_url) {
    metadata->upstream_url = redact_upstream_url(*metadata->upstream_url);
  }
  return metadata;
}

bool provider_key_name(std::string_view name) {
  static constexpr std::array<std::string_view, 7> kNames = {
      "key", "api_key", "apikey", "api-key", "access_token", "token", "x-goog-api-key"};
  // "%6Bey" names "key" as well.
  const std::string lower = text::ascii_lower(http::detail::percent_decode(name));
  // Decoding has to come before lowercasing: "%4BEY" decodes to "KEY" and then matches "key",
  // while the other order would leave a capital K and miss it.
  return std::ranges::find(kNames, lower) != kNames.end();
}

}  // namespace

std::string_view phase_text(BridgeRecordPhase phase) {
  switch (phase) {
    case BridgeRecordPhase::Start:
      return "start";
    case BridgeRecordPhase::BridgeRequest:
      return "bridgeRequest";
    case BridgeRecordPhase::ServerResponse:
      return "serverResponse";
    case BridgeRecordPhase::BridgeResponse:
      return "bridgeResponse";
    case BridgeRecordPhase::ServiceSide:
      return "serviceSide";
    case BridgeRecordPhase::Search:
      return "search";
    // Leaves the switch for the shared return, which also answers for a value outside the
    // enumerators. Without a default label, compilers can warn when a new phase has no case.
    case BridgeRecordPhase::Error:
      break;
  }
  return "error";
}

BridgeRecordPayload BridgeRecordPayload::from_capture(std::string_view captured,
                                                      std::uint64_t total, bool truncated) {
  BridgeRecordPayload out;
  out.byte_length = total;
  out.truncated = truncated;
  out.text = text::to_utf8_lossy(captured);
  if (!truncated) {
    // Parses the raw bytes, not the repaired text. A body that is not JSON just leaves `json`
    // empty; a cut body is not tried at all.
    if (auto parsed = json::parse(captured)) out.json = std::move(*parsed);
  }
  return out;
}

// A body of exactly 4194304 bytes counts as whole. One byte more gives byte_length 4194305,
// truncated true and a text made from the first 4194304 bytes.
BridgeRecordPayload BridgeRecordPayload::from_bytes(std::string_view body) {
  return from_capture(body.substr(0, kBridgeRecordPayloadLimit), body.size(),
                      body.size() > kBridgeRecordPayloadLimit);
}

void BodyCapture::add(std::string_view piece) {
  total_ += piece.size();
  // Cannot wrap below zero, since each append is limited to the room left. With 2 bytes of room, a
  // 5-byte piece adds 5 to total_, stores 2 and sets truncated_; later pieces then only add to the
  // total.
  const std::size_t room = kBridgeRecordPayloadLimit - bytes_.size();
  if (piece.size() > room) truncated_ = true;
  bytes_.append(piece.substr(0, room));
}

BridgeRecordPayload BridgeRecordPayload::from_json(const json::Json& value) {
  BridgeRecordPayload out;
  out.text = json::to_pretty(value);
  // Taken before the cut, so byteLength reports the whole pretty text even when `text` holds only
  // its beginning.
  out.byte_length = out.text.size();
  if (out.byte_length <= kBridgeRecordPayloadLimit) {
    out.json = value;
    return out;
  }
  out.truncated = true;
  out.text.resize(text::utf8_prefix_bytes(out.text, kBridgeRecordPayloadLimit));
  return out;
}

json::Json BridgeRecordPayload::to_json() const {
  json::Json out = json::Json::object();
  out["byteLength"] = byte_length;
  out["truncated"] = truncated;
  out["text"] = text;
  if (json) out["json"] = *json;
  return out;
}

json::Json BridgeRecordMetadata::to_json() const {
  json::Json out = json::Json::object();
  out["profileId"] = profile_id;
  if (route_scope) out["routeScope"] = *route_scope;
  if (manual_scope) out["manualScope"] = *manual_scope;
  out["targetApiType"] = target_api_type;
  out["clientProtocol"] = client_protocol;
  if (upstream_protocol) out["upstreamProtocol"] = *upstream_protocol;
  if (upstream_url) out["upstreamUrl"] = *upstream_url;
  // Tests presence, not the value: a known non-streaming call writes "stream": false, and an
  // unknown one writes no key.
  if (stream) out["stream"] = *stream;
  if (model) out["model"] = *model;
  out["passthrough"] = passthrough;
  return out;
}

BridgeRecordMetadata BridgeRecordMetadata::for_route(
    std::string profile_id, std::optional<std::string> route_scope,
    std::optional<std::string> manual_scope, std::string target_api_type,
    api_bridge::neutral::ApiType client, std::optional<api_bridge::neutral::ApiType> upstream,
    const std::optional<UpstreamCall>& call, bool passthrough) {
  BridgeRecordMetadata metadata;
  metadata.profile_id = std::move(profile_id);
  metadata.route_scope = std::move(route_scope);
  metadata.manual_scope = std::move(manual_scope);
  metadata.target_api_type = std::move(target_api_type);
  metadata.client_protocol = std::string(api_bridge::neutral::api_type_text(client));
  if (upstream)
    metadata.upstream_protocol = std::string(api_bridge::neutral::api_type_text(*upstream));
  if (call) {
    metadata.upstream_url = redact_url(call->url);
    metadata.model = call->model;
    metadata.stream = call->stream;
  }
  metadata.passthrough = passthrough;
  return metadata;
}

std::string redact_url(std::string_view url) {
  if (!http::parse_url(url)) return std::string(url);
  std::string out = http::redact_url(url);
  // The fragment is put back from the input, because http::redact_url leaves it out.
  if (const auto hash = url.find('#'); hash != std::string_view::npos) out += url.substr(hash);
  return out;
}

std::string redact_upstream_url(std::string_view url) {
  const auto query_at = url.find('?');
  if (query_at == std::string_view::npos) return std::string(url);
  const auto fragment_at = url.find('#', query_at);
  const std::string_view query =
      url.substr(query_at + 1, fragment_at == std::string_view::npos ? std::string_view::npos
                                                                     : fragment_at - query_at - 1);
  std::string kept;
  std::size_t start = 0;
  while (start <= query.size()) {
    // Without a further '&', find gives npos and min turns it into the query's end; `start` then
    // becomes size + 1 and the loop stops.
    const auto end = std::min(query.find('&', start), query.size());
    const std::string_view piece = query.substr(start, end - start);
    const std::string_view name = piece.substr(0, piece.find('='));
    // Empty pieces go too, so "a=1&&b=2" becomes "a=1&b=2". A piece without '=' is judged by its
    // whole text.
    if (!piece.empty() && !provider_key_name(name)) {
      if (!kept.empty()) kept += '&';
      kept += piece;
    }
    start = end + 1;
  }
  std::string out(url.substr(0, query_at));
  // The '?' returns only with something behind it: "?key=abc" vanishes entirely.
  if (!kept.empty()) out += "?" + kept;
  if (fragment_at != std::string_view::npos) out += url.substr(fragment_at);
  return out;
}

std::string BridgeRecord::serialize() const {
  json::Json out = json::Json::object();
  out["recordId"] = record_id;
  out["requestId"] = request_id;
  out["phase"] = std::string(phase_text(phase));
  out["timestampMs"] = timestamp_ms;
  if (metadata) out["metadata"] = metadata->to_json();
  // Holds pointers to the optional members, so payloads of up to several megabytes are not copied
  // just to be walked.
  const std::array<std::pair<const char*, const std::optional<BridgeRecordPayload>*>, 6> payloads{{
      {"originalRequest", &original_request},
      {"bridgeRequest", &bridge_request},
      {"serverResponse", &server_response},
      {"bridgeResponse", &bridge_response},
      {"serviceSide", &service_side},
      {"search", &search},
  }};
  for (const auto& [key, payload] : payloads) {
    if (*payload) out[key] = (*payload)->to_json();
  }
  if (error) out["error"] = *error;
  if (status) out["status"] = *status;
  return json::to_compact(out);
}

BridgeRecorderSubscription::~BridgeRecorderSubscription() {
  // A moved-from subscription has a null list_, so only the object that now owns the queue removes
  // the entry.
  if (list_) list_->remove(number_);
}

boost::asio::awaitable<std::optional<std::shared_ptr<const BridgeRecord>>>
BridgeRecorderSubscription::recv() {
  co_return co_await queue_.recv();
}

BridgeRecorder::BridgeRecorder() : subscribers_(std::make_shared<detail::BridgeSubscribers>()) {}

BridgeRecorder::~BridgeRecorder() {
  // The queues end for their subscribers once the recorder is gone.
  util::MutexLock lock(subscribers_->mu);
  // Clearing is needed because live subscriptions keep the list itself alive. Merely releasing
  // subscribers_ would leave the senders in it, and a waiting recv would never end.
  subscribers_->entries.clear();
}

// The entry is listed before the subscription is returned, so records pushed from then on are
// queued even if recv has not been called yet.
BridgeRecorderSubscription BridgeRecorder::subscribe() {
  auto [tx, rx] =
      rt::bounded_channel<std::shared_ptr<const BridgeRecord>>(kBridgeRecordQueueCapacity);
  const std::uint64_t number = subscribers_->next_subscriber.fetch_add(1);
  {
    util::MutexLock lock(subscribers_->mu);
    subscribers_->entries.push_back({std::move(tx), number});
  }
  return BridgeRecorderSubscription(subscribers_, std::move(rx), number);
}

bool BridgeRecorder::has_subscribers() const {
  util::MutexLock lock(subscribers_->mu);
  return !subscribers_->entries.empty();
}

// All subscribers share one immutable record. Sending under the lock gives each queue the same
// order of records, and it cannot stall there because try_send does not wait.
void BridgeRecorder::push(BridgeRecord record) const {
  auto shared = std::make_shared<const BridgeRecord>(std::move(record));
  util::MutexLock lock(subscribers_->mu);
  // The predicate does the sending as well as the test; erase_if calls it once per entry, so each
  // queue is offered the record once. A full queue also fails to send, but only Closed removes the
  // entry.
  std::erase_if(subscribers_->entries, [&](const detail::BridgeSubscribers::Entry& entry) {
    auto sent = entry.queue.try_send(shared);
    return !sent && sent.error().first == rt::TryError::Closed;
  });
}

std::optional<BridgeRecordContext> BridgeRecorder::record_original_request(
    const std::shared_ptr<BridgeRecorder>& recorder, std::string request_id,
    BridgeRecordMetadata metadata, std::string_view raw_body) {
  // Checked before anything else, so an unobserved request costs neither a record id nor a copy of
  // its body. Callers must handle nullopt by skipping the later phases.
  if (!recorder || !recorder->has_subscribers()) return std::nullopt;
  // The context shares ownership of the recorder, so a request in progress keeps it alive, and
  // with it the subscribers' queues, until the context is dropped.
  BridgeRecordContext context{std::move(request_id), recorder,
                              recorder->next_record_id_.fetch_add(1)};
  BridgeRecord record = make_record(context, BridgeRecordPhase::Start);
  record.metadata = redacted(std::move(metadata));
  record.original_request = BridgeRecordPayload::from_bytes(raw_body);
  recorder->push(std::move(record));
  return context;
}

// Takes metadata again for this phase; passing nullopt leaves the key out of the record.
void BridgeRecorder::record_bridge_request(const BridgeRecordContext& context,
                                           std::optional<BridgeRecordMetadata> metadata,
                                           const json::Json& request) {
  BridgeRecord record = make_record(context, BridgeRecordPhase::BridgeRequest);
  record.metadata = redacted(std::move(metadata));
  record.bridge_request = BridgeRecordPayload::from_json(request);
  push_through(context, std::move(record));
}

void BridgeRecorder::record_server_response(const BridgeRecordContext& context,
                                            std::uint16_t status, BridgeRecordPayload payload) {
  push_payload(context, BridgeRecordPhase::ServerResponse, &BridgeRecord::server_response,
               std::move(payload), status);
}

void BridgeRecorder::record_bridge_response(const BridgeRecordContext& context,
                                            std::uint16_t status, BridgeRecordPayload payload) {
  push_payload(context, BridgeRecordPhase::BridgeResponse, &BridgeRecord::bridge_response,
               std::move(payload), status);
}

void BridgeRecorder::record_bridge_response(const BridgeRecordContext& context,
                                            std::uint16_t status, const json::Json& response) {
  record_bridge_response(context, status, BridgeRecordPayload::from_json(response));
}

void BridgeRecorder::record_service_side(const BridgeRecordContext& context,
                                         const json::Json& exchange) {
  push_payload(context, BridgeRecordPhase::ServiceSide, &BridgeRecord::service_side,
               BridgeRecordPayload::from_json(exchange));
}

void BridgeRecorder::record_search(const BridgeRecordContext& context, const json::Json& call) {
  push_payload(context, BridgeRecordPhase::Search, &BridgeRecord::search,
               BridgeRecordPayload::from_json(call));
}

// Carries neither payload nor status, only the message.
void BridgeRecorder::record_error(const BridgeRecordContext& context, std::string error) {
  BridgeRecord record = make_record(context, BridgeRecordPhase::Error);
  record.error = std::move(error);
  push_through(context, std::move(record));
}

}  // namespace qb::server::web_server

namespace qb::server::web_server::bridge_recording {

namespace {

// Reads (and drops) the client's messages until it leaves.
boost::asio::awaitable<void> until_client_leaves(std::shared_ptr<WebSocket> socket) {
  // (g++ 12 miscompiles a co_await in a loop condition; keep it in the body.)
  for (;;) {
    // Reading is how a departure is noticed while no records flow; forward_records would learn of
    // it only at its next failed send.
    auto message = co_await socket->receive();
    if (!message) co_return;
  }
}

// Owns the subscription in its coroutine frame, so the entry leaves the list when the frame is
// destroyed. While a send is pending, records gather in the queue; once 256 wait, further ones are
// lost to this client.
boost::asio::awaitable<void> forward_records(std::shared_ptr<WebSocket> socket,
                                             BridgeRecorderSubscription subscription) {
  for (;;) {
    auto record = co_await subscription.recv();
    if (!record) co_return;
    const bool sent = co_await send_frame(socket, false, (*record)->serialize());
    if (!sent) co_return;
  }
}

}  // namespace

boost::asio::awaitable<void> handle_socket(std::shared_ptr<WebSocket> socket,
                                           std::shared_ptr<BridgeRecorder> recorder) {
  // Null when the recorder ended between the upgrade and the start of the session.
  if (!recorder) co_return;
  auto subscription = recorder->subscribe();
  // The recorder is not kept by the connection: its end closes the queue and the socket.
  recorder.reset();
  (void)co_await rt::race_guarded(until_client_leaves(socket),
                                  forward_records(socket, std::move(subscription)));
}

boost::asio::awaitable<web_server::WsAnswer> ws_upgrade(const web_server::WebServerState& state,
                                                        web_server::Request& request) {
  if (!request_origin_allowed(state, request.headers) || !state.bridge_recorder) {
    // A missing recorder wins over a refused origin: with both, the answer is 503, and 403 is
    // given only while a recorder exists.
    co_return web_server::empty_response(state.bridge_recorder ? 403 : 503);
  }
  // The connection does not keep the recorder: the server's end ends its queue and the socket.
  co_return web_server::WsSession{[recorder = std::weak_ptr<BridgeRecorder>(state.bridge_recorder)](
                                      std::shared_ptr<WebSocket> socket) {
    // The lambda is a plain function, not a coroutine: the weak pointer is locked during the call
    // and the result moves into handle_socket's own parameter, so the running session does not
    // depend on the lambda's lifetime.
    return handle_socket(std::move(socket), recorder.lock());
  }};
}

}  // namespace qb::server::web_server::bridge_recording
