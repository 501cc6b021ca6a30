/*
 * Compares wire_head with Beast's own serializer: both write the head of the same message, and the
 * two texts must agree byte for byte. Each table entry adjusts a fresh message through its build
 * function, and the loop below the table runs the comparison. Beast's output is the reference, so
 * no expected text is spelled out here.
 */
#include "server/web_server/wire_head.h"

#include <gtest/gtest.h>

#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/string_body.hpp>

#include <functional>
#include <string>
#include <vector>

namespace qb::server::web_server {
namespace {

namespace bhttp = boost::beast::http;

// The head as Beast's own serializer writes it.
template <bool isRequest>
std::string beast_head(bhttp::message<isRequest, bhttp::empty_body>& message) {
  bhttp::serializer<isRequest, bhttp::empty_body> sr{message};
  // Split mode hands out the head apart from any body, so the collected text is the head alone.
  sr.split(true);
  std::string out;
  boost::system::error_code ec;
  while (!sr.is_header_done()) {
    sr.next(ec, [&](boost::system::error_code&, const auto& buffers) {
      out += boost::beast::buffers_to_string(buffers);
      // The serializer moves on only by what is consumed; without this call it would offer the
      // same bytes again and the loop would not end.
      sr.consume(boost::asio::buffer_size(buffers));
    });
    // The error text takes the place of a head, so the comparison in the test fails and prints it.
    if (ec) return "error: " + ec.message();
  }
  return out;
}

// The function receives a request that already has version 11 and a target, and sets just what its
// case is about.
struct RequestCase {
  const char* what;
  std::function<void(bhttp::request<bhttp::empty_body>&)> build;
};

TEST(WireHeadTest, RequestHeadsMatchBeastsSerializer) {
  const std::vector<RequestCase> cases = {
      {"known method, no fields", [](auto& r) { r.method(bhttp::verb::get); }},
      {"method Beast does not know, kept as sent",
       [](auto& r) {
         r.method_string("PURGE");
         r.set(bhttp::field::host, "127.0.0.1:5173");
       }},
      {"repeated names grouped the way the fields keep them, case kept",
       [](auto& r) {
         // Beast puts a field after the last one of the same name, ignoring case, so these are
         // kept as accept, Accept, X-Custom, x-custom and then the length.
         r.method(bhttp::verb::post);
         r.insert("accept", "text/html");
         r.insert("X-Custom", "1");
         r.insert("Accept", "*/*");
         r.insert("x-custom", "2");
         r.content_length(5);
       }},
      {"empty value and HTTP/1.0",
       [](auto& r) {
         // Replaces the 11 set by the loop; 10 splits into 10 / 10 = 1 and 10 % 10 = 0, written as
         // "HTTP/1.0".
         r.version(10);
         r.method(bhttp::verb::head);
         r.insert("X-Empty", "");
       }},
  };
  for (const auto& c : cases) {
    bhttp::request<bhttp::empty_body> request;
    request.version(11);
    request.target("/a/b?c=d%20e");
    c.build(request);
    EXPECT_EQ(wire_head(request.base()), beast_head(request)) << c.what;
  }
}

struct ResponseCase {
  const char* what;
  unsigned status;
  std::function<void(bhttp::response<bhttp::empty_body>&)> build;
};

TEST(WireHeadTest, ResponseHeadsMatchBeastsSerializer) {
  // A reason set on the message replaces the standard phrase; otherwise Beast's reason() derives
  // one from the status, even for a number it does not know.
  const std::vector<ResponseCase> cases = {
      {"plain 200 with a length", 200, [](auto& r) { r.content_length(1024); }},
      {"reason phrase of its own", 404, [](auto& r) { r.reason("Gone Fishing"); }},
      {"status Beast has no reason for", 299, [](auto&) {}},
      {"no content, close", 204, [](auto& r) { r.keep_alive(false); }},
      {"chunked with cookies", 200,
       [](auto& r) {
         r.insert("Set-Cookie", "a=1");
         r.insert("Content-Type", "text/plain");
         r.insert("set-cookie", "b=2");
         r.chunked(true);
       }},
  };
  for (const auto& c : cases) {
    // The cast keeps a number such as 299 that has no enumerator.
    bhttp::response<bhttp::empty_body> response{static_cast<bhttp::status>(c.status), 11};
    c.build(response);
    EXPECT_EQ(wire_head(response.base()), beast_head(response)) << c.what;
  }
}

}  // namespace
}  // namespace qb::server::web_server
