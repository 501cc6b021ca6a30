#pragma once

// The failure of an HTTP exchange: a kind to branch on, the user text, and the causes under it.
// Texts name the URL in its redacted form (no user information, query or fragment) and never
// hold a credential: causes that come from the transfer are scrubbed of the request's secrets
// before they are kept.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/errors/error.h"

namespace qb::http {

class HttpError {
 public:
  enum class Kind {
    Connect,          // the host or the proxy could not be resolved or reached
    Timeout,          // a time-out of the request's limits passed
    TooLarge,         // the body is larger than the request's limit
    RedirectRefused,  // a redirect left https, or there were too many
    Tls,              // the TLS handshake or the certificate check failed
    Status,           // the status was 400 or above and the client treats that as an error
    Cancelled,        // the runtime stopped under the request
    Other,            // anything else: a refused request, a broken connection, a cut-short body
  };

  // Which time-out passed.
  enum class TimeoutPhase { Connect, Read, Total };

  // "failed to connect to <url>"
  static HttpError connect(std::string_view url, std::string cause);
  // "request to <url> timed out", over "no connection within <n> ms", "no data for <n> ms" or
  // "not finished within <n> ms".
  static HttpError timeout(std::string_view url, TimeoutPhase phase,
                           std::chrono::milliseconds limit);
  // "response body of <url> is larger than <limit> bytes"
  static HttpError too_large(std::string_view url, std::uint64_t limit);
  // "refused to follow the redirect of <url> to <location>", over "a redirect from https must
  // stay on https"
  static HttpError redirect_leaves_https(std::string_view url, std::string_view location);
  // "refused to follow the redirects of <url>", over "more than <max> redirects"
  static HttpError too_many_redirects(std::string_view url, int max);
  // "TLS failure with <url>"
  static HttpError tls(std::string_view url, std::string cause);
  // "HTTP status <code> <reason> for <url>" (the reason left out for a code without one)
  static HttpError status(int code, std::string_view url);
  // "request to <url> was cancelled"
  static HttpError cancelled(std::string_view url, std::string cause);
  // "request to <url> failed"
  static HttpError other(std::string_view url, std::string cause);

  Kind kind() const { return kind_; }
  // The user text alone.
  const std::string& message() const { return message_; }
  // The user text, then each cause after ": ".
  std::string chained() const;
  // The causes, outermost first.
  const std::vector<std::string>& causes() const { return causes_; }
  // The status code of a Status error; 0 for the other kinds.
  int status_code() const { return status_; }

 private:
  HttpError(Kind kind, std::string message, std::vector<std::string> causes, int status = 0)
      : kind_(kind), message_(std::move(message)), causes_(std::move(causes)), status_(status) {}

  Kind kind_;
  std::string message_;
  std::vector<std::string> causes_;
  int status_;
};

static_assert(errors::Error<HttpError>);

}  // namespace qb::http
