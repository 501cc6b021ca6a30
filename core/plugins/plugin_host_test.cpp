/*
 * Exercises the host's tables and the posts of its handle without running a host task. Tests post
 * through a real handle into a real queue, and the fixture applies the queued commands to a plain
 * state object only when a test asks, so the queue, the tables and the reference counts can be
 * checked between steps. Posts wait in the queue until they are served, and a check on the tables
 * made too early sees the old state. Ownership is followed through shared pointer counts, and the
 * end of a permission wait through the requester's receiver.
 */
#include "core/plugins/plugin_host.h"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

namespace qb::plugins {
namespace {

// Strings stand for the records, which is enough to instantiate the templates. The routing and
// barrier functions must exist even though no test posts such commands, because std::visit in the
// state's `apply` compiles the handler of every alternative.
struct TestChannel {
  using BridgeItem = std::string;
  struct WebSocketRuntime {
    std::string kind;
  };
  using PermissionAnswer = std::string;
  // Routing and barriers are the channel layer's; these tables never see either.
  using Output = std::string;
  template <class State>
  static void route_output(State&, Output) {}
  static BridgeItem barrier_item(rt::OneshotSender<HostReply>) { return "barrier"; }
  static void fail_barrier(BridgeItem, std::string) {}
};

using Host = BasicPluginHost<TestChannel>;
using Runtime = SharedAcpRuntime<TestChannel>;
using State = PluginHostState<TestChannel>;
using Registration = PluginRuntimeRegistration<TestChannel>;
using Commands = PluginHostCommand<TestChannel>;

// The position of command `T` in the command variant.
template <class T, std::size_t I = 0>
constexpr std::size_t variant_index() {
  // Walks the variant from index 0 until the types match: UnregisterRuntime is found at 1 and
  // WithdrawChannel at 6. A type that is not an alternative runs past the last index and fails to
  // compile.
  if constexpr (std::is_same_v<std::variant_alternative_t<I, Commands::Any>, T>) {
    return I;
  } else {
    return variant_index<T, I + 1>();
  }
}

// A host whose commands the test applies itself, so the tables can be looked at in between.
class PluginHostTables : public ::testing::Test {
 protected:
  // Applies every command queued so far, in order.
  void serve() {
    while (auto command = commands_.try_recv()) state_.apply(std::move(*command));
  }

  // The host task has ended: its queue refuses every later post.
  void end_host() {
    // Commands posted before the end are applied first, so closing affects later posts alone.
    serve();
    commands_.close();
  }

  // The receiving end dies on return, so these runtimes serve for identity and reference counts; a
  // test that sends output takes its runtime from `register_acp_generation`, which hands the
  // receiver over. Static, so that lambdas without a capture can call it.
  static Runtime runtime(std::string key) {
    auto [output, bridge] = rt::unbounded_channel<std::string>();
    return std::make_shared<AcpPluginRuntime<TestChannel>>(std::move(key), std::move(output));
  }

  // A pending request shown on `keys`; the receiver is the requester's wait.
  rt::OneshotReceiver<std::string> pending(std::string id, std::set<std::string> keys) {
    auto [reply, wait] = rt::oneshot<std::string>();
    host_.post(Commands::RegisterPermission{std::move(id), std::move(keys), std::move(reply)});
    // A structured binding is not moved implicitly on return, so the move is spelled out.
    return std::move(wait);
  }

  // The runtime filed under `key`, when it is of the stdio kind.
  Runtime filed(std::string_view key) const {
    // Null stands both for a missing key and for a websocket runtime. The result is a new
    // reference, which counts in `use_count` for as long as the caller keeps it.
    const auto it = state_.runtimes.find(key);
    if (it == state_.runtimes.end()) return nullptr;
    const auto* acp = std::get_if<Runtime>(&it->second);
    return acp != nullptr ? *acp : nullptr;
  }

  // Each filed runtime by its address, so the copy holds no reference.
  std::map<std::string, const void*> table() const {
    std::map<std::string, const void*> out;
    for (const auto& [key, filed] : state_.runtimes)
      out[key] = std::visit([](const auto& r) -> const void* { return r.get(); }, filed);
    return out;
  }

  std::map<std::string, std::set<std::string>> pending_keys() const {
    std::map<std::string, std::set<std::string>> out;
    for (const auto& [id, request] : state_.pending_permissions) out[id] = request.keys;
    return out;
  }

