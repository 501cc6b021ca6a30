/*
 * Signs a user in to Google through the browser with the authorization code flow and PKCE, and
 * stores the resulting tokens. login drives the sequence: it draws a state and a verifier, binds a
 * loopback listener, opens the authorization URL, waits for the redirect, exchanges the code and
 * saves the record. The listener has to be bound before the URL is built, since its port is part
 * of the redirect address. serve_callback does the socket work, while judge_callback decides from
 * the received bytes alone what to answer and whether to go on waiting.
 */
#include "core/profiles/google_oauth/login.h"

#include <openssl/evp.h>

#include <array>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "core/http/form.h"
#include "core/platform/files.h"
#include "core/rt/blocking.h"
#include "core/rt/time.h"
#include "core/text/unicode.h"
#include "core/util/uuid.h"

namespace qb::profiles::google_oauth {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// Encodes as ordinary base64, then drops the padding and swaps the two characters that have a
// special meaning in URLs. For 32 bytes the encoder yields 44 characters ending in one "=", which
// leaves 43.
std::string base64url(const unsigned char* data, std::size_t size) {
  // The extra byte is for the terminating NUL that EVP_EncodeBlock writes after the text; its
  // return value does not count that NUL, so the resize below removes it.
  std::string out(4 * ((size + 2) / 3) + 1, '\0');
  const int n =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(size));
  out.resize(static_cast<std::size_t>(n));
  while (!out.empty() && out.back() == '=') out.pop_back();
  for (char& c : out) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return out;
}

constexpr std::string_view kUnreadable = "Quillbay could not read the Google OAuth callback.";

// Builds a verdict that ends the sign-in. The page is what the browser is shown, while the text
// and cause go to the caller of login.
CallbackVerdict fail(std::optional<CallbackVerdict::Page> page, std::string text,
                     std::optional<std::string> cause = std::nullopt) {
  return {.action = CallbackVerdict::Action::Fail,
          .page = page,
          .failure = GoogleOAuthError{std::move(text), std::move(cause)}};
}

}  // namespace

// The hash covers the verifier's characters, not the random bytes behind them, because the token
// endpoint repeats the calculation on the text it receives.
std::string pkce_challenge(std::string_view verifier) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int size = 0;
  EVP_Digest(verifier.data(), verifier.size(), digest.data(), &size, EVP_sha256(), nullptr);
  return base64url(digest.data(), size);
}

// 32 random bytes become a verifier of 43 characters, the shortest length PKCE permits, so drawing
// fewer bytes would make it invalid.
std::expected<Pkce, GoogleOAuthError> make_pkce() {
  std::array<std::uint8_t, 32> bytes{};
  if (auto ok = platform::secure_random_bytes(bytes); !ok) {
    return std::unexpected(
        GoogleOAuthError{"failed to draw the Google OAuth code verifier", ok.error().message()});
  }
  Pkce out;
  out.verifier = base64url(bytes.data(), bytes.size());
  out.challenge = pkce_challenge(out.verifier);
  return out;
}

// Offline access asks Google for a refresh token, and the consent prompt makes it issue one again
// for an account that has already agreed. Only the challenge travels in this URL; the verifier is
// held back until exchange_code.
std::string authorize_url(const GoogleOAuthClient& client, std::string_view redirect_uri,
                          std::string_view state, std::string_view code_challenge,
                          std::string_view endpoint) {
  const http::FormPairs pairs{
      {"client_id", client.client_id},  {"redirect_uri", std::string(redirect_uri)},
      {"response_type", "code"},        {"scope", std::string(kScopes)},
      {"access_type", "offline"},       {"prompt", "consent"},
      {"state", std::string(state)},    {"code_challenge", std::string(code_challenge)},
      {"code_challenge_method", "S256"}};
  return std::string(endpoint) + "?" + http::form_encode(pairs);
}

// The numeric address matches the IPv4 listener that login binds; a host name such as localhost
// could resolve to IPv6 and miss it.
std::string redirect_uri(std::uint16_t port) {
  return "http://127.0.0.1:" + std::to_string(port) + std::string(kCallbackPath);
}

// The message is placed in the HTML unescaped, so it must be fixed text like that of the verdicts
// here, not anything taken from the request. The body is built first because the header needs its
// length in bytes.
std::string callback_page(std::uint16_t status, std::string_view reason, std::string_view message) {
  std::string body =
      "<!doctype html><html><head><meta charset=\"utf-8\"><title>Quillbay</title></head><body><p>";
  body += message;
  body += "</p></body></html>";
  std::string out = "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) + "\r\n";
  out += "Content-Type: text/html; charset=utf-8\r\n";
  out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  out += "Connection: close\r\n\r\n";
  out += body;
  return out;
}

