#pragma once

// The line talk between the program and its window process over a connected socket pair. A
// message is one line: a verb, then, after one space, its text with backslashes and line breaks
// escaped ("\\" and "\n"), so that addresses and scripts of any content keep to one line.
//
// From the program: "page <url>" (first and once: the page the window loads), "show" (un-minimize,
// show and focus), "script <js>", "quit" (close the window, end the process).
// From the window process: "ready" (the window is made) or "failed <why>" (it cannot be) as its
// answer to "page", then "open <url>" for each link off the page's origin and "close" when the
// user closes the window (the program answers "quit").

#include <optional>
#include <string>
#include <string_view>

#include "core/util/mutex.h"

namespace qb::desktop::shell {

inline constexpr std::string_view kPageVerb = "page";
inline constexpr std::string_view kShowVerb = "show";
inline constexpr std::string_view kScriptVerb = "script";
inline constexpr std::string_view kQuitVerb = "quit";
inline constexpr std::string_view kReadyVerb = "ready";
inline constexpr std::string_view kFailedVerb = "failed";
inline constexpr std::string_view kOpenVerb = "open";
inline constexpr std::string_view kCloseVerb = "close";

struct WindowMessage {
  std::string verb;
  std::string text;
  bool operator==(const WindowMessage&) const = default;
};

// The line of a message, its line break included. `verb` holds no space or line break.
std::string window_line(std::string_view verb, std::string_view text = {});

// The message of one line (without its line break); none when an escape is broken.
std::optional<WindowMessage> parse_window_line(std::string_view line);

// One end of the socket pair, owned (closed on destruction). Sending is safe from any thread;
// one thread receives.
class WindowChannel {
 public:
  explicit WindowChannel(int fd) : fd_(fd) {}
  ~WindowChannel();
  WindowChannel(const WindowChannel&) = delete;
  WindowChannel& operator=(const WindowChannel&) = delete;

  // False when the other side is gone.
  bool send(std::string_view verb, std::string_view text = {}) EXCLUDES(send_mu_);
  // The next message, waiting for it; none once the stream ends (the other side closed its end or
  // died, or shutdown() was called). Lines that do not parse are skipped.
  std::optional<WindowMessage> receive();
  // Ends the stream both ways: receive() answers none on both sides.
  void shutdown();

 private:
  const int fd_;
  // Held for the whole of one line, so that lines sent from two threads do not mix.
  util::Mutex send_mu_;
  std::string buffer_;  // received bytes not yet taken as lines
};

}  // namespace qb::desktop::shell
