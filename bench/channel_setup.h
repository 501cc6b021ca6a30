#pragma once
// The set-up the channel benchmarks share: a workspace manager over a temporary data folder, one
// thread whose prompt came from a plugin route ("telegram"/"tg-1", attached, with a turn
// registered) and a browser route attached beside it, so every agent chunk leaves twice, and the
// bridge handler of that thread. The browser route's outputs land in `web_outputs`.
//
// Logging: the filter of QUILLBAY_LOG ("warn" when unset), without any output, so the figures
// hold the program's own work and not a terminal's.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/channels/bridge_handler.h"
#include "core/log/setup.h"
#include "core/rt/channel.h"
#include "core/rt/runtime.h"
#include "core/testing/env.h"
#include "core/testing/temp_dir.h"
#include "core/workspace/manager/manager.h"

namespace qb::bench {

// An agent message chunk of the thread's session.
inline json::Json agent_chunk(std::size_t i) {
  return channels::message_chunk_value("sess-1",
                                       "chunk " + std::to_string(i) + " of the agent's answer ",
                                       channels::ChunkRole::Agent);
}

inline void install_bench_logging() {
  const char* filter = std::getenv(log::kFilterEnvVar);
  log::install(log::filter_from(filter != nullptr ? filter : "warn"), {});
}

// Sends `n` chunks back to back.
inline boost::asio::awaitable<void> send_chunks(
    std::shared_ptr<channels::ChannelBridgeHandler> handler, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    auto sending = handler->session_notification(agent_chunk(i));
    if (!co_await std::move(sending)) std::abort();
  }
}

// Sends `n` chunks one at a time, each followed by `arrived()` (an awaitable of bool, false when
// the chunk can no longer arrive); the microseconds from each call to its arrival.
template <typename Arrived>
boost::asio::awaitable<std::vector<double>> timed_chunks(
    std::shared_ptr<channels::ChannelBridgeHandler> handler, std::size_t n, Arrived arrived) {
  std::vector<double> micros;
  micros.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    auto chunk = agent_chunk(i);
    const auto start = std::chrono::steady_clock::now();
    auto sending = handler->session_notification(std::move(chunk));
    if (!co_await std::move(sending)) std::abort();
    if (!co_await arrived()) std::abort();
    micros.push_back(
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
            .count());
  }
  co_return micros;
}

struct ChannelBenchSetup {
  const channels::RouteKey plugin{"telegram", "tg-1", "chat-1", std::nullopt, std::nullopt};
  const channels::RouteKey web{"web", "web", "chat-w", std::nullopt, std::nullopt};

  qb::testing::TempDir tmp;
  qb::testing::ScopedEnv env;
  rt::Runtime runtime;
  std::shared_ptr<workspace::manager::WorkspaceManager> manager;
  workspace::threads::runtime::ThreadRuntimeHandle thread;
  std::optional<channels::PluginHost> host;
  std::optional<rt::Receiver<channels::ChannelOutput>> web_outputs;
  std::shared_ptr<channels::ChannelBridgeHandler> handler;
  std::optional<workspace::threads::runtime::ActiveTurnSlot::Registration> turn;

  explicit ChannelBenchSetup(const std::string& name) : tmp(name) {
    install_bench_logging();
    env.set("QUILLBAY_DATA_DIR", (tmp / "data").string());
    manager = workspace::manager::WorkspaceManager::create(
        runtime.executor(), workspace::manager::ManagerOptions{[] {
          return std::shared_ptr<workspace::threads::runtime::ThreadHost>();
        }});
    std::filesystem::create_directories(tmp / "proj");
    const auto workspace = runtime.block_on(manager->register_workspace(tmp / "proj")).value();
    thread =
        runtime
            .block_on(manager->create_route_thread(plugin, workspace.workspace_id, {"codex", {}}))
            .value();
    (void)runtime.block_on(
        manager->attach_route(web, workspace.workspace_id, thread->status().thread_id));
    host.emplace(channels::PluginHost::start(runtime.executor()));
    auto [web_tx, web_rx] = rt::unbounded_channel<channels::ChannelOutput>();
    channels::register_internal_channel(*host, "web", web_tx);
    web_outputs.emplace(std::move(web_rx));
  }

  // Makes the bridge handler and registers the plugin route's turn; call once the plugin's
  // runtime is filed with the host.
  void start_turn() {
    handler = channels::ChannelBridgeHandler::create(runtime.executor(), manager, *host, thread,
                                                     thread->status());
    turn.emplace(thread->active_turn()->register_turn(plugin, std::string("msg-1")));
  }

  void drain_web() {
    while (web_outputs->try_recv()) {
    }
  }

  ~ChannelBenchSetup() {
    if (turn) turn->release();
    handler.reset();
    thread.reset();
    manager.reset();
    runtime.stop();
  }
};

}  // namespace qb::bench