// The checks run in a fixed order: request line, target, path, state, error, code. State comes
// before error and code, so neither is acted on unless the request belongs to this sign-in.
CallbackVerdict judge_callback(std::string_view bytes, std::string_view expected_state) {
  using Action = CallbackVerdict::Action;
  using Page = CallbackVerdict::Page;
  // The line, words, target and query below are views into this string, so it has to live until
  // the verdict is built.
  const std::string text = text::to_utf8_lossy(bytes.substr(0, kCallbackReadLimit));
  // Without a newline, find returns npos and the whole text is taken as the line.
  std::string_view line = std::string_view(text).substr(0, text.find('\n'));
  if (line.ends_with('\r')) line.remove_suffix(1);
  // A connection that closes without a request line is no callback at all.
  if (text::trim_unicode_whitespace(line).empty()) return {.action = Action::Ignore};

  std::vector<std::string_view> words;
  // Stops after two words, so "GET /x HTTP/1.1" yields "GET" and "/x". Neither the method nor the
  // version is examined, and runs of blanks count as one separator.
  for (std::size_t at = 0; at < line.size() && words.size() < 2;) {
    while (at < line.size() && (line[at] == ' ' || line[at] == '\t')) ++at;
    const auto start = at;
    while (at < line.size() && line[at] != ' ' && line[at] != '\t') ++at;
    if (at > start) words.push_back(line.substr(start, at - start));
  }
  if (words.size() < 2) {
    return fail(Page{400, "Bad Request", kUnreadable},
                "Google OAuth callback request was malformed");
  }
  const std::string_view target = words[1];
  if (target.empty() || (target[0] != '/' && target[0] != '?' && target[0] != '#')) {
    return fail(Page{400, "Bad Request", kUnreadable}, "failed to parse Google OAuth callback URL",
                "invalid request target");
  }
  const auto path_end = target.find_first_of("?#");
  const std::string_view path = target.substr(0, path_end);
  // Browsers also ask for things like /favicon.ico. Such a request gets a 404 and the wait
  // continues, instead of failing the sign-in.
  if (path != kCallbackPath) {
    return {.action = Action::Continue, .page = Page{404, "Not Found", "Not found."}};
  }
  std::string_view query;
  // The first mark decides: in "/x#a?code=1" it is "#", so the query stays empty. In "/x?code=1#a"
  // the fragment is cut off and "code=1" remains.
  if (path_end != std::string_view::npos && target[path_end] == '?') {
    query = target.substr(path_end + 1);
    query = query.substr(0, query.find('#'));
  }
  const auto pairs = http::form_decode(query);

  // A missing state compares as empty text, so it is a mismatch as long as expected_state is not
  // empty; login passes a fresh UUID.
  const std::string* state = http::form_value(pairs, "state");
  if ((state != nullptr ? std::string_view(*state) : std::string_view{}) != expected_state) {
    return fail(Page{400, "OAuth Error", "Google sign-in state did not match."},
                "Google OAuth callback state mismatch");
  }
  if (const std::string* error = http::form_value(pairs, "error")) {
    return fail(Page{400, "OAuth Error", "Google sign-in was cancelled or denied."},
                "Google OAuth returned error: " + *error);
  }
  const std::string* code = http::form_value(pairs, "code");
  if (code == nullptr || code->empty()) {
    return fail(Page{400, "Bad Request", kUnreadable},
                "Google OAuth callback did not include an authorization code");
  }
  return {.action = Action::Succeed,
          .page = Page{200, "OK", "Google sign-in complete. You can close this window."},
          .code = *code};
}

boost::asio::awaitable<std::expected<void, std::error_code>> write_response(
    tcp::socket& socket, std::uint16_t status, std::string_view reason, std::string_view message) {
  const std::string bytes = callback_page(status, reason, message);
  auto [ec, written] =
      co_await asio::async_write(socket, asio::buffer(bytes), asio::as_tuple(asio::use_awaitable));
  // The page is never empty, so zero bytes written without an error is reported as a broken
  // connection.
  if (!ec && written == 0) ec = asio::error::broken_pipe;
  if (ec) co_return std::unexpected(std::error_code(ec));
  // Ending the sending side tells the browser that the response is complete; the socket itself
  // stays with the caller, who closes it by letting it go.
  boost::system::error_code shut;
  socket.shutdown(tcp::socket::shutdown_send, shut);
  if (shut) co_return std::unexpected(std::error_code(shut));
  co_return std::expected<void, std::error_code>{};
}

