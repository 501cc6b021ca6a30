/*
 * Runs a node script as a child process and learns its port from the first line it prints. The
 * constructor spawns the child, takes both pipe ends and polls the output until a newline, end of
 * output or the deadline. The destructor closes the input, which tells the script to end, and then
 * waits for it.
 */
#include "core/testing/node_server.h"

#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <string>

namespace qb::testing {

NodeServer::NodeServer(const std::filesystem::path& script) {
  process::Command cmd;
  cmd.program = "node";
  cmd.args = {script.string()};
  for (const char* name : {"PATH", "HOME"}) {
    if (const char* v = std::getenv(name)) cmd.env.emplace_back(name, v);
  }
  cmd.in = process::Stdio::Piped;
  cmd.out = process::Stdio::Piped;
  auto child = process::BlockingChild::spawn(cmd);
  if (!child) throw std::runtime_error("node: " + child.error().message());
  child_.emplace(std::move(*child));
  in_ = child_->take_stdin();
  out_ = child_->take_stdout();
  std::string line;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    pollfd p{out_.get(), POLLIN, 0};
    // Waiting in slices of 200 ms lets the loop check the deadline again even when nothing is
    // printed.
    if (::poll(&p, 1, 200) <= 0) continue;
    char buf[64];
    const auto n = ::read(out_.get(), buf, sizeof buf);
    if (n <= 0) break;
    line.append(buf, static_cast<std::size_t>(n));
  }
  if (line.find('\n') == std::string::npos)
    throw std::runtime_error(script.filename().string() + " printed no port");
  // stoi stops at the first non-digit, so "8080\n" gives 8080.
  port_ = static_cast<std::uint16_t>(std::stoi(line));
}

NodeServer::~NodeServer() {
  // This must come before the wait: the child ends on seeing its input closed.
  in_.reset();
  (void)child_->wait_until(std::chrono::steady_clock::now() + std::chrono::seconds(5));
}

}  // namespace qb::testing
