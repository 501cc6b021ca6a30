/*
 * Links a new preview to the agent that asked for it and opens the preview's conversation. The
 * tool arguments and the request's _meta are reduced to a selector, the selector to a thread or
 * session reference, and the reference to a thread id that the workspace manager confirms.
 * Failures travel upward as strings until init_preview_conversation turns them into notes and log
 * lines, so its caller gets no error result. A failed parent lookup only drops the link, and the
 * conversation is then opened without a parent.
 */
#include "server/mcp/preview_conversation.h"

#include <utility>

#include "core/fs/paths.h"
#include "core/log/log.h"
#include "core/resources/agents.h"
#include "core/rt/blocking.h"
#include "core/text/unicode.h"
#include "server/mcp/tools.h"

namespace qb::server::mcp::preview_conversation {

namespace {

namespace asio = boost::asio;
using workspace::WorkspaceThreadId;
using workspace::manager::WorkspaceManager;

constexpr std::string_view kTarget = "common::web_server::mcp::preview";

// Folds ASCII capitals only, so "Codex" and "CODEX" match while "codex-cli" fails on length. The
// length test also keeps the index into the constant in range.
bool is_codex(std::string_view agent) {
  constexpr std::string_view codex = "codex";
  if (agent.size() != codex.size()) return false;
  for (std::size_t i = 0; i < agent.size(); ++i) {
    const char c = agent[i];
    if (((c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c) != codex[i]) return false;
  }
  return true;
}

std::string workspace_mismatch(const std::filesystem::path& parent,
                               const std::filesystem::path& preview) {
  return "parent task workspace " + text::path_display(parent) +
         " does not match Preview workspace " + text::path_display(preview);
}

bool same_dir(const std::filesystem::path& a, const std::filesystem::path& b) {
  return fs::paths::same_path(a.native(), b.native());
}

}  // namespace

SessionSelector session_selector(const Json& arguments, const std::optional<Json>& meta) {
  SessionSelector selector;
  selector.thread_id = tools::string_arg(arguments, "thread_id");
  selector.agent_kind = tools::string_arg(arguments, "agent_kind");
  // The older-style key is read only when "agent_kind" gave no usable text; when both are sent,
  // "agent_type" is ignored.
  if (!selector.agent_kind) selector.agent_kind = tools::string_arg(arguments, "agent_type");
  selector.session_id = tools::string_arg(arguments, "session_id");
  selector.codex_thread_id = tools::codex_meta_thread_id(meta);
  return selector;
}

std::optional<ParentReference> parent_reference(const SessionSelector& selector) {
  if (selector.thread_id) return ThreadParent{*selector.thread_id};
  std::string agent;
  if (selector.agent_kind) {
    agent = *selector.agent_kind;
  } else if (selector.codex_thread_id) {
    agent = "codex";
  } else {
    return std::nullopt;
  }
  std::optional<std::string> session = selector.session_id;
  // For Codex the id from _meta replaces a sent session id: agent "Codex", session "s1" and _meta
  // id "c9" give session "c9". For another agent "s1" stays, and without a session id there is no
  // reference, even if a Codex id is known.
  if (is_codex(agent) && selector.codex_thread_id) session = selector.codex_thread_id;
  if (!session) return std::nullopt;
  return SessionParent{std::move(agent), std::move(*session)};
}

asio::awaitable<std::expected<WorkspaceThreadId, std::string>> resolve_preview_parent_task(
    WorkspaceManager& manager, const SessionSelector& selector,
    std::filesystem::path preview_workspace) {
  const auto reference = parent_reference(selector);
  // The error is empty because there is no parent to complain about. init_preview_conversation
  // tests for a reference first, so it never puts this empty text in a note.
  if (!reference) co_return std::unexpected(std::string());
  // Normalizing a path may touch the disk, so it runs as blocking work instead of holding up the
  // coroutine's executor.
  auto normalizing = rt::spawn_blocking(
      [dir = std::move(preview_workspace)] { return workspace::manager::normalize_cwd(dir); });
  const std::filesystem::path preview_dir = co_await std::move(normalizing);

  if (const auto* by_thread = std::get_if<ThreadParent>(&*reference)) {
    // Every check reads the logs only; the runtime starts after they all passed.
    const WorkspaceThreadId id(by_thread->thread_id);
    // The result has two layers: an error means the lookup failed, an empty value that no such
    // thread exists. The workspace lookup below is read the same way.
    auto loaded = co_await manager.load_thread(id);
    if (!loaded) co_return std::unexpected(loaded.error().chained());
    if (!*loaded) co_return std::unexpected("thread " + id.as_str() + " not found");
    const auto& thread = **loaded;
    auto workspace = co_await manager.find_workspace(thread.workspace_id);
    if (!workspace) co_return std::unexpected(workspace.error().chained());
    if (!*workspace)
      co_return std::unexpected("workspace " + thread.workspace_id.as_str() + " not found");
    if (!same_dir((*workspace)->cwd, preview_dir))
      co_return std::unexpected(workspace_mismatch((*workspace)->cwd, preview_dir));
    // A caller that names a known agent must be that thread's agent; an unknown name says
    // nothing about the caller and is ignored, as every field beside the thread id is.
    if (selector.agent_kind) {
      auto agent = resources::canonical_agent_id(*selector.agent_kind);
      if (agent && *agent != thread.host_binding.agent_id)
        co_return std::unexpected("parent task " + id.as_str() + " does not belong to agent '" +
                                  *selector.agent_kind + "'");
    }
    // The runtime is started for its effect and to learn of a failure; the handle is not used
    // further, since callers need only the id.
    auto starting = manager.runtime_for_thread(id);
    auto runtime = co_await std::move(starting);
    if (!runtime) co_return std::unexpected(runtime.error().chained());
    co_return id;
  }

  const auto& by_session = std::get<SessionParent>(*reference);
  // Unlike in the thread branch, an unknown agent is an error here, because the session cannot be
  // opened without the canonical id.
  auto agent = resources::canonical_agent_id(by_session.agent);
  if (!agent)
    co_return std::unexpected("invalid Preview parent agent '" + by_session.agent +
                              "': " + agent.error());
  // The session is bound in the preview's own workspace, so the thread found or made works there.
  auto opening =
      manager.open_external_web_session(*agent, by_session.session_id, preview_dir, std::nullopt);
  auto runtime = co_await std::move(opening);
  if (!runtime) co_return std::unexpected(runtime.error().chained());
  const auto status = (*runtime)->status();
  // This check follows the opening because the directory the session really works in is read from
  // the runtime's status.
  if (!same_dir(status.cwd, preview_dir))
    co_return std::unexpected(workspace_mismatch(status.cwd, preview_dir));
  co_return status.thread_id;
}

asio::awaitable<ConversationNotes> init_preview_conversation(
    const Json& arguments, const std::optional<Json>& meta, std::filesystem::path workspace_dir,
    std::string slug, const web_server::WebServerState& state) {
  ConversationNotes notes;
  if (!state.channels || !state.channels->workspaces) {
    notes.conversation = "Preview conversation is temporarily unavailable: no workspace manager";
    co_return notes;
  }
  WorkspaceManager& manager = *state.channels->workspaces;
  const SessionSelector selector = session_selector(arguments, meta);
  std::optional<WorkspaceThreadId> parent;
  // A call that names no agent skips this block, so a plain standalone preview produces neither a
  // warning nor a note.
  if (parent_reference(selector)) {
    auto resolving = resolve_preview_parent_task(manager, selector, std::move(workspace_dir));
    auto resolved = co_await std::move(resolving);
    if (resolved) {
      parent = std::move(*resolved);
    } else {
      log::write(log::Level::Warn, kTarget, "Preview parent task link was skipped",
                 {{"error", resolved.error()}});
      notes.parent_link =
          "Parent task link was skipped; Preview continues standalone: " + resolved.error();
    }
  }
  // The slug is passed without a move because the failure log below still needs it.
  auto opening = manager.open_preview(slug, std::move(parent));
  auto opened = co_await std::move(opening);
  if (!opened) {
    const std::string error = opened.error().chained();
    log::write(log::Level::Warn, kTarget, "Preview conversation initialization failed",
               {{"preview_slug", slug}, {"error", error}});
    notes.conversation = "Preview conversation is temporarily unavailable: " + error;
  }
  co_return notes;
}

}  // namespace qb::server::mcp::preview_conversation
