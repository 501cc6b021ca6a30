// Test label: concurrent

#include "core/process/acp_transport.h"

#include <fcntl.h>
#include <unistd.h>

#include "tests/integration/process_fixture.h"

namespace qb::testing {
namespace {

namespace acp = process::acp_transport;
using ProcessAcpTransport = ProcessTest;

// Drives the line sink that carries ACP messages to a child's standard input. The first test reads
// the raw bytes back from a bare pipe; the other two spawn the helper program, take its stdin and
// make the write fail, once by time-out and once because the reader is gone. Every send runs to
// its end in `block_on`, so a result is known before the next step.
TEST_F(ProcessAcpTransport, EachMessageIsOneLine) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  auto sink = acp::line_sink(process::Pipe(runtime_.executor(), fds[1]));
  for (std::string m : {"{}", "", R"({"jsonrpc":"2.0","id":1})"}) {
    ASSERT_TRUE(runtime_.block_on(sink.send(m)).has_value());
  }
  EXPECT_TRUE(runtime_.block_on(sink.flush()).has_value());
  std::string got(64, '\0');
  // One read is enough: the sends have finished, and the three lines come to 3 + 1 + 25 = 29
  // bytes, well under 64.
  got.resize(static_cast<std::size_t>(::read(fds[0], got.data(), got.size())));
  EXPECT_EQ(got, "{}\n\n{\"jsonrpc\":\"2.0\",\"id\":1}\n");
  ::close(fds[0]);
}

TEST_F(ProcessAcpTransport, ChildThatNeverReadsMakesTheWriteTimeOut) {
  auto cmd = helper_command({"sleep"});
  cmd.in = process::Stdio::Piped;
  auto child = process::Child::spawn(runtime_.executor(), cmd);
  ASSERT_TRUE(child.has_value());
  acp::LineSink sink(*child->take_stdin(), std::chrono::milliseconds(200));
  // Larger than any pipe buffer, so the write blocks.
  auto r = runtime_.block_on(sink.send(std::string(4 << 20, 'x')));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), std::errc::timed_out);
  EXPECT_EQ(r.error().message(), "ACP stdio write timed out");
  EXPECT_FALSE(sink.is_open());  // the child's input is closed
  // Part of the long line may already be in the pipe, and a later message would run on from it, so
  // the sink must refuse more.
  EXPECT_FALSE(runtime_.block_on(sink.send("{}")).has_value());
}

TEST_F(ProcessAcpTransport, ChildThatHasExitedFailsWithBrokenPipe) {
  auto cmd = helper_command({"exit", "0"});
  cmd.in = process::Stdio::Piped;
  auto child = process::Child::spawn(runtime_.executor(), cmd);
  ASSERT_TRUE(child.has_value());
  auto sink = acp::line_sink(*child->take_stdin());
  // Without this wait the two-character message could still fit in the pipe buffer of a living
  // child, and the send would succeed.
  ASSERT_TRUE(runtime_.block_on(child->wait()).has_value());
  auto r = runtime_.block_on(sink.send("{}"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), std::errc::broken_pipe);
}

}  // namespace
}  // namespace qb::testing
