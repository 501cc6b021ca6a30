/*
 * Runs the terminal layer against real descriptors: raw mode goes on the side end of a
 * pseudo-terminal, and what the layer writes is read back byte for byte. Pipes and `/dev/full`
 * serve as descriptors that make one chosen step of `setup` or `restore` fail. The mode saved
 * before `setup` is the yardstick for whether the terminal was given back.
 */
#include "tui/term/terminal.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>
#include <csignal>

namespace qb::tui::term {
namespace {

// A pseudo-terminal pair: the terminal side takes the raw mode.
struct Pty {
  int control = -1;
  int side = -1;
  Pty() { EXPECT_EQ(::openpty(&control, &side, nullptr, nullptr, nullptr), 0); }
  ~Pty() {
    ::close(control);
    ::close(side);
  }
  termios mode() const {
    termios t{};
    ::tcgetattr(side, &t);
    return t;
  }
};

// Compares the four flag words only, so a difference in the control characters or line speeds goes
// unnoticed.
bool same_mode(const termios& a, const termios& b) {
  return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_lflag == b.c_lflag &&
         a.c_cflag == b.c_cflag;
}

// Reads until nothing is left. The descriptor has to be non-blocking while its other end stays
// open, otherwise the last read waits forever instead of ending the loop.
std::string drain(int fd) {
  std::string out;
  char buf[256];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  return out;
}

TEST(TerminalSetup, FailingWritesSwitchRawModeOffAgain) {
  Pty pty;
  const auto before = pty.mode();
  // Opening `/dev/full` works but each write to it fails with ENOSPC. Raw mode on the
  // pseudo-terminal therefore succeeds and the first sequence written is what fails.
  const int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(full, 0);
  auto t = setup(TerminalFds{pty.side, full});
  ::close(full);
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().context, "entering alternate screen");
  EXPECT_EQ(t.error().message(),
            "I/O error while entering alternate screen: No space left on device");
  EXPECT_TRUE(same_mode(pty.mode(), before));
}

TEST(TerminalSetup, NoWindowSizeUndoesEverySequence) {
  Pty pty;
  const auto before = pty.mode();
  // A pipe takes the sequences but has no window size, so `setup` gets as far as its last step
  // before failing.
  int pipe_fds[2];
  ASSERT_EQ(::pipe2(pipe_fds, O_CLOEXEC | O_NONBLOCK), 0);
  auto t = setup(TerminalFds{pty.side, pipe_fds[1]});
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().context, "creating terminal");
  // The second line undoes the first in reverse order: mouse reports, paste, then the alternate
  // screen.
  EXPECT_EQ(drain(pipe_fds[0]),
            "\x1b[?1049h\x1b[?2004h\x1b[?1000h\x1b[?1006h"
            "\x1b[?1006l\x1b[?1000l\x1b[?2004l\x1b[?1049l");
  EXPECT_TRUE(same_mode(pty.mode(), before));
  ::close(pipe_fds[0]);
  ::close(pipe_fds[1]);
}

TEST(TerminalSetup, NotATerminalFailsRawMode) {
  int pipe_fds[2];
  ASSERT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
  // The input end is a pipe, which has no terminal modes, so the very first step fails.
  auto t = setup(TerminalFds{pipe_fds[0], pipe_fds[1]});
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().context, "enabling raw mode");
  ::close(pipe_fds[0]);
  ::close(pipe_fds[1]);
}

TEST(TerminalRestore, FailingWritesStillSwitchRawModeOff) {
  Pty pty;
  const auto before = pty.mode();
  ::fcntl(pty.control, F_SETFL, O_NONBLOCK);
  winsize ws{};
  ws.ws_col = 10;
  ws.ws_row = 2;
  ASSERT_EQ(::ioctl(pty.side, TIOCSWINSZ, &ws), 0);
  // A duplicate gives the output its own descriptor number, which can be redirected later while
  // `pty.side` still reaches the terminal for the mode checks.
  const int out = ::dup(pty.side);
  ASSERT_GE(out, 0);
  {
    auto t = setup(TerminalFds{pty.side, out});
    ASSERT_TRUE(t) << t.error().message();
    (void)drain(pty.control);
    // From now on every write to the terminal's output fails.
    const int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(full, 0);
    // Puts `/dev/full` behind the number the terminal object already holds, so the object needs no
    // change to start failing.
    ASSERT_EQ(::dup2(full, out), out);
    ::close(full);
    EXPECT_FALSE(t->draw(Buffer(10, 2), std::nullopt));
    restore();
    EXPECT_TRUE(same_mode(pty.mode(), before));
  }
  ::close(out);
  // The setup bytes were drained earlier, so an empty result shows that neither `restore` nor the
  // destructor got a byte through to the pseudo-terminal.
  EXPECT_EQ(drain(pty.control), "");
}

