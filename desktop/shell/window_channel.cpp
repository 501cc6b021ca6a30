/*
 * Turns messages into escaped lines and back, and moves them over a stream socket. Sending encodes
 * a message and writes its line whole under a lock; receiving gathers bytes until a line break
 * shows up, cuts that line off and decodes it. As the encoder escapes line breaks inside a text, a
 * raw one marks the end of a message.
 */
#include "desktop/shell/window_channel.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace qb::desktop::shell {

std::string window_line(std::string_view verb, std::string_view text) {
  std::string line(verb);
  if (!text.empty()) {
    line += ' ';
    for (const char c : text) {
      if (c == '\\') {
        line += "\\\\";
      } else if (c == '\n') {
        line += "\\n";
      } else {
        line += c;
      }
    }
  }
  line += '\n';
  return line;
}

std::optional<WindowMessage> parse_window_line(std::string_view line) {
  WindowMessage message;
  // Only the first space splits, so a text that itself starts with a space keeps it.
  const auto space = line.find(' ');
  message.verb = std::string(line.substr(0, space));
  if (space == std::string_view::npos) return message;
  const auto escaped = line.substr(space + 1);
  for (std::size_t i = 0; i < escaped.size(); ++i) {
    if (escaped[i] != '\\') {
      message.text += escaped[i];
      continue;
    }
    if (++i == escaped.size()) return std::nullopt;
    if (escaped[i] == '\\') {
      message.text += '\\';
    } else if (escaped[i] == 'n') {
      message.text += '\n';
    } else {
      return std::nullopt;
    }
  }
  return message;
}

WindowChannel::~WindowChannel() {
  ::close(fd_);
}

bool WindowChannel::send(std::string_view verb, std::string_view text) {
  const std::string line = window_line(verb, text);
  util::MutexLock lock(send_mu_);
  std::size_t sent = 0;
  while (sent < line.size()) {
    // A short send goes on from where it stopped. MSG_NOSIGNAL turns a closed peer into an error
    // here instead of a SIGPIPE.
    const ssize_t n = ::send(fd_, line.data() + sent, line.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

std::optional<WindowMessage> WindowChannel::receive() {
  for (;;) {
    // One read may bring several lines, so the buffer is emptied of them before the next recv.
    if (const auto end = buffer_.find('\n'); end != std::string::npos) {
      auto message = parse_window_line(std::string_view(buffer_).substr(0, end));
      buffer_.erase(0, end + 1);
      if (message) return message;
      continue;
    }
    char chunk[4096];
    const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    buffer_.append(chunk, static_cast<std::size_t>(n));
  }
}

void WindowChannel::shutdown() {
  ::shutdown(fd_, SHUT_RDWR);
}

}  // namespace qb::desktop::shell
