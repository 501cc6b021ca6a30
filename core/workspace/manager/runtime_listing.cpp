// Listing the thread runtimes that are doing something.

#include "core/workspace/manager/runtime_listing.h"

#include <algorithm>
#include <unordered_map>

#include "core/log/log.h"
#include "core/workspace/manager/manager.h"

namespace qb::workspace::manager {

using threads::attachment::RouteAttachment;
using threads::attachment::RouteKey;
using threads::attachment::RouteVisibility;

namespace {

// Only the channel kind and the chat id enter the text. Routes that differ in another field alone
// compare equal in the sort, and the stable sort leaves them in input order.
std::string display_text(const RouteKey& route) {
  return route.channel_kind + ":" + route.chat_id;
}

}  // namespace

std::vector<RouteKey> visible_route_keys(const std::vector<RouteAttachment>& attachments) {
  std::vector<RouteKey> keys;
  for (const auto& a : attachments)
    if (a.visibility != RouteVisibility::Hidden) keys.push_back(a.route);
  return keys;
}

std::vector<RouteAttachment> sort_route_keys(std::vector<RouteAttachment> attachments) {
  std::stable_sort(attachments.begin(), attachments.end(),
                   [](const RouteAttachment& a, const RouteAttachment& b) {
                     return display_text(a.route) < display_text(b.route);
                   });
  return attachments;
}

// Joins three sources read one after another: the thread projection, the attachment snapshot and
// the runtime registry. The first one that fails ends the call with its error text. They are not
// one common snapshot, so a thread id can turn up in one and be absent from another; the loop
// copes with both a missing thread and missing attachments.
boost::asio::awaitable<std::expected<std::vector<ThreadRuntimeView>, std::string>>
WorkspaceManager::thread_runtime_views() const {
  auto projection = co_await load_thread_projection();
  if (!projection) co_return std::unexpected(projection.error().chained());
  auto snapshot = co_await attachment_store_.snapshot();
  if (!snapshot) co_return std::unexpected(snapshot.error().chained());

  // The snapshot is keyed by route, so it is regrouped by thread to need one lookup per runtime.
  // Hidden attachments stay in, because one of them may become the primary route.
  std::unordered_map<WorkspaceThreadId, std::vector<RouteAttachment>> by_thread;
  for (auto& [route, attachment] : *snapshot) by_thread[attachment.thread_id].push_back(attachment);

  auto registered = co_await runtime_registry_.list();
  if (!registered) co_return std::unexpected(std::move(registered.error()));

  std::vector<ThreadRuntimeView> views;
  for (const auto& [thread_id, runtime] : *registered) {
    const threads::ThreadRecord* thread = threads::find_thread(*projection, thread_id);
    // A registered runtime outlives the closing of its thread, so a closed thread is left out here
    // even while its host is live.
    if (!thread || thread->status == threads::ThreadStatus::Closed) continue;
    // Taken once, so that the filter below and the view report the same status.
    auto status = runtime->status();
    // A recorded error alone keeps a runtime in the list, with no host and no prompt running.
    if (!status.live_host && !status.busy && !status.last_error) continue;
    auto found = by_thread.find(thread_id);
    // Sorted before hidden routes are dropped, since the fallback needs them in order too: hidden
    // "web:z" and "qq:y" give no routes and the primary route "qq:y".
    auto sorted =
        sort_route_keys(found == by_thread.end() ? std::vector<RouteAttachment>{} : found->second);
    ThreadRuntimeView view;
    view.routes = visible_route_keys(sorted);
    if (!view.routes.empty()) {
      view.primary_route = view.routes.front();
    } else if (!sorted.empty()) {
      view.primary_route = sorted.front().route;
    }
    view.status = std::move(status);
    view.created_at = thread->created_at;
    view.updated_at = thread->updated_at;
    view.first_user_prompt = thread->first_user_prompt;
    views.push_back(std::move(view));
  }
  // The registry lists in no particular order, so this sort gives the newest-first order. The
  // times are compared as text, and threads with equal times stay in registry order.
  std::stable_sort(views.begin(), views.end(),
                   [](const ThreadRuntimeView& a, const ThreadRuntimeView& b) {
                     return a.updated_at > b.updated_at;
                   });
  co_return views;
}

// Turns a failure into a warning and an empty list, so a caller cannot tell it from nothing
// running. Code that has to know the difference calls thread_runtime_views.
boost::asio::awaitable<std::vector<ThreadRuntimeView>> WorkspaceManager::list_thread_runtimes()
    const {
  auto views = co_await thread_runtime_views();
  if (views) co_return std::move(*views);
  log::write(log::Level::Warn, "common::workspace::manager",
             "failed to list workspace thread runtimes", {{"error", views.error()}});
  co_return std::vector<ThreadRuntimeView>{};
}

}  // namespace qb::workspace::manager
