/*
 * Runs HTTP transfers through libcurl's multi interface on an asio io_context. EngineService keeps
 * one Engine per io_context; curl tells the Engine which sockets and which time-out to wait for,
 * and the asio handlers report back through act(), which also collects finished transfers. A
 * Transfer owns one easy handle: curl's callbacks fill its head and its queue of body pieces and
 * ring a bell, on which head(), next() and rest() wait. EngineService guards its state with a
 * mutex; the rest counts on the io_context being run by one thread.
 */
#include "core/http/engine.h"

#include <charconv>
#include <cstring>
#include <mutex>
#include <new>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <boost/asio/execution_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include "core/http/url.h"
#include "core/text/unicode.h"
#include "core/util/mutex.h"

namespace qb::http::detail {

namespace asio = boost::asio;
using std::chrono::milliseconds;

namespace {

// Body bytes a stream holds for its caller before the transfer waits; it goes on once the
// caller has taken the buffer down to half of it.
constexpr std::size_t kStreamBuffer = 256 * 1024;
// The gap between the two marks keeps a transfer from pausing and resuming for each piece: full at
// 262144 bytes, it goes on at 131072 or fewer.
constexpr std::size_t kResumeAt = kStreamBuffer / 2;

// curl's own connect limit when none is set.
constexpr milliseconds kCurlConnectDefault{300'000};

// Rounds up, so a limit of 1.2 ms becomes 2 ms and a positive one does not turn into 0.
milliseconds as_ms(Duration d) {
  return std::chrono::ceil<milliseconds>(d);
}

// curl's global state is set up once per process, however many engines are made.
void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Keeps the engine of one io_context for as long as the io_context runs.
class EngineService : public asio::execution_context::service {
 public:
  // The key by which asio finds the service, so use_service returns the same one for a given
  // context.
  inline static asio::execution_context::id id;

  explicit EngineService(asio::execution_context& ctx) : service(ctx) {}

  std::shared_ptr<Engine> engine(const asio::any_io_executor& ex) EXCLUDES(mu_) {
    util::MutexLock lk(mu_);
    // A request made after shutdown gets null, which Transfer::start reports as cancelled.
    if (stopped_) return nullptr;
    if (!engine_) engine_ = std::make_shared<Engine>(ex);
    return engine_;
  }

 private:
  void shutdown() override {
    std::shared_ptr<Engine> engine;
    {
      util::MutexLock lk(mu_);
      stopped_ = true;
      // The engine is taken out under the lock but shut down after its release, so transfers are
      // aborted without mu_ held.
      engine = std::move(engine_);
    }
    if (engine) engine->shutdown();
  }

  util::Mutex mu_;
  std::shared_ptr<Engine> engine_ GUARDED_BY(mu_);
  bool stopped_ GUARDED_BY(mu_) = false;
};

// Sorts curl's TLS and certificate codes for error_for; a code in neither this list nor the next
// one ends up as HttpError::other unless error_for treats it by itself.
bool is_tls_failure(CURLcode code) {
  switch (code) {
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CLIENTCERT:
    case CURLE_USE_SSL_FAILED:
      return true;
    default:
      return false;
  }
}

// Failures of name lookup, of connecting and of the proxy handshake count together as not
// connected.
bool is_connect_failure(CURLcode code) {
  return code == CURLE_COULDNT_RESOLVE_HOST || code == CURLE_COULDNT_RESOLVE_PROXY ||
         code == CURLE_COULDNT_CONNECT || code == CURLE_PROXY;
}

// Names of header fields whose values are credentials.
bool is_credential_header(std::string_view name) {
  // Field names have no letter case in HTTP, so the comparison uses lower case.
  const auto lower = text::ascii_lower(name);
  return lower == "authorization" || lower == "proxy-authorization" || lower == "cookie" ||
         lower == "x-api-key" || lower == "x-goog-api-key" || lower == "api-key";
}

std::optional<std::uint64_t> parse_length(std::string_view text) {
  std::uint64_t n = 0;
  const auto* end = text.data() + text.size();
  auto [p, ec] = std::from_chars(text.data(), end, n);
  // from_chars takes no sign or leading space and reports overflow, and p must reach the end, so
  // "12" gives 12 while "12a", "+12" and "" give no value.
  if (ec != std::errc() || p != end || text.empty()) return std::nullopt;
  return n;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Engine

struct Engine::Watch {
  // A Watch stands for one socket of curl's. Pending handlers hold it by shared pointer, so it can
  // outlive its entry in watches_.
  Watch(const asio::any_io_executor& ex, curl_socket_t socket) : sd(ex), fd(socket) {}
  // The socket belongs to curl: never close it.
  ~Watch() {
    if (sd.is_open()) sd.release();
  }

  asio::posix::stream_descriptor sd;
  curl_socket_t fd;
  int wanted = 0;  // CURL_POLL_IN / CURL_POLL_OUT bits
  // reading and writing tell that a wait is pending in that direction, so that arm does not start
  // a second one.
  bool reading = false;
  bool writing = false;
  // Set once curl lets go of the socket. The number may then be given to a new socket, so a late
  // handler must not report on it.
  bool gone = false;
};

std::shared_ptr<Engine> Engine::of(const asio::any_io_executor& ex) {
  auto& ctx = asio::query(ex, asio::execution::context);
  // use_service makes the service on the first call for this context.
  return asio::use_service<EngineService>(ctx).engine(ex);
}

Engine::Engine(asio::any_io_executor ex) : ex_(std::move(ex)) {
  global_init();
  multi_ = curl_multi_init();
  if (multi_ == nullptr) throw std::bad_alloc();
  // curl keeps the bare this pointer, so shutdown has to clean up the multi handle before the
  // Engine is gone.
  curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, &Engine::on_socket);
  curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
  curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, &Engine::on_timer);
  curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, this);
  timer_.emplace(ex_);
}

Engine::~Engine() {
  shutdown();
}

// Adding sends nothing by itself: curl asks for a time-out through on_timer, and the work begins
// in act() when it fires.
std::expected<void, std::string> Engine::add(Transfer& transfer) {
  if (closed_ || multi_ == nullptr) return std::unexpected(std::string("the runtime has stopped"));
  const CURLMcode rc = curl_multi_add_handle(multi_, transfer.easy());
  if (rc != CURLM_OK) return std::unexpected(std::string(curl_multi_strerror(rc)));
  // The set holds bare pointers; the Transfer's destructor calls remove, so no entry outlives its
  // object.
  transfers_.insert(&transfer);
  transfer.active_ = true;
  return {};
}

// Both finish and the destructor call this, and active_ makes the second call do nothing.
void Engine::remove(Transfer& transfer) {
  if (!transfer.active_) return;
  transfer.active_ = false;
  transfers_.erase(&transfer);
  if (multi_ != nullptr) curl_multi_remove_handle(multi_, transfer.easy());
}

// The order matters. closed_ comes first so that curl's callbacks start no new waits, then the
// transfers leave the multi handle, then the sockets leave the reactor, and curl_multi_cleanup
// comes last because it closes the connections still pooled. A second call finds multi_ null and
// returns.
void Engine::shutdown() {
  if (multi_ == nullptr) return;
  closed_ = true;
  // A copy, because abort takes its transfer out of transfers_ during the loop.
  const auto transfers = transfers_;
  for (Transfer* t : transfers) t->abort(HttpError::cancelled(t->url(), "the runtime stopped"));
  for (auto& [fd, w] : watches_) {
    w->gone = true;
    if (w->sd.is_open()) w->sd.release();
  }
  watches_.clear();
  timer_.reset();
  curl_multi_cleanup(multi_);
  multi_ = nullptr;
}

// curl calls this from inside its own C functions, which an exception must not pass through; -1
// reports the failure instead.
int Engine::on_socket(CURL*, curl_socket_t fd, int what, void* engine, void*) {
  auto* self = static_cast<Engine*>(engine);
  try {
    // A socket is always let go of, also while shutting down: curl closes it next.
    if (what == CURL_POLL_REMOVE) {
      self->forget(fd);
    } else if (!self->closed_) {
      self->watch(fd, what);
    }
  } catch (...) {
    return -1;
  }
  return 0;
}

int Engine::on_timer(CURLM*, long timeout_ms, void* engine) {
  auto* self = static_cast<Engine*>(engine);
  if (self->closed_ || !self->timer_) return 0;
  try {
    // A negative value means that curl wants no timer.
    if (timeout_ms < 0) {
      self->timer_->cancel();
      return 0;
    }
    // Never act from inside curl: even a time-out of 0 runs as a handler of its own.
    self->timer_->expires_after(milliseconds(timeout_ms));
    // Setting the expiry above cancels a wait still pending, whose handler then sees an error and
    // returns. The weak pointer keeps a pending timer from holding the engine alive.
    self->timer_->async_wait([weak = self->weak_from_this()](const boost::system::error_code& ec) {
      if (ec) return;
      if (auto e = weak.lock()) e->act(CURL_SOCKET_TIMEOUT, 0);
    });
  } catch (...) {
    return -1;
  }
  return 0;
}

// The first call for a socket makes its Watch; later calls change the directions wanted.
void Engine::watch(curl_socket_t fd, int what) {
  auto& w = watches_[fd];
  if (!w) {
    w = std::make_shared<Watch>(ex_, fd);
    boost::system::error_code ec;
    w->sd.assign(fd, ec);
    if (ec) {
      // Without a watch curl never hears of this socket again; the transfer's time-outs end it.
      watches_.erase(fd);
      return;
    }
  }
  // A wait pending in a direction no longer wanted is left to run out, and arm then does not renew
  // it.
  w->wanted = what;
  arm(w);
}

void Engine::forget(curl_socket_t fd) {
  const auto it = watches_.find(fd);
  if (it == watches_.end()) return;
  // Holds the Watch after its entry is erased, so that it can still be marked and released.
  const auto w = std::move(it->second);
  watches_.erase(it);
  w->gone = true;
  // Cancels the waits (they end with operation_aborted) and takes the socket out of the reactor
  // before curl closes it.
  if (w->sd.is_open()) w->sd.release();
}

// Starts a wait for each wanted direction that has none pending. With CURL_POLL_INOUT wanted and
// reading already true, just the write wait is started. An asio wait completes once, so ready
// calls this again after an event.
void Engine::arm(const std::shared_ptr<Watch>& w) {
  struct Direction {
    int wanted;   // CURL_POLL_*
    int selects;  // CURL_CSELECT_*
    bool Watch::*waiting;
    asio::posix::descriptor_base::wait_type wait;
  };
  static constexpr Direction kDirections[] = {
      {CURL_POLL_IN, CURL_CSELECT_IN, &Watch::reading, asio::posix::descriptor_base::wait_read},
      {CURL_POLL_OUT, CURL_CSELECT_OUT, &Watch::writing, asio::posix::descriptor_base::wait_write},
  };
  // The handlers own the Watch but not the engine, so pending waits do not keep the engine alive.
  const auto weak = weak_from_this();
  for (const auto& d : kDirections) {
    if ((w->wanted & d.wanted) == 0 || (*w).*d.waiting) continue;
    (*w).*d.waiting = true;
    w->sd.async_wait(d.wait, [weak, w, d](const boost::system::error_code& ec) {
      (*w).*d.waiting = false;
      ready(weak, w, d.selects, ec);
    });
  }
}

void Engine::ready(const std::weak_ptr<Engine>& engine, const std::shared_ptr<Watch>& w,
                   int direction, const boost::system::error_code& ec) {
  // Releasing the descriptor aborts pending waits, but a handler already queued can still arrive
  // without that error, which is what gone catches.
  if (ec == asio::error::operation_aborted || w->gone) return;
  const auto self = engine.lock();
  if (!self || self->closed_) return;
  // A failed wait is passed on as CURL_CSELECT_ERR, added to the direction, so that curl looks at
  // the socket and reports its failure.
  self->act(w->fd, direction | (ec ? CURL_CSELECT_ERR : 0));
  // Wait again for what curl still wants of this socket.
  if (!w->gone && !self->closed_) self->arm(w);
}

// The way from asio's handlers into curl; CURL_SOCKET_TIMEOUT with flags 0 stands for the timer.
// curl's callbacks run inside curl_multi_socket_action, and finished transfers are collected after
// it returns.
void Engine::act(curl_socket_t fd, int flags) {
  if (multi_ == nullptr) return;
  int running = 0;
  curl_multi_socket_action(multi_, fd, flags, &running);
  collect_done();
}

void Engine::collect_done() {
  int left = 0;
  while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
    if (msg->msg != CURLMSG_DONE) continue;
    // The message is gone once its handle is removed: copy what it says first.
    CURL* easy = msg->easy_handle;
    const CURLcode code = msg->data.result;
    char* owner = nullptr;
    curl_easy_getinfo(easy, CURLINFO_PRIVATE, &owner);
    auto* transfer = reinterpret_cast<Transfer*>(owner);
    // The set is checked before the pointer is used, so a message for a transfer already removed
    // is passed over.
    if (transfer != nullptr && transfers_.contains(transfer)) transfer->on_done(code);
  }
}

