#pragma once
// Shared set-up of the process tests: a private data directory (so the child marker of these
// tests is unique to this run), a runtime, and the check that no marked process is left behind.

#include <gtest/gtest.h>

#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <filesystem>
#include <sstream>
#include <string>

#include "core/process/child.h"
#include "core/process/env/env.h"
#include "core/process/marker.h"
#include "core/process/proc_table.h"
#include "core/rt/runtime.h"
#include "core/rt/time.h"
#include "core/testing/env.h"
#include "core/testing/eventually.h"
#include "core/testing/processes.h"
#include "core/testing/temp_dir.h"

namespace qb::testing {

inline std::string proc_helper() {
  return std::string(QB_HELPER_DIR) + "/proc_child_helper";
}

class ProcessTest : public ::testing::Test {
 protected:
  void TearDown() override {
    runtime_.stop();
    const bool clean = eventually([&] { return marked().empty(); });
    for (const auto& info : marked()) {
      ADD_FAILURE() << "left behind: pid " << info.pid << " " << process::command_line(info);
      process::kill_single(info.pid);
    }
    EXPECT_TRUE(clean);
  }

  // Live processes carrying this test's child marker.
  std::vector<process::ProcessInfo> marked() const { return marked_processes(dir_.path()); }

  process::Command helper_command(std::vector<std::string> args) const {
    process::Command cmd;
    cmd.program = proc_helper();
    cmd.args = std::move(args);
    for (auto& [k, v] : process::env::read_process_env()) cmd.env.emplace_back(k, v);
    cmd.out = process::Stdio::Piped;
    return cmd;
  }

  // The first line of a pipe, waiting at most 10 seconds.
  std::string read_line(process::Pipe& pipe) {
    return runtime_.block_on([](process::Pipe& p) -> boost::asio::awaitable<std::string> {
      boost::asio::streambuf buf;
      auto read = [&]() -> boost::asio::awaitable<std::size_t> {
        co_return co_await boost::asio::async_read_until(p, buf, '\n', boost::asio::use_awaitable);
      };
      auto n = co_await rt::with_timeout(std::chrono::seconds(10), read());
      if (!n) co_return std::string("timed out");
      std::string line(boost::asio::buffers_begin(buf.data()),
                       boost::asio::buffers_begin(buf.data()) + static_cast<long>(*n) - 1);
      co_return line;
    }(pipe));
  }

  TempDir dir_{"proc"};
  ScopedEnv data_dir_{"QUILLBAY_DATA_DIR", dir_.path().string()};
  rt::Runtime runtime_;
};

// "pids a b c" -> {a, b, c}
inline std::vector<std::uint32_t> parse_pids(const std::string& line) {
  std::vector<std::uint32_t> pids;
  std::istringstream in(line);
  std::string word;
  in >> word;
  std::uint32_t pid;
  while (in >> pid) pids.push_back(pid);
  return pids;
}

}  // namespace qb::testing