namespace {

// Performs a single read of at most buffer.size() bytes, so the buffer must already have its full
// size and must outlive the coroutine. Errors come back next to the byte count instead of being
// thrown.
asio::awaitable<std::pair<boost::system::error_code, std::size_t>> read_once(tcp::socket& socket,
                                                                             std::string& buffer) {
  auto [ec, n] =
      co_await socket.async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
  co_return std::pair{ec, n};
}

asio::awaitable<std::expected<void, std::error_code>> answer(tcp::socket& socket,
                                                             const CallbackVerdict::Page& page) {
  co_return co_await write_response(socket, page.status, page.reason, page.message);
}

}  // namespace

// Takes connections one at a time until a verdict is final. read_timeout limits each read and each
// write separately, not the whole wait; login sets that limit from outside.
boost::asio::awaitable<std::expected<std::string, GoogleOAuthError>> serve_callback(
    tcp::acceptor& listener, std::string expected_state, std::chrono::milliseconds read_timeout) {
  using Action = CallbackVerdict::Action;
  for (;;) {
    auto [accept_error, socket] =
        co_await listener.async_accept(asio::as_tuple(asio::use_awaitable));
    if (accept_error) {
      co_return std::unexpected(
          GoogleOAuthError{"failed to accept Google OAuth callback", accept_error.message()});
    }
    std::string buffer(kCallbackReadLimit, '\0');
    auto read = co_await rt::with_timeout(read_timeout, read_once(socket, buffer));
    // A connection that stays silent, or closes without a byte, is a browser's spare one.
    if (!read) continue;
    auto [read_error, size] = *read;
    // If some bytes did arrive along with an error, they are still judged. Errors other than a
    // close or reset end the sign-in.
    if (read_error && size == 0) {
      if (read_error == asio::error::eof || read_error == asio::error::connection_reset) continue;
      co_return std::unexpected(
          GoogleOAuthError{"failed to read Google OAuth callback", read_error.message()});
    }
    // Cuts off the unused zero bytes, which would otherwise be judged as part of the request.
    buffer.resize(size);

    auto verdict = judge_callback(buffer, expected_state);
    if (verdict.action == Action::Ignore) continue;
    // The page is sent before the verdict takes effect, so the browser learns of a failure too,
    // while the socket is still open.
    if (verdict.page) {
      auto written = co_await rt::with_timeout(read_timeout, answer(socket, *verdict.page));
      // Two layers can fail: the outer result is empty when the time ran out, the inner one when
      // the write itself failed.
      if (!written) {
        co_return std::unexpected(GoogleOAuthError{"failed to write the Google OAuth callback page",
                                                   std::string(written.error().message())});
      }
      if (!*written) {
        co_return std::unexpected(GoogleOAuthError{"failed to write the Google OAuth callback page",
                                                   written->error().message()});
      }
    }
    // Inside this switch, continue applies to the surrounding loop and so accepts the next
    // connection. Ignore has already been handled above.
    switch (verdict.action) {
      case Action::Continue:
      case Action::Ignore:
        continue;
      case Action::Fail:
        co_return std::unexpected(std::move(verdict.failure));
      case Action::Succeed:
        co_return std::move(verdict.code);
    }
  }
}

// The redirect address must be the same text that went into the authorization URL, and the
// verifier must be the one whose challenge was sent there; otherwise the endpoint refuses the
// code.
boost::asio::awaitable<std::expected<TokenResponse, GoogleOAuthError>> exchange_code(
    const http::Client& http_client, const GoogleOAuthClient& client, std::string code,
    std::string redirect_uri, std::string code_verifier, std::string token_endpoint) {
  http::FormPairs pairs{{"client_id", client.client_id},
                        {"client_secret", client.client_secret},
                        {"code", code},
                        {"redirect_uri", std::move(redirect_uri)},
                        {"grant_type", "authorization_code"},
                        {"code_verifier", code_verifier}};
  // Lists the values that request_token must keep out of its messages. The pairs hold copies of
  // them, so code and code_verifier are still intact here. A new confidential pair needs an entry
  // in this list as well.
  std::vector<std::string> secrets{client.client_secret, code, code_verifier};
  std::string label(kExchangeLabel);
  std::string send_failure = "failed to exchange Google OAuth authorization code";
  auto answer =
      co_await request_token(http_client, std::move(token_endpoint), std::move(pairs),
                             std::move(label), std::move(send_failure), std::move(secrets));
  co_return answer;
}

