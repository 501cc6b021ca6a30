#pragma once
// Shared set-up of the tests that run the SDK-based fake channel plugin against the SDK-based
// fake agent: settings that let sender u1 use the "demo" channel and give its chats the agent
// "codex", a workspace manager whose threads run the fake agent under the test's supervisor, and
// reading back what the plugin recorded.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/config/settings.h"
#include "core/json/json.h"
#include "core/resources/agent_def.h"
#include "core/testing/eventually.h"
#include "core/testing/fake_acp.h"
#include "core/testing/files.h"
#include "core/workspace/manager/manager.h"
#include "core/workspace/threads/runtime/acp_host.h"

namespace qb::testing {

// tests/fake_channels/<name> of the source tree.
inline std::filesystem::path fake_channel_file(std::string_view name) {
  return fake_agent_script().parent_path().parent_path() / "fake_channels" / name;
}

// tests/fake_channels/channel_plugin.mjs of the source tree.
inline std::filesystem::path plugin_script() {
  return fake_channel_file("channel_plugin.mjs");
}

class ChannelPluginTest : public FakeAgentTest<> {
 protected:
  void SetUp() override {
    FakeAgentTest::SetUp();
    // Only u1 may use the "demo" channel; its chats run the fake agent.
    write_file(tmp_ / "data" / "settings.json",
               R"({"channels":{"demo":{"allow_from":["u1"]}},)"
               R"("remote":{"channels":{"demo":{"agent_id":"codex"}}}})");
    // Read now, whatever an earlier test of this process left cached.
    config::reload_settings();
    workspace::threads::runtime::AcpHostConfig config;
    config.supervisor = supervisor_;
    config.resolve = fake_agent_resolve("codex");
    config.extra_env = {record_var()};
    if (behind_adapter_) {
      // The agent runs as the child of an adapter that exits mid-way through a "!slow" turn.
      auto def = std::make_shared<resources::AgentDef>(*config.resolve->agent_def("codex"));
      def->acp.args = {(fake_agent_script().parent_path() / "forgetful_proxy.mjs").string(),
                       fake_agent_script().string()};
      config.resolve->agent_def = [def](std::string_view) { return def.get(); };
      config.extra_env.emplace_back("FAKE_PROXY_EXIT_MID_SLOW", "1");
    }
    manager_ = workspace::manager::WorkspaceManager::create(
        runtime_.executor(), workspace::manager::ManagerOptions{
                                 workspace::threads::runtime::acp_host_factory(std::move(config))});
  }

  void TearDown() override {
    stop_thread_hosts();
    manager_.reset();
    FakeAgentTest::TearDown();
  }

  // Stops the agent host of every thread runtime; the threads stay warm otherwise.
  void stop_thread_hosts() {
    auto runtimes = runtime_.block_on(manager_->runtime_registry().runtimes());
    if (runtimes) {
      for (const auto& r : *runtimes) runtime_.block_on(r->stop());
    }
  }

  // Whether no thread runtime has a prompt running.
  bool no_turn_running() {
    auto runtimes = runtime_.block_on(manager_->runtime_registry().runtimes());
    if (!runtimes) return false;
    for (const auto& r : *runtimes)
      if (r->status().busy) return false;
    return true;
  }

  // What the plugin recorded of `kind`, in order.
  std::vector<json::Json> recorded(std::string_view kind) const {
    std::vector<json::Json> out;
    for (auto& line : read_json_lines(plugin_record_))
      if (line["kind"] == kind) out.push_back(line);
    return out;
  }
  bool recorded_soon(std::string_view kind, std::size_t count = 1) {
    return eventually([&] { return recorded(kind).size() >= count; }, std::chrono::seconds(30));
  }
  // The index of the first record of `kind` (and method), or the number of records.
  std::size_t position(std::string_view kind, std::string_view method = {}) const {
    const auto lines = read_json_lines(plugin_record_);
    for (std::size_t i = 0; i < lines.size(); ++i) {
      if (lines[i]["kind"] == kind && (method.empty() || lines[i]["method"] == method)) return i;
    }
    return lines.size();
  }
  // The answer the plugin recorded for its script step `step` (the first, when several
  // generations ran the step), or null.
  json::Json answer_of(std::size_t step) const {
    for (const auto& a : recorded("prompt_answer"))
      if (a["step"] == step) return a;
    return nullptr;
  }
  // Every "_qb/thread_reply" the plugin got, its reply as compact JSON, joined.
  std::string replies_text() const {
    std::string text;
    for (const auto& note : recorded("notification"))
      if (note["method"] == "_qb/thread_reply") text += json::to_compact(note["params"]["reply"]);
    return text;
  }

  bool behind_adapter_ = false;
  std::filesystem::path plugin_record_ = tmp_ / "plugin.jsonl";
  std::shared_ptr<workspace::manager::WorkspaceManager> manager_;
};

}  // namespace qb::testing