  // The two references below bind to the halves of this pair, so it has to be declared before
  // them.
  std::pair<Host, rt::Receiver<Host::Command>> channel_ = Host::channel();
  Host& host_ = channel_.first;
  rt::Receiver<Host::Command>& commands_ = channel_.second;
  State state_;
};

TEST_F(PluginHostTables, ASecondRegistrationUnderAKeyReplacesTheFirst) {
  auto first = runtime("wecom");
  auto second = runtime("wecom");
  // Watches the first runtime without owning it; a shared copy kept here would stop it from ever
  // expiring.
  std::weak_ptr<AcpPluginRuntime<TestChannel>> first_seen = first;
  host_.register_acp_runtime("wecom", std::move(first));
  host_.register_acp_runtime("wecom", second);
  serve();
  EXPECT_EQ(filed("wecom"), second);
  EXPECT_EQ(state_.runtimes.size(), 1u);
  EXPECT_TRUE(first_seen.expired());  // the host's reference was the last one
}

// Each case files something, posts the unregistration of `mine` and compares the table before and
// after. Removal needs the same key, the stdio kind and the same shared object; one mismatch
// leaves the table as it was.
TEST_F(PluginHostTables, UnregisteringRemovesOnlyTheVeryRuntimeFiledUnderItsKey) {
  struct Case {
    const char* name;
    // What is filed under "qq" before the unregistration of `mine`.
    std::function<void(Host&, const Runtime& mine)> file;
    std::string key;  // the key the unregistration names
    bool removed;
  };
  const Case cases[] = {
      {"the same runtime", [](Host& h, const Runtime& mine) { h.register_acp_runtime("qq", mine); },
       "qq", true},
      {"a newer generation with equal contents",
       [](Host& h, const Runtime&) { h.register_acp_runtime("qq", runtime("qq")); }, "qq", false},
      {"a websocket runtime",
       [](Host& h, const Runtime&) {
         h.post(Commands::RegisterRuntime{
             "qq", PluginRuntime<TestChannel>(std::make_shared<TestChannel::WebSocketRuntime>(
                       TestChannel::WebSocketRuntime{"web"}))});
       },
       "qq", false},
      {"the runtime, but under another key",
       [](Host& h, const Runtime& mine) { h.register_acp_runtime("qq", mine); }, "wecom", false},
      {"nothing", [](Host&, const Runtime&) {}, "qq", false},
  };
  for (const auto& c : cases) {
    // Cases that refuse the removal leave their entry behind, so each case starts from empty
    // tables.
    state_ = State{};
    auto mine = runtime("qq");
    c.file(host_, mine);
    serve();
    const auto before = table();
    host_.unregister_acp_runtime(c.key, mine);
    serve();
    if (c.removed) {
      EXPECT_TRUE(state_.runtimes.empty()) << c.name;
      // Filing added one reference and the unregister command another. The erased entry and the
      // destroyed command give both back, which leaves `mine`.
      EXPECT_EQ(mine.use_count(), 1) << c.name;  // the host let go of its reference
    } else {
      EXPECT_EQ(table(), before) << c.name;
    }
  }
}

// A restarted plugin can have two registrations alive under one key. The late release of the older
// one must fail the identity check on the runtime, while its withdrawal goes by key alone and
// still reaches the pending requests.
TEST_F(PluginHostTables, AnOlderGenerationsLateReleaseLeavesTheNewerRuntimeFiled) {
  auto older = host_.register_acp_generation("wecom");
  Registration older_registration("wecom", host_, older.runtime);
  auto newer = host_.register_acp_generation("wecom");
  Registration newer_registration("wecom", host_, newer.runtime);
  auto only_wecom = pending("p1", {"wecom"});
  auto shared = pending("p2", {"wecom", "qq"});
  auto elsewhere = pending("p3", {"qq"});
  serve();

  // Withdrawing "wecom" empties the keys of p1, which is discarded, and cuts p2 from {"qq",
  // "wecom"} to {"qq"}; p3 never held the key.
  older_registration.release();
  serve();
  EXPECT_EQ(filed("wecom"), newer.runtime);
  EXPECT_EQ(pending_keys(),
            (std::map<std::string, std::set<std::string>>{{"p2", {"qq"}}, {"p3", {"qq"}}}));
  EXPECT_EQ(only_wecom.try_recv().error(), rt::TryError::Closed);  // discarded, no answer
  EXPECT_EQ(shared.try_recv().error(), rt::TryError::Empty);       // still waiting
  EXPECT_EQ(elsewhere.try_recv().error(), rt::TryError::Empty);

  newer_registration.release();
  serve();
  EXPECT_TRUE(state_.runtimes.empty());
  // The table dropped the older runtime when the newer one replaced it, and the registration
  // dropped its own reference on release, so only the generation's is left.
  EXPECT_EQ(older.runtime.use_count(), 1);
  EXPECT_EQ(newer.runtime.use_count(), 1);
}

TEST_F(PluginHostTables, AGenerationIsFiledBeforeItsQueueCarriesAnything) {
  auto generation = host_.register_acp_generation("wecom");
  // The registration is already queued when the call returns, so a command posted afterwards is
  // applied after it.
  ASSERT_EQ(commands_.len(), 1u);
  serve();
  ASSERT_EQ(filed("wecom"), generation.runtime);
  EXPECT_EQ(generation.runtime->key(), "wecom");
  // Sending through the filed runtime and receiving from the generation shows that both ends
  // belong to one queue.
  ASSERT_TRUE(filed("wecom")->output().send("hello"));
  EXPECT_EQ(generation.output.try_recv(), "hello");
}

// The release posts exactly two commands, unregistration first, and only once however it comes.
TEST_F(PluginHostTables, ARegistrationIsReleasedExactlyOnce) {
  // Runs one way of ending a registration and returns the kinds of the commands it posted.
  // Constructing a registration posts nothing, and the runtime is not filed here, so whatever is
  // in the queue comes from a release. The inner block destroys the registration before the queue
  // is read, and reading empties it for the next call.
  const auto released = [&](const std::function<void(Registration&)>& end) {
    auto runtime_of_generation = runtime("qq");
    {
      Registration registration("qq", host_, runtime_of_generation);
      end(registration);
    }
    std::vector<std::size_t> kinds;
    while (auto command = commands_.try_recv()) kinds.push_back(command->index());
    return kinds;
  };
  constexpr std::size_t kUnregister = variant_index<Commands::UnregisterRuntime>();
  constexpr std::size_t kWithdraw = variant_index<Commands::WithdrawChannel>();
  const std::vector<std::size_t> unregister_then_forget = {kUnregister, kWithdraw};
  EXPECT_EQ(released([](Registration&) {}), unregister_then_forget);
  EXPECT_EQ(released([](Registration& r) { r.release(); }), unregister_then_forget);
  EXPECT_EQ(released([](Registration& r) {
              r.release();
              r.release();
            }),
            unregister_then_forget);
  // `taken` posts the pair when the lambda returns; the moved-from registration then holds nothing
  // and adds no command at its own destruction.
  EXPECT_EQ(released([](Registration& r) { Registration taken(std::move(r)); }),
            unregister_then_forget);
  // Four commands in all: the assignment releases what the target held, and the target's
  // destruction then releases what it took over.
  EXPECT_EQ(released([&](Registration& r) {
              Registration other("other", host_, runtime("other"));
              other = std::move(r);  // releases "other" first
            }),
            (std::vector<std::size_t>{kUnregister, kWithdraw, kUnregister, kWithdraw}));
}

// Each post builds a command that may hold a reference to the runtime. The closed queue refuses it
// and the command is destroyed during the call, so the count is back to 1 as soon as the post
// returns.
TEST_F(PluginHostTables, PostsAfterTheHostEndedReturnAndReleaseWhatTheyHeld) {
  end_host();
  const std::function<void(const Runtime&)> posts[] = {
      [&](const Runtime& r) { host_.register_acp_runtime("qq", r); },
      [&](const Runtime& r) { host_.unregister_acp_runtime("qq", r); },
      [&](const Runtime&) { host_.withdraw_channel("qq"); },
      [&](const Runtime& r) { Registration("qq", host_, r).release(); },
  };
  for (const auto& post : posts) {
    auto mine = runtime("qq");
    post(mine);
    EXPECT_EQ(mine.use_count(), 1);  // only the caller's own reference is left
  }
  // A generation can still be created after the end; the reference meant for the table is gone and
  // the caller's remains.
  auto generation = host_.register_acp_generation("qq");
  EXPECT_EQ(generation.runtime.use_count(), 1);
  EXPECT_TRUE(host_.is_closed());
}

// Keys are compared as plain strings with no special case, so filing, unregistering and
// withdrawing take the same steps as for a named key.
TEST_F(PluginHostTables, AnEmptyKeyIsPostedLikeAnyOther) {
  auto generation = host_.register_acp_generation("");
  auto waiting = pending("p", {""});
  serve();
  EXPECT_EQ(filed(""), generation.runtime);
  Registration("", host_, generation.runtime).release();
  serve();
  EXPECT_TRUE(state_.runtimes.empty());
  EXPECT_TRUE(state_.pending_permissions.empty());
  EXPECT_EQ(waiting.try_recv().error(), rt::TryError::Closed);
}

}  // namespace
}  // namespace qb::plugins
