#pragma once

// A node server script for a test or benchmark: started as a blocking child with the PATH and
// HOME of this process, its port read from the first line of its standard output, and ended by
// closing its standard input (killed with its process group if it does not end).

#include <cstdint>
#include <filesystem>
#include <optional>

#include "core/process/child.h"

namespace qb::testing {

class NodeServer {
 public:
  // Throws std::runtime_error when node cannot start or prints no port within 20 s.
  explicit NodeServer(const std::filesystem::path& script);
  ~NodeServer();
  NodeServer(const NodeServer&) = delete;
  NodeServer& operator=(const NodeServer&) = delete;

  std::uint16_t port() const { return port_; }

 private:
  std::optional<process::BlockingChild> child_;
  process::Fd in_;
  process::Fd out_;
  std::uint16_t port_ = 0;
};

}  // namespace qb::testing
