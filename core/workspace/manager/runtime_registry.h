#pragma once
// The runtime registry: which thread runtimes are running, by thread id. One owner task alone
// holds the map; handles post requests on an unbounded queue and wait for a one-shot reply. The
// first runtime inserted for a thread id stays registered, so concurrent starts of one thread all
// end up with the same runtime. Nothing is written to disk.
//
// The registry is written over any runtime type; `RuntimeRegistryHandle` is the registry of thread
// runtimes, each held as a shared ThreadRuntimeHandle. A handle whose owner is gone answers with
// the owner's fixed texts ("runtime registry owner must outlive its handle", "runtime registry
// owner must reply") as errors.

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/rt/oneshot.h"
#include "core/rt/owner.h"
#include "core/workspace/ids.h"
#include "core/workspace/threads/runtime/runtime.h"

namespace qb::workspace::manager {

// The owner whose fixed texts a handle answers with once the owner is gone.
inline constexpr std::string_view kRegistryOwner = "runtime registry owner";

template <class Runtime>
struct RuntimeRegistryRequest {
  using Shared = std::shared_ptr<Runtime>;
  struct Get {
    WorkspaceThreadId thread_id;
    rt::OneshotSender<std::optional<Shared>> reply;
  };
  struct Insert {
    WorkspaceThreadId thread_id;
    Shared runtime;
    rt::OneshotSender<Shared> reply;
  };
  struct Remove {
    WorkspaceThreadId thread_id;
  };
  struct List {
    rt::OneshotSender<std::vector<std::pair<WorkspaceThreadId, Shared>>> reply;
  };
  struct Runtimes {
    rt::OneshotSender<std::vector<Shared>> reply;
  };
  using Any = std::variant<Get, Insert, Remove, List, Runtimes>;
};

namespace runtime_registry {

// The owner's state and how it serves each request. A reply nobody waits for any more is dropped.
template <class Runtime>
struct Owner {
  using Request = RuntimeRegistryRequest<Runtime>;
  std::unordered_map<WorkspaceThreadId, std::shared_ptr<Runtime>> map;

  void operator()(typename Request::Any request) { std::visit(*this, request); }

  void operator()(typename Request::Get& get) {
    auto it = map.find(get.thread_id);
    std::optional<std::shared_ptr<Runtime>> found;
    if (it != map.end()) found = it->second;
    (void)std::move(get.reply).send(std::move(found));
  }
  void operator()(typename Request::Insert& insert) {
    auto [it, inserted] = map.try_emplace(std::move(insert.thread_id), insert.runtime);
    (void)inserted;
    insert.runtime.reset();
    (void)std::move(insert.reply).send(it->second);
  }
  void operator()(typename Request::Remove& remove) { map.erase(remove.thread_id); }
  void operator()(typename Request::List& list) {
    std::vector<std::pair<WorkspaceThreadId, std::shared_ptr<Runtime>>> entries(map.begin(),
                                                                                map.end());
    (void)std::move(list.reply).send(std::move(entries));
  }
  void operator()(typename Request::Runtimes& runtimes) {
    std::vector<std::shared_ptr<Runtime>> all;
    all.reserve(map.size());
    for (const auto& [id, runtime] : map) all.push_back(runtime);
    (void)std::move(runtimes.reply).send(std::move(all));
  }
};

}  // namespace runtime_registry

template <class Runtime>
class BasicRuntimeRegistryHandle {
 public:
  using Shared = std::shared_ptr<Runtime>;
  using Request = RuntimeRegistryRequest<Runtime>;
  template <class T>
  using Result = std::expected<T, std::string>;

  // Starts the owner task on `ex`, detached; it ends when the last handle is gone.
  static BasicRuntimeRegistryHandle spawn(const boost::asio::any_io_executor& ex) {
    auto owner = rt::spawn_owner<typename Request::Any>(ex, rt::OwnerTexts::named(kRegistryOwner),
                                                        runtime_registry::Owner<Runtime>{});
    return BasicRuntimeRegistryHandle(std::move(owner.handle));
  }

  // The runtime registered for the thread, or none.
  boost::asio::awaitable<Result<std::optional<Shared>>> get(const WorkspaceThreadId& id) const {
    return owner_.template call<typename Request::Get>(id);
  }

  // Registers `runtime` unless the thread has one already; answers the runtime now registered.
  boost::asio::awaitable<Result<Shared>> insert(WorkspaceThreadId id, Shared runtime) const {
    return owner_.template call<typename Request::Insert>(std::move(id), std::move(runtime));
  }

  // Queues the removal of the thread's entry and returns at once; never fails.
  void remove(WorkspaceThreadId id) const {
    (void)owner_.post(typename Request::Remove{std::move(id)});
  }

  // Every entry, in no particular order.
  boost::asio::awaitable<Result<std::vector<std::pair<WorkspaceThreadId, Shared>>>> list() const {
    return owner_.template call<typename Request::List>();
  }

  // Every registered runtime, in no particular order.
  boost::asio::awaitable<Result<std::vector<Shared>>> runtimes() const {
    return owner_.template call<typename Request::Runtimes>();
  }

 private:
  explicit BasicRuntimeRegistryHandle(rt::OwnerHandle<typename Request::Any> owner)
      : owner_(std::move(owner)) {}

  rt::OwnerHandle<typename Request::Any> owner_;
};

// Entries are thread runtime handles (shared references to a thread's runtime).
using RuntimeRegistryHandle = BasicRuntimeRegistryHandle<threads::runtime::ThreadRuntime>;

}  // namespace qb::workspace::manager