// ---------------------------------------------------------------------------------------------
// Transfer

std::expected<std::shared_ptr<Transfer>, HttpError> Transfer::start(const asio::any_io_executor& ex,
                                                                    TransferSetup setup) {
  // The transfer is built, configured and then added, since curl needs a complete handle by then.
  // An early return after it is built destroys the Transfer, whose destructor releases whatever
  // was made so far.
  auto engine = Engine::of(ex);
  if (!engine)
    return std::unexpected(HttpError::cancelled(setup.request.url, "the runtime stopped"));
  std::shared_ptr<Transfer> t(new Transfer(std::move(engine), std::move(setup)));
  if (auto configured = t->configure(); !configured) return std::unexpected(configured.error());
  // The total limit counts from here, so name lookup and connecting are included. The handler
  // holds a weak pointer, so a pending timer does not keep a dropped transfer running.
  if (const auto total = t->setup_.limits.total) {
    t->total_timer_.emplace(t->engine_->executor(), *total);
    t->total_timer_->async_wait(
        [weak = t->weak_from_this(), limit = as_ms(*total)](const boost::system::error_code& ec) {
          if (ec) return;
          if (auto self = weak.lock())
            self->abort(HttpError::timeout(self->url(), HttpError::TimeoutPhase::Total, limit));
        });
  }
  // Made but not started: arm_read_timer does nothing until prereq_cb has set connected_.
  if (t->setup_.limits.read) t->read_timer_.emplace(t->engine_->executor());
  t->touch();
  if (auto added = t->engine_->add(*t); !added)
    return std::unexpected(HttpError::other(t->url(), added.error()));
  return t;
}

