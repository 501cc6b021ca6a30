#pragma once
// A prompt ingress over a workspace manager whose thread hosts are fakes the test drives, and a
// plugin host whose queue the test reads.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/channels/plugin_host.h"
#include "core/channels/prompt/ingress.h"
#include "core/rt/cancel.h"
#include "core/rt/time.h"
#include "core/workspace/manager/manager_test_support.h"
#include "core/workspace/threads/runtime/host.h"

namespace qb::channels::prompt::testing {

using json::Json;
using workspace::threads::runtime::AcpError;
using workspace::threads::runtime::PromptOutcome;

// A host whose prompts stay open until the test answers them or the turn is cancelled.
class FakeHost : public workspace::threads::runtime::ThreadHost {
 public:
  struct Shared {
    std::mutex mu;
    std::condition_variable cv;
    int starts = 0;
    std::vector<std::optional<std::string>> restores;  // the session each start restored
    std::vector<std::string> prompts;                  // first text of every prompt, in order
    std::vector<std::optional<rt::OneshotSender<PromptOutcome>>> open;
    int new_sessions = 0;
    int cancels = 0;
    // Answered at once by every prompt when set.
    std::optional<PromptOutcome> answer;
    // When set, every start waits for it.
    std::shared_ptr<rt::OneshotReceiver<std::monostate>> start_gate;

    template <class P>
    bool wait(P pred) {
      std::unique_lock lk(mu);
      return cv.wait_for(lk, std::chrono::seconds(10), [&] { return pred(*this); });
    }
    // Answers the prompt at `index` with end_turn.
    void finish(std::size_t index, PromptOutcome outcome = Json{{"stopReason", "end_turn"}}) {
      std::lock_guard lk(mu);
      if (auto& tx = open.at(index)) (void)std::move(*tx).send(std::move(outcome));
      open.at(index).reset();
    }
  };

  explicit FakeHost(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

  boost::asio::awaitable<std::expected<workspace::threads::runtime::HostStartOutcome, AcpError>>
  start(workspace::threads::runtime::HostStart start) override {
    using Kind = agents::runtime::SessionRestore::Kind;
    std::optional<std::string> restored;
    std::shared_ptr<rt::OneshotReceiver<std::monostate>> gate;
    {
      std::lock_guard lk(shared_->mu);
      ++shared_->starts;
      if (start.restore.kind != Kind::None) restored = start.restore.session_id;
      shared_->restores.push_back(restored);
      gate = shared_->start_gate;
      shared_->cv.notify_all();
    }
    if (gate && start.cancel) {
      auto cancel = *start.cancel;
      auto gated = co_await rt::run_cancellable(&cancel, gate->recv());
      if (!gated) {
        live_->store(false);
        co_return rt::Cancelled{};
      }
    } else if (gate) {
      (void)co_await gate->recv();
    }
    co_return workspace::threads::runtime::HostStarted{std::move(restored)};
  }
  boost::asio::awaitable<std::expected<std::string, AcpError>> new_session(
      std::filesystem::path) override {
    std::lock_guard lk(shared_->mu);
    co_return "s" + std::to_string(++shared_->new_sessions);
  }
  boost::asio::awaitable<PromptOutcome> prompt(std::string, Json content) override {
    auto [tx, rx] = rt::oneshot<PromptOutcome>();
    {
      std::lock_guard lk(shared_->mu);
      shared_->prompts.push_back(content.at(0).value("text", ""));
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
    for (auto& tx : shared_->open) {
      if (tx) (void)std::move(*tx).send(Json{{"stopReason", "cancelled"}});
      tx.reset();
    }
    shared_->cv.notify_all();
  }
  boost::asio::awaitable<void> shutdown() override {
    live_->store(false);
    co_return;
  }
  bool live() const override { return live_->load(); }
  Json initialize_response() const override {
    return Json{{"protocolVersion", 1},
                {"agentInfo", {{"name", "fake"}, {"title", "Fake Agent"}, {"version", "1.2"}}}};
  }

 private:
  std::shared_ptr<Shared> shared_;
  std::shared_ptr<std::atomic<bool>> live_ = std::make_shared<std::atomic<bool>>(true);
};

inline Json text_content(const std::string& text) {
  return Json::array({Json{{"type", "text"}, {"text", text}}});
}

class IngressTest : public workspace::manager::testing::ManagerTest {
 protected:
  void SetUp() override {
    TempDataDirTest::SetUp();
    write_settings(R"({"remote":{"channels":{"telegram":{"agent_id":"codex"}}}})");
    workspace::manager::ManagerOptions options;
    options.hosts = [fake = fake_] { return std::make_shared<FakeHost>(fake); };
    start_manager(std::move(options));
    auto [host, rx] = PluginHost::channel();
    host_.emplace(std::move(host));
    host_rx_.emplace(std::move(rx));
    ingress_ = ingress::start(runtime_.executor(), manager_, *host_);
  }
  void TearDown() override {
    if (ingress_) run(ingress::shutdown(ingress_));
    ingress_.reset();
    host_.reset();
    host_rx_.reset();
    ManagerTest::TearDown();
  }

  // Every output the plugin host has been handed so far.
  std::vector<ChannelOutput> take_outputs() {
    std::vector<ChannelOutput> out;
    while (auto command = host_rx_->try_recv()) {
      if (auto* o = std::get_if<PluginHostCommand::Output>(&*command))
        out.push_back(std::move(*o->output));
    }
    return out;
  }
  // Reads outputs into `seen` until `pred` holds for them (false after 10 seconds).
  bool wait_outputs(const std::function<bool(const std::vector<ChannelOutput>&)>& pred,
                    std::vector<ChannelOutput>& seen) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!pred(seen)) {
      const auto left = deadline - std::chrono::steady_clock::now();
      if (left <= std::chrono::steady_clock::duration::zero()) return false;
      auto next = run(rt::with_timeout(left, host_rx_->recv()));
      if (!next || !*next) return false;
      if (auto* o = std::get_if<PluginHostCommand::Output>(&**next))
        seen.push_back(std::move(*o->output));
    }
    return true;
  }

