/*
 * Runs the scripted agent under node and lets a test watch the exchange from both ends. The
 * resolve context supplies the command line, the handlers answer what the agent asks of its
 * client, and received() reads back the file in which the agent noted what reached it.
 * RecordingHandler is filled by coroutines while the test reads it from outside, so its lists are
 * guarded by mu_ and handed out as copies. all_stopped() is the closing check: it follows the
 * supervisor's snapshots until no child is left in another state.
 */
#include "core/testing/fake_acp.h"

#include <memory>

#include "core/resources/agents.h"
#include "core/rt/time.h"
#include "core/testing/files.h"

namespace qb::testing {

namespace asio = boost::asio;
using json::Json;

std::filesystem::path fake_agent_script() {
  return std::filesystem::path(QB_SOURCE_DIR) / "tests" / "fake_agents" / "acp_agent.mjs";
}

agents::runtime::ResolveContext fake_agent_resolve(std::string agent_id) {
  // Starts from the default context and replaces just three of its hooks, so the rest of the
  // resolution behaves as it does by default.
  agents::runtime::ResolveContext resolve = agents::runtime::default_resolve_context();
  resolve.install_mode = [] { return std::string("system"); };
  // Reports no candidate whatever is asked, so the outcome does not depend on which agents the
  // machine has installed.
  resolve.find_executable =
      [](std::string,
         std::string) -> asio::awaitable<std::optional<agents::detection::AgentCandidate>> {
    co_return std::nullopt;
  };
  auto def = std::make_shared<resources::AgentDef>();
  def->id = std::move(agent_id);
  def->display_name = "Fake";
  def->acp.program = "node";
  def->acp.args = {fake_agent_script().string()};
  // The lambda shares ownership of the definition: the raw pointer it returns stays valid only
  // while some copy of this function is alive.
  resolve.agent_def = [def](std::string_view) { return def.get(); };
  return resolve;
}

namespace {

// A refusal is a successful answer whose outcome is "cancelled", not an AcpError.
Json refused() {
  return Json::parse(R"({"outcome":{"outcome":"cancelled"}})");
}

}  // namespace

asio::awaitable<std::expected<void, acp::AcpError>> QuietHandler::session_notification(Json) {
  co_return std::expected<void, acp::AcpError>{};
}

asio::awaitable<std::expected<Json, acp::AcpError>> QuietHandler::request_permission(Json) {
  co_return refused();
}

asio::awaitable<std::expected<void, acp::AcpError>> RecordingHandler::session_notification(Json n) {
  // Holding the lock for the whole body is fine because there is no co_await in it: the coroutine
  // cannot suspend with the mutex held.
  util::MutexLock lk(mu_);
  texts_.push_back(n["update"]["content"]["text"].get<std::string>());
  cv_.notify_all();
  co_return std::expected<void, acp::AcpError>{};
}

asio::awaitable<std::expected<Json, acp::AcpError>> RecordingHandler::request_permission(
    Json request) {
  util::MutexLock lk(mu_);
  // Recorded before the decision, so refused requests appear in the list too.
  permission_requests_.push_back(std::move(request));
  if (!allow_option_) co_return refused();
  co_return Json{{"outcome", {{"outcome", "selected"}, {"optionId", *allow_option_}}}};
}

asio::awaitable<std::expected<void, std::string>> RecordingHandler::prompt_finished(
    bool completed) {
  util::MutexLock lk(mu_);
  finished_.push_back(completed);
  cv_.notify_all();
  co_return std::expected<void, std::string>{};
}

std::vector<std::string> RecordingHandler::texts() {
  util::MutexLock lk(mu_);
  return texts_;
}

std::vector<Json> RecordingHandler::permission_requests() {
  util::MutexLock lk(mu_);
  return permission_requests_;
}

std::vector<bool> RecordingHandler::finished() {
  util::MutexLock lk(mu_);
  return finished_;
}

bool RecordingHandler::wait_for_texts(std::size_t n) {
  util::UniqueLock lk(mu_);
  // The predicate is checked before the first wait, so texts that came before this call count as
  // well.
  return cv_.wait_for(lk, std::chrono::seconds(20),
                      [&]() REQUIRES(mu_) { return texts_.size() >= n; });
}

Json text_prompt(const std::string& text) {
  return Json::array({Json{{"type", "text"}, {"text", text}}});
}

std::vector<Json> received(const std::filesystem::path& record, std::string_view method) {
  std::vector<Json> out;
  for (Json& msg : read_json_lines(record)) {
    // The parsed messages belong to this loop alone, so their params can be moved out.
    if (msg["method"] == method) out.push_back(std::move(msg["params"]));
  }
  return out;
}

bool all_stopped(rt::Runtime& runtime, const process::supervisor::ProcessSupervisor& supervisor,
                 std::chrono::milliseconds limit) {
  // An empty list counts as stopped, so a supervisor without children passes at once.
  auto stopped = [](const std::vector<process::supervisor::ChildSnapshot>& children) {
    for (const auto& c : children) {
      if (c.state != process::supervisor::ChildState::Stopped) return false;
    }
    return true;
  };
  auto snapshots = supervisor.watch_snapshot();
  auto wait = [&]() -> asio::awaitable<bool> {
    for (;;) {
      // Marks the snapshot as seen before judging it, so changed() then waits for a newer one and
      // an update between the two calls is not lost.
      if (stopped(snapshots.borrow_and_update())) co_return true;
      // When changed() returns false the last snapshot decides, instead of another wait.
      if (!co_await snapshots.changed()) co_return stopped(snapshots.borrow());
    }
  };
  const auto done = runtime.block_on(rt::with_timeout(limit, wait()));
  // A timeout leaves `done` empty; otherwise it holds the verdict of wait().
  return done && *done;
}

}  // namespace qb::testing
