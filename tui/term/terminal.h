#pragma once
// The terminal the dashboard draws in: raw mode, the alternate screen, bracketed paste and mouse
// reports switched on by `setup` and off again by `restore` on every way out (a return, an
// exception, exit(), SIGTERM, SIGHUP, SIGINT and SIGQUIT), frames written as the difference from
// the last one, and input read as events.

#include "tui/term/buffer.h"
#include "tui/term/input.h"
#include "tui/term/renderer.h"

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace qb::tui::term {

// The sequences the terminal layer writes itself.
namespace seq {
inline constexpr std::string_view kAltScreenOn = "\x1b[?1049h";
inline constexpr std::string_view kAltScreenOff = "\x1b[?1049l";
inline constexpr std::string_view kPasteOn = "\x1b[?2004h";
inline constexpr std::string_view kPasteOff = "\x1b[?2004l";
inline constexpr std::string_view kMouseOn = "\x1b[?1000h\x1b[?1006h";
inline constexpr std::string_view kMouseOff = "\x1b[?1006l\x1b[?1000l";
inline constexpr std::string_view kShowCursor = "\x1b[?25h";
}  // namespace seq

// A failed terminal operation: "I/O error while <context>: <OS error>".
struct IoError {
  std::string context;
  std::error_code cause;
  std::string message() const;
};

// The contexts of terminal failures.
namespace context {
inline constexpr std::string_view kRawMode = "enabling raw mode";
inline constexpr std::string_view kAltScreen = "entering alternate screen";
inline constexpr std::string_view kCreate = "creating terminal";
inline constexpr std::string_view kDraw = "drawing terminal dashboard";
inline constexpr std::string_view kPoll = "polling terminal events";
inline constexpr std::string_view kRead = "reading terminal events";
}  // namespace context

// The descriptors of the terminal: input (raw mode is set on it) and output.
struct TerminalFds {
  int in = 0;
  int out = 1;
};

// The drawing terminal. Dropping it shows the cursor again when a frame hid it.
class Terminal {
 public:
  Terminal(const Terminal&) = delete;
  Terminal& operator=(const Terminal&) = delete;
  Terminal(Terminal&& other) noexcept;
  Terminal& operator=(Terminal&&) = delete;
  ~Terminal();

  // The window's size as last read (columns, rows).
  Rect area() const { return {0, 0, columns_, rows_}; }

  // Writes `frame` as the difference from the last frame, with the cursor at `cursor` (hidden
  // when none). A frame whose size differs from the window's is drawn as far as it fits.
  std::expected<void, IoError> draw(const Buffer& frame, std::optional<Pos> cursor);

  // Waits up to `timeout` for input or a resize and decodes what arrived; an empty list when
  // nothing did. A resize reads the new size and gives a ResizeEvent.
  std::expected<std::vector<Event>, IoError> poll_events(std::chrono::milliseconds timeout);

  // The descriptors to wait on for input and for resizes (readable when one is pending).
  int input_fd() const { return fds_.in; }
  int resize_fd() const;
  // Whether read bytes wait for more (a lone ESC): the caller polls again within 30 ms.
  bool input_pending() const { return decoder_.pending(); }

 private:
  friend std::expected<Terminal, IoError> setup(TerminalFds fds);
  Terminal(TerminalFds fds, u16 columns, u16 rows) : fds_(fds), columns_(columns), rows_(rows) {}
  std::error_code read_size();

  TerminalFds fds_;
  u16 columns_ = 0;
  u16 rows_ = 0;
  Renderer renderer_;
  Decoder decoder_;
  std::string out_;
  bool moved_ = false;
};

// Takes the terminal over: raw mode on `fds.in`, then alternate screen, bracketed paste and mouse
// reports on `fds.out`, then the terminal object sized from `fds.out`. A failing step undoes the
// earlier ones as far as it can and gives its context ("enabling raw mode", "entering alternate
// screen", "creating terminal").
std::expected<Terminal, IoError> setup(TerminalFds fds = {});

// Gives the terminal back: raw mode off (a failure is ignored), then mouse reports off, bracketed
// paste off and alternate screen off, stopping at the first write that fails. Never fails; does
// nothing when the terminal is not taken over.
void restore();

}  // namespace qb::tui::term
