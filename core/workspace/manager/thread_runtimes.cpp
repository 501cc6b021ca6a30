// Starting a thread's runtime, and finding it by thread id.

#include <string>
#include <utility>

#include <boost/asio/this_coro.hpp>

#include "core/log/log.h"
#include "core/workspace/manager/manager.h"
#include "core/workspace/threads/runtime/subagents.h"

namespace qb::workspace::manager {
namespace {

constexpr std::string_view kLogTarget = "common::workspace::manager";

}  // namespace

// Concurrent callers may each build a runtime, but only the one whose runtime the registry keeps
// goes on to recover subagents and publish the event. The others return the kept handle.
boost::asio::awaitable<std::expected<ThreadRuntimeHandle, ManagerError>>
WorkspaceManager::start_thread_runtime(WorkspaceThread thread) {
  // A registered runtime costs one registry request and no file access.
  auto registered = co_await runtime_registry_.get(thread.thread_id);
  if (!registered)
    co_return std::unexpected(ManagerError{std::move(registered.error()), std::nullopt});
  if (*registered) co_return std::move(**registered);

  // The outer result is a failed lookup and is passed on unchanged; an empty inner value means the
  // workspace does not exist and gets its own error.
  auto workspace = co_await find_workspace(thread.workspace_id);
  if (!workspace) co_return std::unexpected(std::move(workspace.error()));
  if (!*workspace) {
    co_return std::unexpected(
        ManagerError{"workspace " + thread.workspace_id.as_str() + " not found", std::nullopt});
  }

  // Copied because the thread record is moved into the new runtime below, while the id is still
  // needed for the insert and the log line.
  const WorkspaceThreadId thread_id = thread.thread_id;
  auto ex = co_await boost::asio::this_coro::executor;
  ThreadRuntimeHandle created = threads::runtime::ThreadRuntime::create(
      ex, std::move(thread), std::move((*workspace)->cwd), thread_store_, changes_, options_.hosts);
  // The folder was moved out above, so the rest of the workspace record is dropped before the
  // awaits that follow.
  workspace->reset();

  // Concurrent starts of one thread may all get here; the registry keeps the first.
  auto inserting = runtime_registry_.insert(thread_id, created);
  auto kept = co_await std::move(inserting);
  if (!kept) co_return std::unexpected(ManagerError{std::move(kept.error()), std::nullopt});
  // A different handle means another start won. The runtime made here is discarded before it
  // touches any subagent.
  if (*kept != created) co_return std::move(*kept);

  auto recovered = co_await threads::runtime::subagents::recover_interrupted_subagents(created);
  if (!recovered) co_return std::unexpected(ManagerError{std::move(recovered.error()), {}});
  if (!recovered->empty() && log::enabled(log::Level::Info, kLogTarget)) {
    log::write(log::Level::Info, kLogTarget, "recovered interrupted subagents",
               {{"thread_id", thread_id.as_str()}, {"agents", std::to_string(recovered->size())}});
  }
  publish_event();
  co_return created;
}

boost::asio::awaitable<std::expected<ThreadRuntimeHandle, ManagerError>>
WorkspaceManager::thread_runtime(const WorkspaceThreadId& thread_id) {
  auto registered = co_await runtime_registry_.get(thread_id);
  if (!registered)
    co_return std::unexpected(ManagerError{std::move(registered.error()), std::nullopt});
  if (*registered) co_return std::move(**registered);

  // Loading suspends, so another start may register the thread meanwhile. start_thread_runtime
  // asks the registry again and then returns that runtime.
  auto loaded = co_await load_thread(thread_id);
  if (!loaded) co_return std::unexpected(std::move(loaded.error()));
  if (!*loaded) {
    co_return std::unexpected(
        ManagerError{"thread " + thread_id.as_str() + " not found", std::nullopt});
  }
  co_return co_await start_thread_runtime(std::move(**loaded));
}

// Nothing is returned to the caller, so a failed registry request is only logged. The runtime is
// stopped but not taken out of the registry, and an unregistered thread is not loaded just to be
// stopped.
boost::asio::awaitable<void> WorkspaceManager::stop_thread_runtime(
    const WorkspaceThreadId& thread_id) {
  auto registered = co_await runtime_registry_.get(thread_id);
  if (!registered) {
    log::write(log::Level::Warn, kLogTarget, "thread runtime stop skipped",
               {{"thread_id", thread_id.as_str()}, {"error", registered.error()}});
    co_return;
  }
  if (!*registered) co_return;
  ThreadRuntimeHandle runtime = std::move(**registered);
  co_await runtime->stop();
}

}  // namespace qb::workspace::manager