Transfer::Transfer(std::shared_ptr<Engine> engine, TransferSetup setup)
    : engine_(std::move(engine)), setup_(std::move(setup)) {}

// The easy handle must leave the multi handle before its cleanup, and the lists are freed last
// because curl does not copy them.
Transfer::~Transfer() {
  engine_->remove(*this);
  total_timer_.reset();
  read_timer_.reset();
  if (easy_ != nullptr) curl_easy_cleanup(easy_);
  if (header_list_ != nullptr) curl_slist_free_all(header_list_);
  if (resolve_list_ != nullptr) curl_slist_free_all(resolve_list_);
}

// Gathers the texts that error_for gives to scrub along with curl's message.
void Transfer::collect_secrets() {
  const auto add = [this](std::string_view s) {
    if (!s.empty()) secrets_.emplace_back(s);
  };
  for (const std::string_view url :
       {std::string_view(setup_.request.url), std::string_view(setup_.proxy.url)}) {
    const auto userinfo = url_userinfo(url);
    add(userinfo);
    // Both the raw and the decoded form are kept, as a message may show either. For the userinfo
    // "u:p%40x" the list gets "u:p%40x", "u:p@x", "p%40x" and "p@x".
    add(percent_decode(userinfo));
    if (const auto colon = userinfo.find(':'); colon != std::string_view::npos) {
      add(userinfo.substr(colon + 1));
      add(percent_decode(userinfo.substr(colon + 1)));
    }
  }
  add(url_query(setup_.request.url));
  for (const auto& h : setup_.request.headers) {
    if (!is_credential_header(h.name)) continue;
    add(h.value);
    // "Bearer <token>", "Basic <credentials>"
    if (const auto space = h.value.find(' '); space != std::string::npos)
      add(std::string_view(h.value).substr(space + 1));
  }
}

