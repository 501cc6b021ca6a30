#pragma once

// The machinery under http::Client: one curl multi handle per io_context (the Engine, kept by a
// service of the io_context) whose sockets and timer are watched by that io_context, and one
// Transfer per request, owned by whoever awaits it. Everything here runs on the io_context's one
// thread. Included by the client only.

#include <curl/curl.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include "core/http/client.h"
#include "core/http/error.h"
#include "core/http/headers.h"
#include "core/rt/watch.h"

namespace qb::http::detail {

class Transfer;

// A request with the client's options resolved for it.
struct TransferSetup {
  Request request;
  Limits limits;
  RedirectPolicy redirects;
  Proxy proxy;
  std::string user_agent;
  std::optional<std::filesystem::path> ca_file;
  std::optional<PinnedHost> pin;
};

class Engine : public std::enable_shared_from_this<Engine> {
 public:
  // The engine of the io_context of `ex`, made on first use; none once that io_context is
  // shutting down.
  static std::shared_ptr<Engine> of(const boost::asio::any_io_executor& ex);

  explicit Engine(boost::asio::any_io_executor ex);
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  const boost::asio::any_io_executor& executor() const { return ex_; }

  // Hands the transfer's easy handle to the multi handle; the error text of curl on failure.
  std::expected<void, std::string> add(Transfer& transfer);
  // Takes it out again (no-op when it is not in).
  void remove(Transfer& transfer);

  // Ends every transfer as cancelled and lets go of every socket, the timer and the multi
  // handle. Called when the io_context shuts down.
  void shutdown();

 private:
  struct Watch;

  static int on_socket(CURL* easy, curl_socket_t fd, int what, void* engine, void* socket_data);
  static int on_timer(CURLM* multi, long timeout_ms, void* engine);

  void watch(curl_socket_t fd, int what);
  void forget(curl_socket_t fd);
  void arm(const std::shared_ptr<Watch>& w);
  static void ready(const std::weak_ptr<Engine>& engine, const std::shared_ptr<Watch>& w,
                    int direction, const boost::system::error_code& ec);
  void act(curl_socket_t fd, int flags);
  void collect_done();

  boost::asio::any_io_executor ex_;
  CURLM* multi_ = nullptr;
  std::optional<boost::asio::steady_timer> timer_;
  std::unordered_map<curl_socket_t, std::shared_ptr<Watch>> watches_;
  std::unordered_set<Transfer*> transfers_;
  bool closed_ = false;
};

class Transfer : public std::enable_shared_from_this<Transfer> {
 public:
  // Starts the request on the engine of `ex`'s io_context.
  static std::expected<std::shared_ptr<Transfer>, HttpError> start(
      const boost::asio::any_io_executor& ex, TransferSetup setup);

  ~Transfer();
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  // Completes once the final response's head is in, or with the error that ended the transfer
  // before it.
  boost::asio::awaitable<std::expected<void, HttpError>> head();
  // The next piece of the body; none at its end.
  boost::asio::awaitable<std::expected<std::optional<std::string>, HttpError>> next();
  // The rest of the body.
  boost::asio::awaitable<std::expected<std::string, HttpError>> rest();

  int status() const { return status_; }
  const Headers& headers() const { return headers_; }
  const std::string& url() const { return setup_.request.url; }
  // The URL the transfer ended up at after redirects.
  std::string effective_url() const;

  CURL* easy() const { return easy_; }

  // Called by the engine: curl has finished the transfer with `code`.
  void on_done(CURLcode code);
  // Ends the transfer with `error` unless it has ended already.
  void abort(HttpError error);

 private:
  Transfer(std::shared_ptr<Engine> engine, TransferSetup setup);

  std::expected<void, HttpError> configure();
  void collect_secrets();

  static std::size_t header_cb(char* data, std::size_t size, std::size_t count, void* self);
  static std::size_t body_cb(char* data, std::size_t size, std::size_t count, void* self);
  static int progress_cb(void* self, curl_off_t, curl_off_t down, curl_off_t, curl_off_t up);
  static int prereq_cb(void* self, char*, char*, int, int);
  static curl_socket_t open_socket_cb(void* self, curlsocktype purpose, curl_sockaddr* address);

  std::size_t on_header(std::string_view line);
  std::size_t on_body(const char* data, std::size_t size);
  bool end_of_head();
  void make_head_final(int status, Headers headers);

  void touch() { last_activity_ = std::chrono::steady_clock::now(); }
  void arm_read_timer();
  void resume_if_room();
  void finish(std::optional<HttpError> error);
  HttpError error_for(CURLcode code) const;
  void ring() { bell_.first.send(true); }

  std::shared_ptr<Engine> engine_;
  TransferSetup setup_;
  CURL* easy_ = nullptr;
  curl_slist* header_list_ = nullptr;
  curl_slist* resolve_list_ = nullptr;
  char errbuf_[CURL_ERROR_SIZE] = {};
  std::vector<std::string> secrets_;
  bool active_ = false;  // in the engine's multi handle
  friend class Engine;

  HeadReader reader_;
  bool head_ready_ = false;
  int status_ = 0;
  Headers headers_;
  int redirects_ = 0;

  std::deque<std::string> pieces_;
  std::size_t buffered_ = 0;
  std::uint64_t body_bytes_ = 0;
  bool paused_ = false;

  bool done_ = false;
  std::optional<HttpError> error_;
  std::optional<HttpError> refusal_;  // why one of our callbacks stopped curl

  std::optional<boost::asio::steady_timer> total_timer_;
  std::optional<boost::asio::steady_timer> read_timer_;
  bool read_armed_ = false;
  bool connected_ = false;
  std::chrono::steady_clock::time_point last_activity_;
  curl_off_t last_down_ = 0;
  curl_off_t last_up_ = 0;

  std::pair<rt::WatchSender<bool>, rt::WatchReceiver<bool>> bell_ = rt::watch_channel(false);
};

}  // namespace qb::http::detail
