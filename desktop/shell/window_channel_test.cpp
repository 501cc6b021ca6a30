/*
 * Checks the line format both ways and the channel over a real socket pair. The table cases encode
 * a message, compare the line and decode it back; the channel test queues all its input first and
 * closes the sending end, so the reads run on one thread without waiting for a peer.
 */
#include "desktop/shell/window_channel.h"

#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

namespace qb::desktop::shell {
namespace {

TEST(WindowChannel, MessagesKeepToOneLineWhateverTheirText) {
  const struct {
    std::string verb;
    std::string text;
    std::string line;
  } cases[] = {
      {"show", "", "show\n"},
      {"open", "http://example.com/a b", "open http://example.com/a b\n"},
      {"script", "a();\nb('\\n');", "script a();\\nb('\\\\n');\n"},
      {"failed", " leading space", "failed  leading space\n"},
      {"script", "\\", "script \\\\\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(window_line(c.verb, c.text), c.line);
    auto back = parse_window_line(std::string_view(c.line).substr(0, c.line.size() - 1));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, (WindowMessage{c.verb, c.text}));
  }
}

TEST(WindowChannel, BrokenEscapesAreRefused) {
  // One backslash with nothing after it, one before an unknown letter, and three in a row, where
  // the first two pair up and the third is left alone.
  for (const char* line : {"open a\\", "open a\\x", "script \\\\\\"}) {
    EXPECT_FALSE(parse_window_line(line)) << line;
  }
}

TEST(WindowChannel, ReceivesInOrderSkipsBrokenLinesAndEndsWithThePeer) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  WindowChannel near(fds[0]);
  {
    WindowChannel far(fds[1]);
    ASSERT_TRUE(far.send(kPageVerb, "http://127.0.0.1:1/qb/#token=t"));
    // A line split over two writes, a broken one, then two in one write.
    const std::string raw =
        "scr"
        "ipt x\\q\nopen a\\nb\nquit\n";
    ASSERT_EQ(::write(fds[1], raw.data(), 3), 3);
    ASSERT_EQ(::write(fds[1], raw.data() + 3, raw.size() - 3),
              static_cast<ssize_t>(raw.size() - 3));
  }
  // The queued bytes outlive the closed sender; the end of the stream shows only after the last
  // line.
  EXPECT_EQ(near.receive(), (WindowMessage{"page", "http://127.0.0.1:1/qb/#token=t"}));
  EXPECT_EQ(near.receive(), (WindowMessage{"open", "a\nb"}));
  EXPECT_EQ(near.receive(), (WindowMessage{"quit", ""}));
  EXPECT_EQ(near.receive(), std::nullopt);
  EXPECT_FALSE(near.send(kShowVerb));
}

}  // namespace
}  // namespace qb::desktop::shell
