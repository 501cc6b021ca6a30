#pragma once
// The scripted SDK-based ACP agent of the integration tests: a resolve context that runs it for
// every agent id, a host handler that records what reaches the client, reading back what the
// agent received, and a check that none of its processes is left running.

#include <dirent.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/agents/runtime/command.h"
#include "core/agents/runtime/connection.h"
#include "core/json/json.h"
#include "core/resources/agents.h"

namespace qb::testing {

// tests/fake_agents/acp_agent.mjs of the source tree this header was compiled from. When the
// compiler was given relative paths (ccache's base folder rewrites them so), __FILE__ is relative
// to the build folder, which is an ancestor of the folder of the running test program.
inline std::filesystem::path fake_agent_script() {
  namespace fs = std::filesystem;
  const fs::path here(__FILE__);
  const fs::path script =
      here.parent_path().parent_path().parent_path() / "tests" / "fake_agents" / "acp_agent.mjs";
  if (script.is_absolute()) return script;
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  for (fs::path dir = exe.parent_path(); !ec && !dir.empty(); dir = dir.parent_path()) {
    if (fs::exists(dir / here, ec)) return fs::weakly_canonical(dir / script, ec);
    if (dir == dir.root_path()) break;
  }
  return fs::absolute(script, ec);
}

inline const std::filesystem::path kFakeAgentScript = fake_agent_script();

// Command resolution that runs the fake agent (under node) for any agent id; the definition it
// reports has the id `agent_id`, so that id is the canonical one.
inline agents::runtime::ResolveContext fake_agent_resolve(std::string agent_id) {
  agents::runtime::ResolveContext resolve = agents::runtime::default_resolve_context();
  resolve.install_mode = [] { return std::string("system"); };
  resolve.find_executable =
      [](std::string,
         std::string) -> boost::asio::awaitable<std::optional<agents::detection::AgentCandidate>> {
    co_return std::nullopt;
  };
  auto def = std::make_shared<resources::AgentDef>();
  def->id = std::move(agent_id);
  def->display_name = "Fake";
  def->acp.program = "node";
  def->acp.args = {kFakeAgentScript.string()};
  resolve.agent_def = [def](std::string_view) { return def.get(); };
  return resolve;
}

// Takes every update and refuses every permission request.
class QuietHandler : public agents::runtime::AgentHostHandler {
 public:
  boost::asio::awaitable<std::expected<void, acp::AcpError>> session_notification(
      json::Json) override {
    co_return std::expected<void, acp::AcpError>{};
  }
  boost::asio::awaitable<std::expected<json::Json, acp::AcpError>> request_permission(
      json::Json) override {
    co_return json::Json::parse(R"({"outcome":{"outcome":"cancelled"}})");
  }
};

// Records the text of every update and how each prompt ended (true: completed).
class RecordingHandler : public agents::runtime::AgentHostHandler {
 public:
  boost::asio::awaitable<std::expected<void, acp::AcpError>> session_notification(
      json::Json n) override {
    std::lock_guard lk(mu_);
    texts_.push_back(n["update"]["content"]["text"].get<std::string>());
    cv_.notify_all();
    co_return std::expected<void, acp::AcpError>{};
  }
  boost::asio::awaitable<std::expected<json::Json, acp::AcpError>> request_permission(
      json::Json) override {
    co_return json::Json::parse(R"({"outcome":{"outcome":"cancelled"}})");
  }
  boost::asio::awaitable<std::expected<void, std::string>> prompt_finished(
      bool completed) override {
    std::lock_guard lk(mu_);
    finished_.push_back(completed);
    cv_.notify_all();
    co_return std::expected<void, std::string>{};
  }
  std::vector<std::string> texts() {
    std::lock_guard lk(mu_);
    return texts_;
  }
  std::vector<bool> finished() {
    std::lock_guard lk(mu_);
    return finished_;
  }
  bool wait_for_texts(std::size_t n) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, std::chrono::seconds(20), [&] { return texts_.size() >= n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> texts_;
  std::vector<bool> finished_;
};

inline json::Json text_prompt(const std::string& text) {
  return json::Json::array({json::Json{{"type", "text"}, {"text", text}}});
}

// The params of every message with `method` that the agent recorded in `record`, in order.
inline std::vector<json::Json> received(const std::filesystem::path& record,
                                        std::string_view method) {
  std::vector<json::Json> out;
  std::ifstream in(record);
  for (std::string line; std::getline(in, line);) {
    json::Json msg = json::Json::parse(line);
    if (msg["method"] == method) out.push_back(msg["params"]);
  }
  return out;
}

// The number of live processes whose environment holds exactly `entry` ("NAME=value").
inline int processes_with_env(const std::string& entry) {
  int found = 0;
  DIR* proc = ::opendir("/proc");
  if (!proc) return 0;
  while (dirent* e = ::readdir(proc)) {
    std::string_view name = e->d_name;
    if (name.empty() || name.find_first_not_of("0123456789") != std::string_view::npos) continue;
    std::ifstream in("/proc/" + std::string(name) + "/environ", std::ios::binary);
    std::string env((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    for (std::size_t at = 0; at < env.size();) {
      auto end = env.find('\0', at);
      if (end == std::string::npos) end = env.size();
      if (std::string_view(env).substr(at, end - at) == entry) {
        ++found;
        break;
      }
      at = end + 1;
    }
  }
  ::closedir(proc);
  return found;
}

// Whether every process carrying `entry` is gone within 20 seconds.
inline bool no_process_with_env(const std::string& entry) {
  for (auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
       std::chrono::steady_clock::now() < deadline;) {
    if (processes_with_env(entry) == 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

}  // namespace qb::testing
