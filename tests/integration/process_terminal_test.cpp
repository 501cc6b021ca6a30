// Test label: concurrent

// Children on a pseudo-terminal take the same road as every other child: a session of their own
// on the terminal, the parent-death signal and the run marker.

#include "core/process/child.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <signal.h>

#include <array>
#include <sstream>
#include <thread>

#include "tests/integration/process_fixture.h"

namespace qb::testing {
namespace {

using namespace std::chrono_literals;

// Children run a real shell, so each test can ask the child itself what it sees. Both waiting
// helpers stop after 10 seconds, so a stuck child fails the test instead of hanging it.
class ProcessTerminal : public ProcessTest {
 protected:
  process::Command shell(std::string script) const {
    process::Command cmd;
    cmd.program = "/bin/sh";
    cmd.args = {"-c", std::move(script)};
    for (auto& [k, v] : process::env::read_process_env()) cmd.env.emplace_back(k, v);
    // Marks the shell as belonging to this run, which also lets the fixture's TearDown find one
    // that was left behind.
    cmd.marker_kind = "pty";
    return cmd;
  }

  // Everything the control side yields until the terminal side is closed by every process;
  // "timed out" when that does not happen within 10 seconds.
  std::string read_to_end(process::Pipe& control) {
    auto read = [](process::Pipe& p) -> boost::asio::awaitable<std::string> {
      std::string all;
      std::array<char, 1024> buf;
      for (;;) {
        auto [ec, n] = co_await p.async_read_some(
            boost::asio::buffer(buf), boost::asio::as_tuple(boost::asio::use_awaitable));
        // Append before looking at the error, so bytes delivered along with it are kept. Any error
        // counts as the end: on Linux the control side reports EIO, not end of file, once the last
        // terminal side closes.
        all.append(buf.data(), n);
        if (ec) co_return all;
      }
    };
    auto out = runtime_.block_on(rt::with_timeout(10s, read(control)));
    return out ? *out : std::string("timed out");
  }

  std::expected<process::ExitStatus, std::error_code> wait(process::Child& child) {
    // The result has two layers: an error from the wait itself, or an empty optional when the time
    // ran out, which becomes timed_out here.
    auto r = runtime_.block_on(child.wait_for(10s));
    if (!r) return std::unexpected(r.error());
    if (!*r) return std::unexpected(std::make_error_code(std::errc::timed_out));
    return **r;
  }
};

TEST_F(ProcessTerminal, ChildLeadsASessionOnTheTerminalAndCarriesTheMarker) {
  auto terminal = process::Terminal::open({100, 30});
  ASSERT_TRUE(terminal) << terminal.error().message();
  // /proc/<pid>/stat: pid (comm) state ppid pgrp session
  auto child = process::Child::spawn(
      runtime_.executor(),
      shell(
          "for fd in 0 1 2; do [ -t $fd ] && printf 't%s ' $fd; done; "
          ": </dev/tty && echo ctty; stty size; echo \"ids $$ $(cut -d' ' -f5,6 /proc/$$/stat)\"; "
          "echo \"marker=$QUILLBAY_CHILD_RUN\"; exit 5"),
      std::move(*terminal));
  ASSERT_TRUE(child) << child.error().message();
  // Read before the wait, because id() is empty once the child is reaped.
  const auto pid = *child->id();
  EXPECT_FALSE(child->take_stdout());  // the terminal replaces the pipes
  auto control = child->take_terminal();
  ASSERT_TRUE(control);
  EXPECT_FALSE(child->take_terminal());

  // The output ends: this program kept no copy of the terminal side.
  const std::string out = read_to_end(*control);
  // "ctty" appears only if /dev/tty opens, which needs a controlling terminal. stty prints rows
  // first, so the size {100, 30} reads "30 100"; the terminal turns each newline into "\r\n".
  EXPECT_NE(out.find("t0 t1 t2 ctty\r\n30 100\r\n"), std::string::npos) << out;
  const auto id = std::to_string(pid);
  // Process group and session both equal to the shell's own pid mean that it leads both.
  EXPECT_NE(out.find("ids " + id + " " + id + " " + id + "\r\n"), std::string::npos) << out;
  const auto marker_at = out.find("marker=");
  ASSERT_NE(marker_at, std::string::npos) << out;
  // The value starts after the 7 characters of "marker=" and ends before the carriage return: with
  // marker_at 50 and '\r' at 80, it is 23 characters from 57.
  auto marker =
      process::parse_marker(out.substr(marker_at + 7, out.find('\r', marker_at) - marker_at - 7));
  ASSERT_TRUE(marker) << out;
  EXPECT_EQ(*marker, process::current_marker("pty"));

  auto status = wait(*child);
  ASSERT_TRUE(status) << status.error().message();
  EXPECT_EQ(status->code, 5);
}

TEST_F(ProcessTerminal, ChildDiesWithTheThreadThatStartedIt) {
  std::optional<process::Child> child;
  // Linux sends the parent-death signal when the creating thread ends, even if its process lives
  // on, so the spawn has to happen on this short-lived thread.
  std::thread starter([&] {
    auto terminal = process::Terminal::open({});
    ASSERT_TRUE(terminal);
    // exec makes sleep the direct child, the one process the signal reaches.
    auto spawned =
        process::Child::spawn(runtime_.executor(), shell("exec sleep 300"), std::move(*terminal));
    ASSERT_TRUE(spawned) << spawned.error().message();
    child.emplace(std::move(*spawned));
  });
  starter.join();
  // A failed assertion inside the thread only leaves the lambda; this check stops the test then.
  ASSERT_TRUE(child);
  auto status = wait(*child);
  ASSERT_TRUE(status) << status.error().message();
  EXPECT_EQ(status->signal, SIGKILL);
}

TEST_F(ProcessTerminal, ChildWithoutMarkerKindCarriesNoMarkerAtAll) {
  // Without a colon, the default applies only to an unset variable; one set to empty would print
  // "m=" and fail.
  auto cmd = shell("echo \"m=${QUILLBAY_CHILD_RUN-none}\"");
  // An inherited value must be removed, not merely left unreplaced.
  cmd.env.emplace_back("QUILLBAY_CHILD_RUN", "inherited");
  cmd.marker_kind = std::nullopt;
  cmd.out = process::Stdio::Piped;
  auto child = process::Child::spawn(runtime_.executor(), cmd);
  ASSERT_TRUE(child) << child.error().message();
  auto out = child->take_stdout();
  ASSERT_TRUE(out);
  EXPECT_EQ(read_line(*out), "m=none");
  ASSERT_TRUE(wait(*child));
}

TEST_F(ProcessTerminal, ProgramThatCannotStartIsTheSpawnError) {
  auto terminal = process::Terminal::open({});
  ASSERT_TRUE(terminal);
  auto cmd = shell("");
  cmd.program = "/nonexistent/quillbay-shell";
  auto child = process::Child::spawn(runtime_.executor(), cmd, std::move(*terminal));
  ASSERT_FALSE(child);
  // Comparing with std::errc goes through the generic error condition, so a system-category ENOENT
  // matches.
  EXPECT_EQ(child.error(), std::errc::no_such_file_or_directory);
}

}  // namespace
}  // namespace qb::testing