// Sets up the easy handle from setup_, before the engine gets it. curl keeps pointers to this
// object, errbuf_, the lists and the body, so none of them may move or change while the transfer
// runs.
std::expected<void, HttpError> Transfer::configure() {
  collect_secrets();
  const auto& req = setup_.request;
  easy_ = curl_easy_init();
  if (easy_ == nullptr) return std::unexpected(HttpError::other(req.url, "out of memory"));

  // Keeps the first failure; later options are still tried, and the check at the end turns it into
  // one error.
  CURLcode failed = CURLE_OK;
  const auto set = [&](CURLoption option, auto value) {
    const CURLcode rc = curl_easy_setopt(easy_, option, value);
    if (failed == CURLE_OK) failed = rc;
  };

  bool has_expect = false;
  bool has_content_type = false;
  for (const auto& h : req.headers) {
    // Checked here because name and value go to curl as one raw header line.
    if (!valid_header_name(h.name))
      return std::unexpected(HttpError::other(req.url, "invalid header name"));
    if (!valid_header_value(h.value))
      return std::unexpected(HttpError::other(req.url, "invalid value of header " + h.name));
    has_expect = has_expect || text::ascii_lower(h.name) == "expect";
    has_content_type = has_content_type || text::ascii_lower(h.name) == "content-type";
    // "Name;" is curl's way to send a field with an empty value ("Name:" would drop it).
    const std::string line = h.value.empty() ? h.name + ";" : h.name + ": " + h.value;
    curl_slist* next = curl_slist_append(header_list_, line.c_str());
    // A failed append leaves the old list intact, so header_list_ is replaced only on success and
    // the destructor still frees it.
    if (next == nullptr) return std::unexpected(HttpError::other(req.url, "out of memory"));
    header_list_ = next;
  }
  // An empty PUT still sends a body of length 0, while an empty DELETE sends none.
  const bool send_body = req.method == Method::Post || req.method == Method::Put ||
                         req.method == Method::Patch || !req.body.empty();
  // No "Expect: 100-continue" round trip, and no Content-Type the caller did not ask for.
  std::vector<const char*> removals;
  // For curl, a name with a colon and no value removes the field it would add by itself.
  if (!has_expect) removals.push_back("Expect:");
  if (send_body && !has_content_type) removals.push_back("Content-Type:");
  for (const char* r : removals) {
    curl_slist* next = curl_slist_append(header_list_, r);
    if (next == nullptr) return std::unexpected(HttpError::other(req.url, "out of memory"));
    header_list_ = next;
  }

  set(CURLOPT_URL, req.url.c_str());
  set(CURLOPT_PRIVATE, static_cast<void*>(this));
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_ERRORBUFFER, errbuf_);
  set(CURLOPT_PROTOCOLS_STR, "http,https");
  set(CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  set(CURLOPT_FOLLOWLOCATION, setup_.redirects.max > 0 ? 1L : 0L);
  set(CURLOPT_MAXREDIRS, static_cast<long>(setup_.redirects.max));
  set(CURLOPT_HEADERFUNCTION, &Transfer::header_cb);
  set(CURLOPT_HEADERDATA, static_cast<void*>(this));
  set(CURLOPT_WRITEFUNCTION, &Transfer::body_cb);
  set(CURLOPT_WRITEDATA, static_cast<void*>(this));
  set(CURLOPT_NOPROGRESS, 0L);
  set(CURLOPT_XFERINFOFUNCTION, &Transfer::progress_cb);
  set(CURLOPT_XFERINFODATA, static_cast<void*>(this));
  set(CURLOPT_PREREQFUNCTION, &Transfer::prereq_cb);
  set(CURLOPT_PREREQDATA, static_cast<void*>(this));
  // To curl 0 means its default limit, so a zero or negative duration becomes 1 ms.
  if (const auto connect = setup_.limits.connect)
    set(CURLOPT_CONNECTTIMEOUT_MS,
        static_cast<long>(std::max<milliseconds::rep>(1, as_ms(*connect).count())));
  // Set even when empty, so that curl never takes a proxy or its exceptions from the
  // environment.
  set(CURLOPT_PROXY, setup_.proxy.url.c_str());
  set(CURLOPT_NOPROXY, setup_.proxy.no_proxy.c_str());
  set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  // The same file replaces the trusted certificates for an https proxy too.
  if (setup_.ca_file) {
    set(CURLOPT_CAINFO, setup_.ca_file->c_str());
    set(CURLOPT_PROXY_CAINFO, setup_.ca_file->c_str());
  }
  // HTTP/1.1 only: a transfer then has a connection of its own while it runs, so a stream that
  // waits for its caller holds back its own connection alone (HTTP/2 streams share one).
  set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  set(CURLOPT_TCP_KEEPALIVE, 1L);
  set(CURLOPT_TCP_KEEPIDLE, 60L);
  set(CURLOPT_TCP_KEEPINTVL, 30L);
  if (!setup_.user_agent.empty()) set(CURLOPT_USERAGENT, setup_.user_agent.c_str());
  set(CURLOPT_HTTPHEADER, header_list_);
  // A pooled connection would not pass through open_socket_cb, hence the fresh connection that is
  // not kept afterwards.
  if (setup_.pin) {
    const PinnedHost& pin = *setup_.pin;
    std::string entry = pin.host + ":" + std::to_string(pin.port) + ":";
    for (std::size_t i = 0; i < pin.addresses.size(); ++i) {
      const bool v6 = pin.addresses[i].find(':') != std::string::npos;
      if (i > 0) entry += ',';
      entry += v6 ? "[" + pin.addresses[i] + "]" : pin.addresses[i];
    }
    // An address literal is never resolved; a name gets the pinned addresses ("+" lets the
    // entry age out of the shared name cache like a resolved one).
    boost::system::error_code literal;
    (void)boost::asio::ip::make_address(pin.host, literal);
    // An error from make_address means that the host is a name. For a literal, the check in
    // open_socket_cb alone holds the connection to the list.
    if (literal) {
      resolve_list_ = curl_slist_append(nullptr, ("+" + entry).c_str());
      if (resolve_list_ == nullptr)
        return std::unexpected(HttpError::other(req.url, "out of memory"));
      set(CURLOPT_RESOLVE, resolve_list_);
    }
    set(CURLOPT_FRESH_CONNECT, 1L);
    set(CURLOPT_FORBID_REUSE, 1L);
    set(CURLOPT_OPENSOCKETFUNCTION, &Transfer::open_socket_cb);
    set(CURLOPT_OPENSOCKETDATA, static_cast<void*>(this));
  }

  switch (req.method) {
    case Method::Get:
      // CURLOPT_POSTFIELDS below would make this a POST, so the verb has to be named.
      if (send_body) set(CURLOPT_CUSTOMREQUEST, "GET");
      break;
    case Method::Post:
      set(CURLOPT_POST, 1L);
      break;
    case Method::Put:
    case Method::Patch:
    case Method::Delete:
      set(CURLOPT_CUSTOMREQUEST, method_name(req.method).data());
      break;
  }
  // The size is given because curl would otherwise measure the body with strlen, and it may hold
  // NUL bytes.
  if (send_body) {
    // curl reads the body from our buffer, which lives as long as the transfer.
    set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
    set(CURLOPT_POSTFIELDS, req.body.data());
  }
  if (failed != CURLE_OK)
    return std::unexpected(HttpError::other(req.url, curl_easy_strerror(failed)));
  return {};
}

