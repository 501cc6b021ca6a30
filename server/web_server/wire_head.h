#pragma once

// The head of an HTTP message as it goes on the wire, written into one text: the start line, each
// field in the order the header keeps them, then the empty line. The same bytes as Beast's
// serializer writes for the head, without the cost of its buffer sequences, so that a message
// with a body of known length goes out in one gathered write of head and body.

#include <boost/beast/http/message.hpp>

#include <string>
#include <string_view>

namespace qb::server::web_server {

namespace wire_detail {

inline void append_version(std::string& out, unsigned version) {
  out += "HTTP/";
  out += static_cast<char>('0' + version / 10);
  out += '.';
  out += static_cast<char>('0' + version % 10);
}

}  // namespace wire_detail

template <bool isRequest, class Fields>
std::string wire_head(const boost::beast::http::header<isRequest, Fields>& head) {
  std::string out;
  std::size_t size = 64;
  for (const auto& field : head) size += field.name_string().size() + field.value().size() + 4;
  out.reserve(size);
  if constexpr (isRequest) {
    const auto method = head.method_string();
    const auto target = head.target();
    out.append(method.data(), method.size());
    out += ' ';
    out.append(target.data(), target.size());
    out += ' ';
    wire_detail::append_version(out, head.version());
  } else {
    const unsigned code = head.result_int();
    const auto reason = head.reason();
    wire_detail::append_version(out, head.version());
    out += ' ';
    out += static_cast<char>('0' + code / 100);
    out += static_cast<char>('0' + (code / 10) % 10);
    out += static_cast<char>('0' + code % 10);
    out += ' ';
    out.append(reason.data(), reason.size());
  }
  out += "\r\n";
  for (const auto& field : head) {
    const auto name = field.name_string();
    const auto value = field.value();
    out.append(name.data(), name.size());
    out += ": ";
    out.append(value.data(), value.size());
    out += "\r\n";
  }
  out += "\r\n";
  return out;
}

}  // namespace qb::server::web_server
