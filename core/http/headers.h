#pragma once

// HTTP header fields: the list form requests and responses carry, the checks a request's fields
// must pass before they are sent, the standard reason phrases of status codes, and the reader of
// the response heads the transfer hands over line by line.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qb::http {

struct Header {
  std::string name;
  std::string value;

  bool operator==(const Header&) const = default;
};

// Header fields in the order they were given or received; a name may repeat.
using Headers = std::vector<Header>;

// The value of the first field named `name`, compared without regard to ASCII case.
std::optional<std::string_view> find_header(const Headers& headers, std::string_view name);

// How many fields are named `name` (ASCII case ignored).
std::size_t count_headers(const Headers& headers, std::string_view name);

// A field name is a non-empty token (letters, digits and !#$%&'*+-.^_`|~).
bool valid_header_name(std::string_view name);

// A field value may hold any byte but NUL, CR, LF and the other control characters (tab aside).
bool valid_header_value(std::string_view value);

// The standard reason phrase of a status code ("Not Found" for 404), as RFC 9110 and the IANA
// registry name it; none for a code without one.
std::optional<std::string_view> reason_phrase(int status);

// The code and, when it has one, the reason phrase: "404 Not Found", "599".
std::string status_text(int status);

namespace detail {

// The status code of a status line ("HTTP/1.1 200 OK", "HTTP/2 204"); none when the line is not
// one.
std::optional<int> parse_status_line(std::string_view line);

// Reads the heads of the responses of one exchange (interim, redirect and final ones) from the
// lines the transfer hands over, each with its line end. A status line starts a new head; field
// lines add to it (a line that starts with a space or tab continues the previous value); the
// empty line ends it. Field lines without a valid name, or whose value holds a control
// character, are left out.
class HeadReader {
 public:
  enum class Line { Status, Field, End, Ignored };

  Line feed(std::string_view line);

  // The status of the head being read or last ended (0 before any status line).
  int status() const { return status_; }
  const Headers& headers() const { return headers_; }
  Headers take_headers() { return std::move(headers_); }

 private:
  int status_ = 0;
  bool in_head_ = false;
  Headers headers_;
};

}  // namespace detail

}  // namespace qb::http