  // Dispatches a plugin prompt of one text block; its answer arrives on the returned receiver.
  rt::OneshotReceiver<ingress::PromptResult> prompt_job(const RouteKey& route, std::string text,
                                                        std::optional<std::string> target = {}) {
    auto [tx, rx] = rt::oneshot<ingress::PromptResult>();
    EXPECT_TRUE(ingress::dispatch(ingress_, route,
                                  ingress::LaneInput{ingress::PromptJob{
                                      text_content(text), std::move(target), std::move(tx)}}));
    return std::move(rx);
  }
  ingress::PromptResult answer(rt::OneshotReceiver<ingress::PromptResult>& reply) {
    auto got = run(rt::with_timeout(std::chrono::seconds(10), reply.recv()));
    if (!got) throw std::runtime_error("no answer within 10 seconds");
    if (!*got) throw std::runtime_error("the answer was dropped");
    return std::move(**got);
  }
  // Puts a chat message on the ingress as the ingress loop does.
  void chat(const RouteKey& route, std::string text, std::string target = {}) {
    auto input = std::make_unique<ChannelInput>();
    input->route = route;
    input->text = std::move(text);
    input->target = std::move(target);
    ingress::submit_event(ingress_, IngressEvent{IngressEvent::Message{std::move(input), {}}});
  }
  std::size_t prompts_seen() {
    std::lock_guard lk(fake_->mu);
    return fake_->prompts.size();
  }
  bool wait_prompts(std::size_t n) {
    return fake_->wait([n](auto& f) { return f.prompts.size() >= n; });
  }

  std::shared_ptr<FakeHost::Shared> fake_ = std::make_shared<FakeHost::Shared>();
  std::optional<PluginHost> host_;
  std::optional<rt::Receiver<PluginHostCommand::Any>> host_rx_;
  ingress::PromptIngressHandle ingress_;
  RouteKey route_{"telegram", "bot-1", "chat-1", std::nullopt, std::nullopt};
};

// The TurnStatus outputs' active flags, in order.
inline std::vector<bool> turn_statuses(const std::vector<ChannelOutput>& outputs) {
  std::vector<bool> out;
  for (const auto& o : outputs) {
    if (const auto* s = std::get_if<ChannelOutput::TurnStatus>(&o.kind)) out.push_back(s->active);
  }
  return out;
}
// The texts of the SystemText outputs, with their reply targets, in order.
inline std::vector<std::pair<std::string, std::optional<std::string>>> system_texts(
    const std::vector<ChannelOutput>& outputs) {
  std::vector<std::pair<std::string, std::optional<std::string>>> out;
  for (const auto& o : outputs) {
    if (const auto* s = std::get_if<ChannelOutput::SystemText>(&o.kind))
      out.emplace_back(s->text, s->target.reply_to);
  }
  return out;
}

}  // namespace qb::channels::prompt::testing
