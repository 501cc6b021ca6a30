#pragma once
// A thread host for tests: it records every start and prompt, and its prompts stay open until the
// test answers them or the turn is cancelled.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/rt/cancel.h"
#include "core/rt/oneshot.h"
#include "core/workspace/threads/runtime/host.h"

namespace qb::workspace::threads::runtime::testing {

using namespace std::chrono_literals;
using Restore = agents::runtime::SessionRestore::Kind;

// A host whose prompts run until the test finishes them or the turn is cancelled.
class FakeHost : public ThreadHost {
 public:
  struct Shared {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<HostStart> starts;
    std::vector<Json> prompts;                 // content of every prompt, in arrival order
    std::vector<std::string> prompt_sessions;  // the session of every prompt
    // The reply of every prompt, emptied once it is answered.
    std::vector<std::optional<rt::OneshotSender<PromptOutcome>>> open;
    std::vector<std::shared_ptr<std::atomic<bool>>> lives;  // one per host made
    int new_sessions = 0;
    int cancels = 0;
    int shutdowns = 0;
    int destroyed = 0;
    bool fail_load = false;              // a stored session does not load
    bool ignore_cancel = false;          // "session/cancel" leaves the prompt pending
    bool shutdown_ends_prompts = false;  // a shutdown fails every pending prompt
    std::function<void()> on_start;      // runs inside every start
    // When set, every start waits for it after recording itself; a start given a cancel watch
    // is abandoned when the watch is raised first.
    std::shared_ptr<rt::OneshotReceiver<std::monostate>> start_gate;
    // When set, every shutdown waits for it after recording itself (a host that is slow to go).
    std::shared_ptr<rt::OneshotReceiver<std::monostate>> shutdown_gate;
    // Every prompt is answered with it at once when set.
    std::optional<PromptOutcome> answer;
    // What initialize_response gives.
    Json initialize = Json{{"protocolVersion", 1}};

    // Waits until `pred` holds; false after a time-out.
    template <class P>
    bool wait(P pred) {
      std::unique_lock lk(mu);
      return cv.wait_for(lk, 5s, [&] { return pred(*this); });
    }
    void finish(std::size_t index, PromptOutcome outcome) {
      std::lock_guard lk(mu);
      (void)std::move(*open.at(index)).send(std::move(outcome));
      open.at(index).reset();
    }
    void answer_open(const PromptOutcome& outcome) {
      for (auto& tx : open) {
        if (tx) (void)std::move(*tx).send(outcome);
        tx.reset();
      }
    }
  };

  explicit FakeHost(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {
    std::lock_guard lk(shared_->mu);
    shared_->lives.push_back(live_);
  }
  ~FakeHost() override {
    std::lock_guard lk(shared_->mu);
    ++shared_->destroyed;
    shared_->cv.notify_all();
  }

  boost::asio::awaitable<std::expected<HostStartOutcome, AcpError>> start(
      HostStart start) override {
    std::optional<std::string> restored;
    std::shared_ptr<rt::OneshotReceiver<std::monostate>> gate;
    std::optional<rt::CancelReceiver> cancel = start.cancel;
    {
      std::lock_guard lk(shared_->mu);
      if (start.restore.kind != Restore::None && !shared_->fail_load)
        restored = start.restore.session_id;
      shared_->starts.push_back(std::move(start));
      shared_->cv.notify_all();
      if (shared_->on_start) shared_->on_start();
      gate = shared_->start_gate;
    }
    if (gate && cancel) {
      auto watch = *cancel;
      auto gated = co_await rt::run_cancellable(&watch, gate->recv());
      if (!gated) {
        live_->store(false);
        co_return rt::Cancelled{};
      }
    } else if (gate) {
      (void)co_await gate->recv();
    }
    co_return HostStarted{std::move(restored)};
  }
  boost::asio::awaitable<std::expected<std::string, AcpError>> new_session(
      std::filesystem::path) override {
    std::lock_guard lk(shared_->mu);
    co_return "s" + std::to_string(++shared_->new_sessions);
  }
  boost::asio::awaitable<PromptOutcome> prompt(std::string session_id, Json content) override {
    auto [tx, rx] = rt::oneshot<PromptOutcome>();
    {
      std::lock_guard lk(shared_->mu);
      shared_->prompts.push_back(std::move(content));
      shared_->prompt_sessions.push_back(std::move(session_id));
      if (shared_->answer) {
        (void)std::move(tx).send(*shared_->answer);
        shared_->open.emplace_back();
      } else {
        shared_->open.push_back(std::move(tx));
      }
      shared_->cv.notify_all();
    }
    auto outcome = co_await rx.recv();
    if (!outcome) co_return std::unexpected(AcpError::internal("fake prompt dropped"));
    co_return std::move(*outcome);
  }
  void cancel(const std::string&) override {
    std::lock_guard lk(shared_->mu);
    ++shared_->cancels;
    if (!shared_->ignore_cancel) shared_->answer_open(Json{{"stopReason", "cancelled"}});
    shared_->cv.notify_all();
  }
  boost::asio::awaitable<void> shutdown() override {
    std::shared_ptr<rt::OneshotReceiver<std::monostate>> gate;
    {
      std::lock_guard lk(shared_->mu);
      ++shared_->shutdowns;
      live_->store(false);
      if (shared_->shutdown_ends_prompts)
        shared_->answer_open(std::unexpected(AcpError::internal("connection closed")));
      shared_->cv.notify_all();
      gate = shared_->shutdown_gate;
    }
    if (gate) (void)co_await gate->recv();
  }
  bool live() const override { return live_->load(); }
  Json initialize_response() const override {
    std::lock_guard lk(shared_->mu);
    return shared_->initialize;
  }

 private:
  std::shared_ptr<Shared> shared_;
  std::shared_ptr<std::atomic<bool>> live_ = std::make_shared<std::atomic<bool>>(true);
};

}  // namespace qb::workspace::threads::runtime::testing
