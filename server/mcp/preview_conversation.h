#pragma once

// The conversation of a newly registered preview: the parent task of the calling agent (its
// workspace thread, named by thread id or by agent kind and own session id) is resolved and
// checked before anything is started or written, then the preview's conversation thread is
// opened. Neither step fails the preview: each failure becomes a note for the agent.

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>

#include "core/json/json.h"
#include "core/workspace/ids.h"
#include "core/workspace/manager/manager.h"
#include "server/web_server/state.h"

namespace qb::server::mcp::preview_conversation {

using json::Json;

// The calling agent as the tool call names it: trimmed, non-blank texts only.
struct SessionSelector {
  std::optional<std::string> thread_id;
  std::optional<std::string> agent_kind;  // "agent_kind", else "agent_type"
  std::optional<std::string> session_id;
  std::optional<std::string> codex_thread_id;  // from the request's _meta
  bool operator==(const SessionSelector&) const = default;
};

SessionSelector session_selector(const Json& arguments, const std::optional<Json>& meta);

struct ThreadParent {
  std::string thread_id;
  bool operator==(const ThreadParent&) const = default;
};
struct SessionParent {
  std::string agent;  // as sent, or "codex"
  std::string session_id;
  bool operator==(const SessionParent&) const = default;
};
using ParentReference = std::variant<ThreadParent, SessionParent>;

// A thread id wins; otherwise the agent (agent_kind, or "codex" when only a Codex thread id is
// known) with its session (for Codex its thread id first). None: a standalone preview.
std::optional<ParentReference> parent_reference(const SessionSelector& selector);

// The parent thread of the reference, checked to work in `preview_workspace` and, when the
// selector names a known agent, to be that agent's thread; the parent's runtime is started only
// once every check passed. Errors: "thread <id> not found", "invalid Preview parent agent
// '<agent>': <cause>", "parent task <id> does not belong to agent '<agent>'", "parent task
// workspace <dir> does not match Preview workspace <dir>" and the manager's own.
boost::asio::awaitable<std::expected<workspace::WorkspaceThreadId, std::string>>
resolve_preview_parent_task(workspace::manager::WorkspaceManager& manager,
                            const SessionSelector& selector,
                            std::filesystem::path preview_workspace);

// The parent-link note and the conversation note; each absent when its step succeeded.
struct ConversationNotes {
  std::optional<std::string> parent_link;
  std::optional<std::string> conversation;
};

boost::asio::awaitable<ConversationNotes> init_preview_conversation(
    const Json& arguments, const std::optional<Json>& meta, std::filesystem::path workspace_dir,
    std::string slug, const web_server::WebServerState& state);

}  // namespace qb::server::mcp::preview_conversation