// curl calls this for a pinned host in place of its own socket(). The address it is about to use
// is compared with the list, and CURL_SOCKET_BAD refuses the connection before it is tried.
curl_socket_t Transfer::open_socket_cb(void* self, curlsocktype purpose, curl_sockaddr* address) {
  const auto& t = *static_cast<Transfer*>(self);
  if (purpose != CURLSOCKTYPE_IPCXN || !t.setup_.pin) return CURL_SOCKET_BAD;
  boost::asio::ip::address peer;
  std::uint16_t port = 0;
  // The length is checked before the cast; the address and the port come in network byte order.
  if (address->family == AF_INET && address->addrlen >= sizeof(sockaddr_in)) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&address->addr);
    peer = boost::asio::ip::address_v4(ntohl(in->sin_addr.s_addr));
    port = ntohs(in->sin_port);
  } else if (address->family == AF_INET6 && address->addrlen >= sizeof(sockaddr_in6)) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&address->addr);
    boost::asio::ip::address_v6::bytes_type bytes;
    std::memcpy(bytes.data(), in6->sin6_addr.s6_addr, bytes.size());
    peer = boost::asio::ip::address_v6(bytes);
    port = ntohs(in6->sin6_port);
  } else {
    return CURL_SOCKET_BAD;
  }
  const PinnedHost& pin = *t.setup_.pin;
  bool allowed = false;
  // Addresses are compared as values, not as text, so "2001:db8:0::1" matches "2001:db8::1". An
  // entry that does not parse matches nothing, and the port must agree too.
  for (const auto& text : pin.addresses) {
    boost::system::error_code ec;
    const auto listed = boost::asio::ip::make_address(text, ec);
    allowed = allowed || (!ec && listed == peer && port == pin.port);
  }
  if (!allowed) return CURL_SOCKET_BAD;
  return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