TEST(TerminalSetup, RoundTripOnAPseudoTerminal) {
  Pty pty;
  const auto before = pty.mode();
  winsize ws{};
  ws.ws_col = 20;
  ws.ws_row = 5;
  ASSERT_EQ(::ioctl(pty.side, TIOCSWINSZ, &ws), 0);
  ::fcntl(pty.control, F_SETFL, O_NONBLOCK);
  {
    auto t = setup(TerminalFds{pty.side, pty.side});
    ASSERT_TRUE(t) << t.error().message();
    EXPECT_EQ(t->area(), (Rect{0, 0, 20, 5}));
    const auto raw = pty.mode();
    EXPECT_EQ(raw.c_lflag & (ECHO | ICANON | ISIG), 0u);
    EXPECT_EQ(raw.c_oflag & OPOST, 0u);
    // With ECHO off, the input written below is not echoed into this stream, so later drains hold
    // only what the layer wrote.
    EXPECT_EQ(drain(pty.control), "\x1b[?1049h\x1b[?2004h\x1b[?1000h\x1b[?1006h");

    // Input typed on the terminal arrives decoded, without waiting for a line.
    ASSERT_EQ(::write(pty.control, "\x1b[<64;1;1Mq", 11), 11);
    auto events = t->poll_events(std::chrono::milliseconds(2000));
    ASSERT_TRUE(events);
    ASSERT_EQ(events->size(), 2u);
    EXPECT_EQ(std::get<MouseEvent>((*events)[0]).kind, MouseKind::WheelUp);
    EXPECT_EQ(std::get<KeyEvent>((*events)[1]), char_key(U'q'));

    // A window change arrives as a resize event with the new size.
    ws.ws_col = 33;
    ws.ws_row = 7;
    ASSERT_EQ(::ioctl(pty.side, TIOCSWINSZ, &ws), 0);
    // `openpty` does not make the pair this process's controlling terminal, so changing the size
    // sends it no signal; the test raises SIGWINCH itself.
    ASSERT_EQ(::raise(SIGWINCH), 0);
    events = t->poll_events(std::chrono::milliseconds(2000));
    ASSERT_TRUE(events);
    ASSERT_EQ(events->size(), 1u);
    EXPECT_EQ(std::get<ResizeEvent>((*events)[0]), (ResizeEvent{33, 7}));
    EXPECT_EQ(t->area(), (Rect{0, 0, 33, 7}));
    (void)drain(pty.control);

    // The frame keeps the old 20 by 5 size although the window is now 33 by 7, which covers
    // drawing a frame of another size.
    Buffer frame(20, 5);
    frame.set_string(0, 0, "hi", {});
    ASSERT_TRUE(t->draw(frame, std::nullopt));
    // A first frame resets the style and clears the screen, then writes just the two cells that
    // are not blank. No cursor was passed, so it ends by hiding it.
    EXPECT_EQ(drain(pty.control), "\x1b[0m\x1b[2J\x1b[1;1Hhi\x1b[?25l");

    restore();
    EXPECT_TRUE(same_mode(pty.mode(), before));
    EXPECT_EQ(drain(pty.control), "\x1b[?1006l\x1b[?1000l\x1b[?2004l\x1b[?1049l");
    restore();  // a second restore has nothing left to do
    EXPECT_EQ(drain(pty.control), "");
  }
  // Dropping the terminal shows the cursor its frame hid, after the normal screen is back.
  EXPECT_EQ(drain(pty.control), "\x1b[?25h");
}

}  // namespace
}  // namespace qb::tui::term