GoogleOAuthError browser_error(const process::env::browser::OpenFailure& failure) {
  using Kind = process::env::browser::OpenFailure::Kind;
  // A missing exit code means that the command was ended by a signal. TimedOut leaves the switch
  // for the final return, which also gives the function a result after the switch.
  switch (failure.kind) {
    case Kind::Start:
      return {"failed to start default browser for Google OAuth", failure.start_error.message()};
    case Kind::Exit:
      return {"default browser command exited with " +
              (failure.exit_code ? process::env::browser::exit_status_text(*failure.exit_code)
                                 : std::string("a signal"))};
    case Kind::TimedOut:
      break;
  }
  return {"default browser command did not finish in time"};
}

// Each step returns at its first failure, and the credentials file is written only at the very
// end, so a sign-in that fails earlier leaves an existing file as it was.
boost::asio::awaitable<std::expected<void, GoogleOAuthError>> login(LoginOptions options) {
  const http::Client http_client = options.http_client.value_or(http::Client{});
  // With no stored record passed, the client has to come from the two environment variables.
  // Checking this first means a missing configuration is reported before a browser opens.
  auto client = client_config(nullptr);
  if (!client) co_return std::unexpected(std::move(client.error()));
  auto drawn_state = util::uuid_v4_hyphenated();
  if (!drawn_state)
    co_return std::unexpected(
        GoogleOAuthError{"failed to draw the Google OAuth state",
                         platform::random_bytes_error_text(drawn_state.error())});
  const std::string state = std::move(*drawn_state);
  auto pkce = make_pkce();
  if (!pkce) co_return std::unexpected(std::move(pkce.error()));

  tcp::acceptor listener(co_await asio::this_coro::executor);
  boost::system::error_code ec;
  // Port 0 lets the system pick a free port, and the loopback address keeps the listener
  // unreachable from other machines.
  const tcp::endpoint loopback(asio::ip::address_v4::loopback(), 0);
  listener.open(loopback.protocol(), ec);
  // Each step runs only if the ones before it succeeded, so ec still holds the first error when it
  // is checked.
  if (!ec) listener.bind(loopback, ec);
  if (!ec) listener.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    co_return std::unexpected(
        GoogleOAuthError{"failed to bind Google OAuth callback listener", ec.message()});
  }
  // The port the system chose is known only after binding, and the redirect address depends on it.
  const auto local = listener.local_endpoint(ec);
  if (ec) {
    co_return std::unexpected(
        GoogleOAuthError{"failed to read Google OAuth callback listener address", ec.message()});
  }
  const std::string redirect = redirect_uri(local.port());
  std::string url =
      authorize_url(*client, redirect, state, pkce->challenge, options.authorization_endpoint);

  // The listener is already listening at this point, so a browser that connects before
  // serve_callback starts accepting waits in the queue instead of being refused.
  auto opened = co_await options.open_url(std::move(url));
  if (!opened) co_return std::unexpected(browser_error(opened.error()));

  // The result is nested: the outer level is empty on a timeout, the inner one holds the code or
  // the callback's own error. The time starts once the browser command has returned.
  auto code = co_await rt::with_timeout(options.callback_timeout,
                                        serve_callback(listener, state, options.read_timeout));
  // Closed before the result is looked at, so the port is released on success, failure and timeout
  // alike.
  listener.close(ec);
  if (!code) co_return std::unexpected(GoogleOAuthError{"Google OAuth login timed out"});
  if (!*code) co_return std::unexpected(std::move(code->error()));

  auto answer = co_await exchange_code(http_client, *client, std::move(**code), redirect,
                                       pkce->verifier, options.token_endpoint);
  if (!answer) co_return std::unexpected(std::move(answer.error()));

  // The record also keeps the client's id and secret, so client_config can fall back to them on a
  // later refresh when the variables are unset.
  auto record = GoogleOAuthCredentials::from_token_response(*answer, *client);
  // A named lambda: g++ 12 mishandles a capturing lambda built inside a co_await expression.
  auto save = [record = std::move(record)] {
    return GoogleOAuthCredentials::to_pretty_json(credentials_path(), record);
  };
  // Writing the file blocks, so it is handed to spawn_blocking instead of holding up the
  // coroutine's executor.
  auto saved = co_await rt::spawn_blocking(std::move(save));
  if (!saved) {
    // The save error may have a cause of its own; chained() joins both into the single cause text
    // this error can carry.
    co_return std::unexpected(
        GoogleOAuthError{"failed to save Google OAuth credentials", saved.error().chained()});
  }
  co_return std::expected<void, GoogleOAuthError>{};
}

}  // namespace qb::profiles::google_oauth
