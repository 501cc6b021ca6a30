// A small child program for the process tests. Modes:
//   exit <code>    writes "bye\r\n" to stderr, then exits with <code>
//   sleep          prints "ready" and waits to be killed
//   flood <bytes>  writes that many bytes to stderr in lines, then exits 0
//   longline <bytes>  writes one line of that many bytes and then the line "after" to stderr,
//                  then exits 0
//   tree           starts a child in its own group and a grandchild that leaves it (setsid),
//                  prints "pids <self> <child> <stray>" and waits to be killed
//   leftover       starts "tree" through the process layer, prints its line, and ends at once
//                  without cleaning up: its marked descendants stay behind as leftovers
//   listen         listens on a free TCP port of 127.0.0.1, prints "port <n>" and waits to be
//                  killed

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/process/child.h"
#include "core/process/env/env.h"

namespace {

[[noreturn]] void wait_forever() {
  for (;;) ::pause();
}

std::string self_path() {
  char buf[4096];
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
}

int tree() {
  int left_group[2];
  int stray_pid[2];
  if (::pipe(left_group) != 0 || ::pipe(stray_pid) != 0) return 2;
  const pid_t child = ::fork();
  if (child == 0) {
    const pid_t stray = ::fork();
    if (stray == 0) {
      ::setsid();
      (void)!::write(left_group[1], "s", 1);
      wait_forever();
    }
    const int pid = static_cast<int>(stray);
    (void)!::write(stray_pid[1], &pid, sizeof pid);
    wait_forever();
  }
  char s = 0;
  int stray = 0;
  if (::read(left_group[0], &s, 1) != 1) return 3;
  if (::read(stray_pid[0], &stray, sizeof stray) != static_cast<ssize_t>(sizeof stray)) return 3;
  std::printf("pids %d %d %d\n", static_cast<int>(::getpid()), static_cast<int>(child), stray);
  std::fflush(stdout);
  wait_forever();
}

int leftover() {
  boost::asio::io_context io;
  qb::process::Command cmd;
  cmd.program = self_path();
  cmd.args = {"tree"};
  for (auto& [k, v] : qb::process::env::read_process_env()) cmd.env.emplace_back(k, v);
  cmd.out = qb::process::Stdio::Piped;
  cmd.marker_kind = "plugin";
  auto child = qb::process::Child::spawn(io.get_executor(), cmd);
  if (!child) return 2;
  auto out = child->take_stdout();
  std::string line;
  char c;
  boost::system::error_code ec;
  while (out->read_some(boost::asio::buffer(&c, 1), ec) == 1 && c != '\n') line += c;
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
  ::_exit(0);  // no clean-up: the parent-death signal takes the direct child only
}

}  // namespace

int listen_on_free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(fd, 4) != 0 || ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    return 2;
  std::printf("port %u\n", static_cast<unsigned>(ntohs(addr.sin_port)));
  std::fflush(stdout);
  wait_forever();
}

int main(int argc, char** argv) {
  const std::string_view mode = argc > 1 ? argv[1] : "";
  if (mode == "exit") {
    std::fputs("bye\r\n", stderr);
    return argc > 2 ? std::atoi(argv[2]) : 0;
  }
  if (mode == "sleep") {
    std::puts("ready");
    std::fflush(stdout);
    wait_forever();
  }
  if (mode == "flood") {
    const long total = argc > 2 ? std::atol(argv[2]) : 0;
    const std::string line(99, 'x');
    for (long written = 0; written < total; written += 100)
      std::fprintf(stderr, "%s\n", line.c_str());
    return 0;
  }
  if (mode == "longline") {
    const std::string line(argc > 2 ? std::stoul(argv[2]) : 0, 'y');
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fputs("\nafter\n", stderr);
    return 0;
  }
  if (mode == "tree") return tree();
  if (mode == "listen") return listen_on_free_port();
  if (mode == "leftover") return leftover();
  return 64;
}