// After redirects this is the URL last requested, not the one given.
std::string Transfer::effective_url() const {
  char* url = nullptr;
  curl_easy_getinfo(easy_, CURLINFO_EFFECTIVE_URL, &url);
  return url != nullptr ? std::string(url) : setup_.request.url;
}

asio::awaitable<std::expected<void, HttpError>> Transfer::head() {
  for (;;) {
    // The bell is marked as seen before the state is read, so a ring that comes after the look
    // still ends the wait below. next() and rest() keep the same order.
    bell_.second.borrow_and_update();
    if (head_ready_) co_return std::expected<void, HttpError>{};
    // error_ is set here, since a transfer that ends without an error has made its head final
    // first (see on_done).
    if (done_) co_return std::unexpected(*error_);
    co_await bell_.second.changed();
  }
}

asio::awaitable<std::expected<std::optional<std::string>, HttpError>> Transfer::next() {
  for (;;) {
    bell_.second.borrow_and_update();
    // Pieces come before the outcome, so data received before a failure is still delivered, and
    // the error follows once the queue is empty.
    if (!pieces_.empty()) {
      std::optional<std::string> piece(std::move(pieces_.front()));
      pieces_.pop_front();
      // The piece must be off the queue and off the count before resuming, because curl may call
      // on_body from inside resume_if_room.
      buffered_ -= piece->size();
      resume_if_room();
      co_return piece;
    }
    if (done_) {
      if (error_) co_return std::unexpected(*error_);
      co_return std::optional<std::string>{};
    }
    co_await bell_.second.changed();
  }
}

