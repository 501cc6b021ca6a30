#pragma once
// An in-process agent host for the benchmarks: live at once, a new session on request, and every
// prompt answered at once ("end_turn"), after telling `on_prompt` (when set) of its content. What
// a benchmark measures with it is the program's own path up to the agent.

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>

#include "core/json/json.h"
#include "core/workspace/threads/runtime/host.h"

namespace qb::bench {

class ImmediateHost : public workspace::threads::runtime::ThreadHost {
 public:
  using AcpError = workspace::threads::runtime::AcpError;

  explicit ImmediateHost(std::function<void(const json::Json&)> on_prompt = {})
      : on_prompt_(std::move(on_prompt)) {}

  boost::asio::awaitable<std::expected<workspace::threads::runtime::HostStartOutcome, AcpError>>
  start(workspace::threads::runtime::HostStart) override {
    co_return workspace::threads::runtime::HostStarted{};
  }
  boost::asio::awaitable<std::expected<std::string, AcpError>> new_session(
      std::filesystem::path) override {
    co_return "s-" + std::to_string(++sessions_);
  }
  boost::asio::awaitable<workspace::threads::runtime::PromptOutcome> prompt(
      std::string, json::Json content) override {
    if (on_prompt_) on_prompt_(content);
    co_return json::Json{{"stopReason", "end_turn"}};
  }
  void cancel(const std::string&) override {}
  boost::asio::awaitable<void> shutdown() override {
    live_ = false;
    co_return;
  }
  bool live() const override { return live_; }
  json::Json initialize_response() const override {
    return json::Json{{"protocolVersion", 1}, {"agentInfo", {{"name", "bench"}, {"version", "1"}}}};
  }

 private:
  std::function<void(const json::Json&)> on_prompt_;
  std::atomic<bool> live_{true};
  static inline std::atomic<int> sessions_{0};
};

}  // namespace qb::bench
