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
#include "core/workspace/threads/runtime/fake_host_test_support.h"

namespace qb::channels::prompt::testing {

using json::Json;
using workspace::threads::runtime::AcpError;
using workspace::threads::runtime::PromptOutcome;

using workspace::threads::runtime::testing::FakeHost;

inline Json text_content(const std::string& text) {
  return Json::array({Json{{"type", "text"}, {"text", text}}});
}

class IngressTest : public workspace::manager::testing::ManagerTest {
 protected:
  void SetUp() override {
    TempDataDirTest::SetUp();
    write_settings(R"({"remote":{"channels":{"telegram":{"agent_id":"codex"}}}})");
    fake_->initialize =
        Json{{"protocolVersion", 1},
             {"agentInfo", {{"name", "fake"}, {"title", "Fake Agent"}, {"version", "1.2"}}}};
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
  // The first text of every prompt the hosts received, in order.
  std::vector<std::string> prompt_texts() {
    std::lock_guard lk(fake_->mu);
    std::vector<std::string> out;
    for (const auto& content : fake_->prompts) out.push_back(content.at(0).value("text", ""));
    return out;
  }
  bool wait_prompts(std::size_t n) {
    return fake_->wait([n](auto& f) { return f.prompts.size() >= n; });
  }
  // Ends the prompt at `index` with end_turn.
  void end_turn(std::size_t index) { fake_->finish(index, Json{{"stopReason", "end_turn"}}); }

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