asio::awaitable<std::expected<std::string, HttpError>> Transfer::rest() {
  std::string out;
  for (;;) {
    bell_.second.borrow_and_update();
    if (!pieces_.empty()) {
      for (auto& piece : pieces_) out += piece;
      pieces_.clear();
      buffered_ = 0;
      // Resuming may hand over more at once.
      resume_if_room();
      continue;
    }
    if (done_) {
      // The part collected so far is dropped on an error, unlike with next().
      if (error_) co_return std::unexpected(*error_);
      co_return out;
    }
    co_await bell_.second.changed();
  }
}

void Transfer::resume_if_room() {
  if (!paused_ || done_ || buffered_ > kResumeAt) return;
  // Cleared before curl is told, since on_body may run inside curl_easy_pause and set it again.
  // The touch leaves the time spent waiting for the caller out of the read time-out.
  paused_ = false;
  touch();
  arm_read_timer();
  // curl may hand over the held-back data from inside this call.
  const CURLcode rc = curl_easy_pause(easy_, CURLPAUSE_CONT);
  if (rc != CURLE_OK) finish(error_for(rc));
}

// The length is the product of size and count; a callback that returns another number fails the
// transfer.
std::size_t Transfer::header_cb(char* data, std::size_t size, std::size_t count, void* self) {
  return static_cast<Transfer*>(self)->on_header(std::string_view(data, size * count));
}

std::size_t Transfer::body_cb(char* data, std::size_t size, std::size_t count, void* self) {
  return static_cast<Transfer*>(self)->on_body(data, size * count);
}

// curl also calls this while nothing moves, so the clock is touched only when a counter has
// changed. Returning 0 lets the transfer go on.
int Transfer::progress_cb(void* self, curl_off_t, curl_off_t down, curl_off_t, curl_off_t up) {
  auto* t = static_cast<Transfer*>(self);
  if (down != t->last_down_ || up != t->last_up_) {
    t->last_down_ = down;
    t->last_up_ = up;
    t->touch();
  }
  return 0;
}

// curl calls this once a connection is ready and before the request is sent. From here on the read
// time-out applies; before it the connect limit does.
int Transfer::prereq_cb(void* self, char*, char*, int, int) {
  auto* t = static_cast<Transfer*>(self);
  t->connected_ = true;
  t->touch();
  t->arm_read_timer();
  return CURL_PREREQFUNC_OK;
}

// A refusal is left in refusal_ and 0 returned, because a transfer must not be taken out of the
// multi handle inside a callback. curl then ends it with an error of its own, and error_for puts
// refusal_ in its place.
std::size_t Transfer::on_header(std::string_view line) {
  try {
    touch();
    if (head_ready_) return line.size();  // trailer fields
    if (reader_.feed(line) == HeadReader::Line::End && !end_of_head()) return 0;
    return line.size();
  } catch (...) {
    refusal_ = HttpError::other(url(), "out of memory");
    return 0;
  }
}

// Decides, at the end of a header block, whether it belongs to an interim answer, to a redirect
// that curl will follow or to the final response. Only the last is shown to the caller.
bool Transfer::end_of_head() {
  const int status = reader_.status();
  if (status < 200) return true;  // an interim answer; the real one follows
  const auto& redirects = setup_.redirects;
  const auto location = find_header(reader_.headers(), "location");
  // Has to foresee what curl will do: a 302 with a Location is followed, while a 304 or 302
  // without one is the answer.
  const bool followed = redirects.max > 0 && status >= 300 && status < 400 && location &&
                        location->find_first_not_of(" \t") != std::string_view::npos;
  if (followed) {
    const std::string from = effective_url();
    // With a maximum of 10 the tenth redirect passes and the eleventh is refused.
    if (++redirects_ > redirects.max) {
      refusal_ = HttpError::too_many_redirects(url(), redirects.max);
      return false;
    }
    // A relative Location such as "/next" names no scheme and keeps that of the current URL, so it
    // passes.
    const auto target = url_scheme(*location);
    if (redirects.https_only && url_scheme(from) == "https" && target && *target != "https") {
      refusal_ = HttpError::redirect_leaves_https(from, *location);
      return false;
    }
    return true;  // curl follows it
  }
  Headers headers = reader_.take_headers();
  // A body declared larger than the limit is refused before any of it is read.
  const auto max = setup_.limits.max_body;
  const auto declared = find_header(headers, "content-length");
  if (max && declared) {
    // A length that does not parse is no reason to refuse; on_body still counts the bytes.
    if (const auto length = parse_length(*declared); length && *length > *max) {
      refusal_ = HttpError::too_large(url(), *max);
      return false;
    }
  }
  make_head_final(status, std::move(headers));
  return true;
}

