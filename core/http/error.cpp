/*
 * Builds the errors of the HTTP client, one factory per kind of failure. Each puts its URL through
 * redact_url before it enters the message, and keeps the reason apart in a list of causes.
 * chained() later joins message and causes into one line.
 */
#include "core/http/error.h"

#include <fmt/format.h>

#include "core/http/headers.h"
#include "core/http/url.h"

namespace qb::http {

namespace {

// An empty cause gives an empty list rather than one blank entry, so chained() does not end in a
// dangling ": ".
std::vector<std::string> cause_list(std::string cause) {
  if (cause.empty()) return {};
  return {std::move(cause)};
}

}  // namespace

HttpError HttpError::connect(std::string_view url, std::string cause) {
  return {Kind::Connect, "failed to connect to " + redact_url(url), cause_list(std::move(cause))};
}

HttpError HttpError::timeout(std::string_view url, TimeoutPhase phase,
                             std::chrono::milliseconds limit) {
  // The phase shows only in this cause text; the message is the same for all three. A Read limit
  // of 30 s gives "no data for 30000 ms".
  std::string cause;
  switch (phase) {
    case TimeoutPhase::Connect:
      cause = fmt::format("no connection within {} ms", limit.count());
      break;
    case TimeoutPhase::Read:
      cause = fmt::format("no data for {} ms", limit.count());
      break;
    case TimeoutPhase::Total:
      cause = fmt::format("not finished within {} ms", limit.count());
      break;
  }
  return {Kind::Timeout, fmt::format("request to {} timed out", redact_url(url)), {cause}};
}

HttpError HttpError::too_large(std::string_view url, std::uint64_t limit) {
  return {Kind::TooLarge,
          fmt::format("response body of {} is larger than {} bytes", redact_url(url), limit),
          {}};
}

// The target is redacted as well as the source, since both end up in the message.
HttpError HttpError::redirect_leaves_https(std::string_view url, std::string_view location) {
  return {Kind::RedirectRefused,
          fmt::format("refused to follow the redirect of {} to {}", redact_url(url),
                      redact_url(location)),
          {"a redirect from https must stay on https"}};
}

// max is the number allowed, not the number followed: 5 reads "more than 5 redirects".
HttpError HttpError::too_many_redirects(std::string_view url, int max) {
  return {Kind::RedirectRefused,
          fmt::format("refused to follow the redirects of {}", redact_url(url)),
          {fmt::format("more than {} redirects", max)}};
}

HttpError HttpError::tls(std::string_view url, std::string cause) {
  return {Kind::Tls, "TLS failure with " + redact_url(url), cause_list(std::move(cause))};
}

// The code is also stored as a number, so callers need not parse the message.
HttpError HttpError::status(int code, std::string_view url) {
  return {Kind::Status,
          fmt::format("HTTP status {} for {}", status_text(code), redact_url(url)),
          {},
          code};
}

HttpError HttpError::cancelled(std::string_view url, std::string cause) {
  return {Kind::Cancelled, fmt::format("request to {} was cancelled", redact_url(url)),
          cause_list(std::move(cause))};
}

HttpError HttpError::other(std::string_view url, std::string cause) {
  return {Kind::Other, fmt::format("request to {} failed", redact_url(url)),
          cause_list(std::move(cause))};
}

// Causes follow in stored order: message "A" with causes "B" and "C" gives "A: B: C", and without
// causes the message stands alone.
std::string HttpError::chained() const {
  std::string out = message_;
  for (const auto& c : causes_) {
    out += ": ";
    out += c;
  }
  return out;
}

}  // namespace qb::http