void Transfer::make_head_final(int status, Headers headers) {
  status_ = status;
  headers_ = std::move(headers);
  head_ready_ = true;
  ring();
}

std::size_t Transfer::on_body(const char* data, std::size_t size) {
  try {
    // If body bytes come before a head was made final, the headers read last stand as the head.
    if (!head_ready_) make_head_final(reader_.status(), reader_.take_headers());
    if (size == 0) return 0;
    const auto max = setup_.limits.max_body;
    // With a limit of 10 and 8 bytes taken, a piece of 2 passes and one of 3 is refused.
    if (max && body_bytes_ + size > *max) {
      refusal_ = HttpError::too_large(url(), *max);
      return 0;
    }
    // Tested before the piece is added, so the buffer can pass the mark by less than one piece. A
    // held-back piece is not counted in body_bytes_, as it comes again.
    if (buffered_ >= kStreamBuffer) {
      // The caller is behind: curl keeps this piece and hands it over again on resume.
      paused_ = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    body_bytes_ += size;
    pieces_.emplace_back(data, size);
    buffered_ += size;
    touch();
    ring();
    return size;
  } catch (...) {
    refusal_ = HttpError::other(url(), "out of memory");
    return 0;
  }
}

// One wait is pending at a time, and new bytes do not move it; the handler works out what remains.
// With a limit of 5 minutes and the last byte at minute 3, it fires at minute 5, sees 2 minutes of
// silence and waits until minute 8.
void Transfer::arm_read_timer() {
  if (!read_timer_ || read_armed_ || done_ || paused_ || !connected_) return;
  read_armed_ = true;
  read_timer_->expires_at(last_activity_ + *setup_.limits.read);
  read_timer_->async_wait([weak = weak_from_this()](const boost::system::error_code& ec) {
    const auto self = weak.lock();
    if (!self) return;
    self->read_armed_ = false;
    // Not renewed while paused; resume_if_room starts it again.
    if (ec || self->done_ || self->paused_) return;
    const auto limit = *self->setup_.limits.read;
    if (std::chrono::steady_clock::now() - self->last_activity_ >= limit) {
      self->abort(HttpError::timeout(self->url(), HttpError::TimeoutPhase::Read, as_ms(limit)));
    } else {
      self->arm_read_timer();
    }
  });
}

void Transfer::on_done(CURLcode code) {
  if (done_) return;
  if (code != CURLE_OK) {
    finish(error_for(code));
    return;
  }
  // Keeps the rule that head() relies on: success implies a final head.
  if (!head_ready_) {
    long status = 0;
    curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &status);
    make_head_final(static_cast<int>(status), reader_.take_headers());
  }
  finish(std::nullopt);
}

void Transfer::abort(HttpError error) {
  // The first outcome stands; a later abort changes nothing.
  if (done_) return;
  finish(std::move(error));
}

// The transfer leaves curl first, so no callback runs for it afterwards. Pieces already queued
// stay for next() and rest().
void Transfer::finish(std::optional<HttpError> error) {
  engine_->remove(*this);
  done_ = true;
  error_ = std::move(error);
  // A finished transfer holds no asio object, so it may outlive its io_context.
  total_timer_.reset();
  read_timer_.reset();
  ring();
}

HttpError Transfer::error_for(CURLcode code) const {
  // Our own refusal goes before curl's code, which would tell just that a callback failed.
  if (refusal_) return *refusal_;
  // curl's detailed text is preferred, with the general one for the code when the buffer is empty.
  std::string cause = scrub(errbuf_[0] != '\0' ? errbuf_ : curl_easy_strerror(code), secrets_);
  // curl is given no time-out but the connect one, so this code stands for that phase; the read
  // and total limits run on our own timers.
  if (code == CURLE_OPERATION_TIMEDOUT) {
    const auto limit = setup_.limits.connect ? as_ms(*setup_.limits.connect) : kCurlConnectDefault;
    return HttpError::timeout(url(), HttpError::TimeoutPhase::Connect, limit);
  }
  if (code == CURLE_TOO_MANY_REDIRECTS)
    return HttpError::too_many_redirects(url(), setup_.redirects.max);
  if (is_connect_failure(code)) return HttpError::connect(url(), std::move(cause));
  if (is_tls_failure(code)) return HttpError::tls(url(), std::move(cause));
  return HttpError::other(url(), std::move(cause));
}

}  // namespace qb::http::detail
