/*
 * Runs the inputs of one conversation route in sequence while other routes proceed side by side.
 * Callers post commands into one queue; a single owner task reads it and opens, feeds, cancels and
 * retires a lane task per route, so the lane table needs no lock. A lane takes an input through
 * command parsing or thread opening, host start and prompt, then reports back through the same
 * queue. The owner holds the shared handle weakly and lanes hold it strongly, so the queue closes,
 * and the owner ends, once senders and lanes have let go.
 */
#include "core/channels/prompt/ingress.h"

#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "core/channels/bridge_handler.h"
#include "core/channels/key_pair.h"
#include "core/channels/prompt/handler_commands.h"
#include "core/channels/prompt/handler_host.h"
#include "core/log/log.h"
#include "core/rt/blocking.h"
#include "core/rt/task.h"

namespace qb::channels::prompt {

namespace {

std::string lower_ascii(std::string_view text) {
  std::string out(text);
  // The parameter is unsigned char because std::tolower is undefined for negative values, which
  // plain char can give for UTF-8 bytes.
  std::ranges::transform(out, out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

}  // namespace

std::optional<std::string> classify_thread_error(const acp::AcpError& error) {
  // Must come before the code test: a refusal carries kRefusedCode too and would otherwise be
  // taken for an authentication error, closing a healthy thread.
  if (error.text == ingress::kBusyText || error.text == ingress::kStoppedText) return std::nullopt;
  const std::string lowered = lower_ascii(error.text);
  if (error.code == ingress::kRefusedCode ||
      lowered.find("authentication required") != std::string::npos)
    return "agent authentication required";
  // Compares the whole text, unlike the substring search above, so "workspace thread is closed."
  // with a final period gives no reason.
  if (lowered == "workspace thread is closed") return "workspace thread already closed";
  return std::nullopt;
}

json::Json build_prompt_content(const std::string& text,
                                const std::vector<ChannelAttachment>& attachments,
                                std::optional<std::filesystem::path> workspace) {
  // Starts as an array, not null, so a message without text and attachments yields [], which
  // process_input treats as an empty turn.
  json::Json content = json::Json::array();
  if (!text.empty()) content.push_back(json::Json{{"type", "text"}, {"text", text}});
  if (!attachments.empty()) {
    for (auto& block :
         prepare_attachments(attachments, AttachmentRoots::of_data_dir(std::move(workspace))))
      content.push_back(std::move(block));
  }
  return content;
}

}  // namespace qb::channels::prompt

namespace qb::channels::prompt::ingress {

namespace {

namespace asio = boost::asio;
using acp::AcpError;
using workspace::threads::attachment::RouteKeyHash;

constexpr std::string_view kTarget = "common::channels::prompt::ingress";

Json stop_reason(std::string_view reason) {
  return Json{{"stopReason", reason}};
}

// Both refusals share one code and differ in text alone; classify_thread_error recognises them by
// exactly these texts.
AcpError refusal(bool stopped) {
  return AcpError{kRefusedCode, std::string(stopped ? kStoppedText : kBusyText), std::nullopt};
}

// The pointer refers into `content` and is valid while that value is neither changed nor moved.
// Malformed blocks are skipped rather than reported.
const std::string* first_text_block(const Json& content) {
  if (!content.is_array()) return nullptr;
  for (const auto& block : content) {
    if (!block.is_object()) continue;
    auto type = block.find("type");
    auto text = block.find("text");
    if (type != block.end() && *type == "text" && text != block.end() && text->is_string())
      return text->get_ptr<const std::string*>();
  }
  return nullptr;
}

bool content_empty(const Json& content) {
  return content.is_null() || (content.is_array() && content.empty());
}

// An empty target becomes nullopt, so a system text is sent without a reply target instead of with
// an empty one.
std::optional<std::string> reply_target_of(const ChannelInput& input) {
  if (input.target.empty()) return std::nullopt;
  return input.target;
}

// Refuses an input that cannot be queued: busy, or stopped.
void reject_input(const PluginHost& channels, const RouteKey& route, LaneInput input,
                  bool stopped) {
  // A prompt job has a caller waiting on `reply`, so it is answered in both cases; a chat message
  // is told about busy and dropped silently when stopped.
  if (auto* job = std::get_if<PromptJob>(&input.kind)) {
    (void)std::move(job->reply).send(std::unexpected(refusal(stopped)));
    return;
  }
  if (stopped) return;
  const auto& message = std::get<std::unique_ptr<ChannelInput>>(input.kind);
  send_system_text(channels, RouteTarget{route, message ? reply_target_of(*message) : std::nullopt},
                   std::string(kBusyText));
}

// Takes its arguments by value because it may be spawned and outlive the caller's frame.
asio::awaitable<void> cancel_route_detached(
    std::shared_ptr<workspace::manager::WorkspaceManager> manager, RouteKey route) {
  if (manager) (void)co_await manager->cancel_route(route);
}

void send_turn_status(const PluginHost& channels, const RouteKey& route, bool active) {
  channels.send_output(ChannelOutput{ChannelOutput::TurnStatus{route, active}});
}

struct LaneItem {
  LaneInput input;
  // Subscribed at dispatch, so a cancel raised while the item still waits in the queue is seen
  // when the lane reaches it.
  rt::CancelReceiver cancel;
  std::uint64_t seq = 0;
};

struct LaneEntry {
  // The owner's entry holds the lane's sender; erasing the entry closes the queue, and the lane
  // ends after draining what is left.
  rt::Sender<LaneItem> queue;
  rt::CancelSender cancel;
  std::uint64_t lane_id = 0;
  // Sequence number of the last input the queue accepted. A lane may retire when it reports
  // exactly this number.
  std::uint64_t last_seq = 0;
};

asio::awaitable<void> run_lane(RouteKey route, std::uint64_t lane_id, PromptIngressHandle ingress,
                               rt::Receiver<LaneItem> queue);

// The owner's state; touched only by the owner task.
struct OwnerState {
  // Weak, because a strong handle here would keep the command queue's own sender alive and the
  // owner would never finish.
  std::weak_ptr<PromptIngress> ingress;
  std::unordered_map<RouteKey, LaneEntry, RouteKeyHash> lanes;
  // Lane tasks that have not yet reported their end. An id stays here after its entry has left
  // `lanes`, which is why shutdown waits on this set and not on the map.
  std::unordered_set<std::uint64_t> live_lanes;
  // Ids are not reused, so a late report from an old lane cannot be mistaken for one from its
  // successor on the same route.
  std::uint64_t next_lane_id = 1;
  bool shutting_down = false;
  std::vector<rt::OneshotSender<std::monostate>> shutdown_waiters;

  LaneEntry& open_lane(const PromptIngressHandle& strong, const RouteKey& route) {
    const std::uint64_t id = next_lane_id++;
    auto [tx, rx] = rt::bounded_channel<LaneItem>(kLaneCapacity);
    auto [cancel, unused] = rt::cancel_flag();
    // Recorded as the lane is spawned, so a shutdown handled next already counts it.
    live_lanes.insert(id);
    rt::spawn(strong->executor(), run_lane(route, id, strong, std::move(rx)));
    return lanes.insert_or_assign(route, LaneEntry{std::move(tx), std::move(cancel), id, 0})
        .first->second;
  }

  void on_dispatch(const PromptIngressHandle& strong, RouteKey route, LaneInput input) {
    const PluginHost& channels = strong->channels();
    if (shutting_down) {
      reject_input(channels, route, std::move(input), true);
      return;
    }
    // A lane whose task has ended closed its queue: its entry is replaced by a fresh lane once.
    for (int attempt = 0; attempt < 2; ++attempt) {
      // The first pass may meet an entry whose queue is closed; the second then opens a fresh
      // lane.
      auto it = lanes.find(route);
      const bool fresh = it == lanes.end();
      LaneEntry& entry = fresh ? open_lane(strong, route) : it->second;
      // The number is provisional until the queue accepts the item. With inputs 1 to 17 accepted,
      // a refused one would carry 18 while last_seq stays 17, so the report for 17 still retires
      // the lane. Advancing it early would leave the lane waiting for a report that never comes.
      LaneItem item{std::move(input), entry.cancel.subscribe(), entry.last_seq + 1};
      auto queued = entry.queue.try_send(std::move(item));
      if (queued) {
        ++entry.last_seq;
        if (fresh) send_turn_status(channels, route, true);
        return;
      }
      // try_send hands the refused item back; the input is recovered from it so it can be retried
      // or answered.
      input = std::move(queued.error().second.input);
      if (queued.error().first == rt::TryError::Full) {
        reject_input(channels, route, std::move(input), false);
        return;
      }
      lanes.erase(route);
      send_turn_status(channels, route, false);
    }
    // Reached when both attempts found a closed queue; the input is still answered as stopped
    // where it has a reply.
    reject_input(channels, route, std::move(input), true);
  }

  void on_cancel(const PromptIngressHandle& strong, RouteKey route) {
    auto it = lanes.find(route);
    if (it == lanes.end()) {
      // Spawned rather than awaited, so the owner goes on serving other routes while the manager
      // works.
      rt::spawn(strong->executor(), cancel_route_detached(strong->manager(), std::move(route)));
      return;
    }
    (void)it->second.cancel.send(true);
    // Items already queued keep their receivers of the raised flag. Later inputs subscribe to this
    // new one; without the swap they would be skipped as cancelled too.
    it->second.cancel = rt::cancel_flag().first;
  }

  void on_lane_finished(const PromptIngressHandle& strong, const IngressCommand::LaneFinished& f) {
    // A different lane_id means the report comes from a replaced lane; a different seq means newer
    // inputs are waiting. If input 1 finishes after input 2 was accepted, 1 != 2 keeps the lane,
    // and the report for 2 retires it. Nothing can slip in between check and erase, since the
    // owner alone feeds lanes.
    auto it = lanes.find(f.route);
    if (it == lanes.end() || it->second.lane_id != f.lane_id || it->second.last_seq != f.seq)
      return;
    lanes.erase(it);
    send_turn_status(strong->channels(), f.route, false);
  }

  void on_lane_ended(std::uint64_t lane_id) {
    // After an ordinary retirement the entry is already gone and this line is the main effect. The
    // search below goes by id, so a successor lane on the same route is left alone.
    live_lanes.erase(lane_id);
    // A lane that ended while it still had an entry (its task was torn down) takes the entry
    // with it, so the route's next input opens a fresh lane.
    auto it =
        std::ranges::find_if(lanes, [&](const auto& kv) { return kv.second.lane_id == lane_id; });
    if (it != lanes.end()) {
      // Copied first, because the erase destroys the key.
      RouteKey route = it->first;
      lanes.erase(it);
      if (auto strong = ingress.lock()) send_turn_status(strong->channels(), route, false);
    }
    if (shutting_down && live_lanes.empty()) complete_waiters();
  }

  void on_shutdown(rt::OneshotSender<std::monostate> done) {
    // A repeated shutdown merely adds a waiter; lanes are cancelled once.
    if (!shutting_down) {
      shutting_down = true;
      for (auto& [route, entry] : lanes) (void)entry.cancel.send(true);
      // Comes after the cancels, since it destroys their senders. Dropping the queue senders lets
      // each lane drain its cancelled items and end.
      lanes.clear();
    }
    shutdown_waiters.push_back(std::move(done));
    // Without live lanes no LaneEnded would arrive to complete the waiters, so it is done here.
    if (live_lanes.empty()) complete_waiters();
  }

  void complete_waiters() {
    for (auto& waiter : shutdown_waiters) (void)std::move(waiter).send(std::monostate{});
    shutdown_waiters.clear();
  }
};

asio::awaitable<void> run_owner(std::weak_ptr<PromptIngress> weak,
                                rt::Receiver<IngressCommand> commands) {
  OwnerState state;
  state.ingress = weak;
  while (auto command = co_await commands.recv()) {
    // Handled before the handle is locked: lane ends and shutdowns must be counted even when no
    // handle is left.
    if (auto* ended = std::get_if<IngressCommand::LaneEnded>(&command->kind)) {
      state.on_lane_ended(ended->lane_id);
      continue;
    }
    if (auto* stop = std::get_if<IngressCommand::Shutdown>(&command->kind)) {
      state.on_shutdown(std::move(stop->done));
      continue;
    }
    // Held for one command and released before the next recv; keeping it across the wait would
    // hold the queue open.
    auto strong = weak.lock();
    if (!strong) {
      // Every handle is gone: what is still queued is refused as stopped, nothing is dropped
      // unanswered.
      if (auto* dispatch = std::get_if<IngressCommand::Dispatch>(&command->kind)) {
        if (auto* job = std::get_if<PromptJob>(&dispatch->input.kind))
          (void)std::move(job->reply).send(std::unexpected(refusal(true)));
      }
      continue;
    }
    if (auto* dispatch = std::get_if<IngressCommand::Dispatch>(&command->kind)) {
      state.on_dispatch(strong, std::move(dispatch->route), std::move(dispatch->input));
    } else if (auto* cancel = std::get_if<IngressCommand::Cancel>(&command->kind)) {
      state.on_cancel(strong, std::move(cancel->route));
    } else if (auto* finished = std::get_if<IngressCommand::LaneFinished>(&command->kind)) {
      state.on_lane_finished(strong, *finished);
    }
  }
  // Answers any shutdown still waiting when the queue closes, so its caller is not left suspended.
  state.complete_waiters();
}

// Waits for the input's cancel and then asks the workspace manager to cancel the route's turn.
asio::awaitable<void> cancel_when_raised(
    rt::CancelReceiver cancel, std::shared_ptr<workspace::manager::WorkspaceManager> manager,
    RouteKey route) {
  co_await rt::wait_cancelled(cancel);
  co_await cancel_route_detached(std::move(manager), std::move(route));
}

bool is_abort(const boost::system::system_error& e) {
  return e.code() == asio::error::operation_aborted;
}

// Runs one item; what it throws (but an abort of the lane) becomes an internal error.
asio::awaitable<std::optional<PromptResult>> run_item(const RouteKey& route, LaneItem& item,
                                                      const PromptIngressHandle& ingress) {
  // `route` and `item` are references into run_lane's frame, which awaits this coroutine. A chat
  // message gives nullopt on success; a prompt job's `reply` stays in the item for run_lane to
  // answer.
  try {
    if (auto* job = std::get_if<PromptJob>(&item.input.kind)) {
      RouteTarget target{route, job->target};
      co_return co_await process_input(std::move(target), std::move(job->content), ingress,
                                       item.cancel);
    }
    auto& message = std::get<std::unique_ptr<ChannelInput>>(item.input.kind);
    if (message) {
      co_await handle_channel_input(std::move(*message), std::move(item.input.fallback_text),
                                    ingress, item.cancel);
    }
    co_return std::nullopt;
  } catch (const boost::system::system_error& e) {
    // An abort must unwind the lane. Turned into a result, it would let the loop carry on after
    // its task was told to stop.
    if (is_abort(e)) throw;
    log::write(log::Level::Error, kTarget, "lane input failed",
               {{"route", key_pair::to_string(route)}, {"error", e.what()}});
    co_return PromptResult(std::unexpected(AcpError::internal(e.what())));
  } catch (const std::exception& e) {
    log::write(log::Level::Error, kTarget, "lane input failed",
               {{"route", key_pair::to_string(route)}, {"error", e.what()}});
    co_return PromptResult(std::unexpected(AcpError::internal(e.what())));
  }
}

// Reports the lane's end to the owner however the lane task ends.
struct LaneEndGuard {
  // Strong, so the command queue still exists when the destructor posts, also during unwinding.
  PromptIngressHandle ingress;
  std::uint64_t lane_id;
  ~LaneEndGuard() { (void)ingress->post(IngressCommand{IngressCommand::LaneEnded{lane_id}}); }
};

asio::awaitable<void> run_lane(RouteKey route, std::uint64_t lane_id, PromptIngressHandle ingress,
                               rt::Receiver<LaneItem> queue) {
  LaneEndGuard guard{ingress, lane_id};
  while (auto item = co_await queue.recv()) {
    // Tested once per item on its own receiver, so one raised flag skips the items queued before
    // the cancel and none queued after it.
    if (rt::cancel_ready(item->cancel)) {
      // Cancelled while it waited: a prompt job ends cancelled, a chat message disappears.
      if (auto* job = std::get_if<PromptJob>(&item->input.kind))
        (void)std::move(job->reply).send(stop_reason("cancelled"));
    } else {
      // Started before the item runs, so a cancel during host start is noticed as well. It is
      // joined before the next item, because a cancel still on its way to the manager is addressed
      // by route and could hit the following turn.
      auto canceller = rt::spawn(ingress->executor(),
                                 cancel_when_raised(item->cancel, ingress->manager(), route));
      auto result = co_await run_item(route, *item, ingress);
      // A cancel seen by now gets its turn at the manager; otherwise the watcher goes.
      if (!rt::cancel_ready(item->cancel)) canceller.abort();
      (void)co_await canceller.join();
      if (auto* job = std::get_if<PromptJob>(&item->input.kind); job && result)
        (void)std::move(job->reply).send(std::move(*result));
    }
    (void)ingress->post(IngressCommand{IngressCommand::LaneFinished{route, lane_id, item->seq}});
  }
  // Closes before the guard reports the end, so a dispatch handled in between finds a closed queue
  // and opens a fresh lane.
  queue.close();
}

asio::awaitable<std::optional<std::filesystem::path>> route_workspace(
    const workspace::manager::WorkspaceManager& manager, const RouteKey& route) {
  auto attachment = co_await manager.find_route_attachment(route);
  // The outer test covers a failed lookup, the inner one a route without attachment. Both give
  // nullopt, so attachments are then checked without a workspace folder.
  if (!attachment || !*attachment) co_return std::nullopt;
  auto found = co_await manager.find_workspace((*attachment)->workspace_id);
  if (!found || !*found) co_return std::nullopt;
  co_return (*found)->cwd;
}

}  // namespace

std::expected<void, IngressCommand> PromptIngress::post(IngressCommand command) const {
  auto sent = commands_.send(std::move(command));
  // Gives the command back so that its owner can still answer the reply sender inside it.
  if (!sent) return std::unexpected(std::move(sent.error().value));
  return {};
}

PromptIngressHandle start(const boost::asio::any_io_executor& ex,
                          std::shared_ptr<workspace::manager::WorkspaceManager> manager,
                          PluginHost channels) {
  // Unbounded, so posting needs no wait and works from plain functions and from a destructor.
  auto [tx, rx] = rt::unbounded_channel<IngressCommand>();
  auto ingress =
      std::make_shared<PromptIngress>(ex, std::move(manager), std::move(channels), std::move(tx));
  // The handle converts to the weak_ptr parameter, so the task does not keep the ingress alive.
  rt::spawn(ex, run_owner(ingress, std::move(rx)));
  return ingress;
}

bool dispatch(const PromptIngressHandle& ingress, RouteKey route, LaneInput input) {
  auto posted = ingress->post(IngressCommand{IngressCommand::Dispatch{route, std::move(input)}});
  // True means the owner's queue took the input; a busy or stopped refusal can still follow
  // through the reply.
  if (posted) return true;
  auto& refused = std::get<IngressCommand::Dispatch>(posted.error().kind);
  if (auto* job = std::get_if<PromptJob>(&refused.input.kind))
    (void)std::move(job->reply).send(std::unexpected(refusal(true)));
  return false;
}

void request_cancel(const PromptIngressHandle& ingress, RouteKey route) {
  auto posted = ingress->post(IngressCommand{IngressCommand::Cancel{std::move(route)}});
  if (posted) return;
  auto& cancel = std::get<IngressCommand::Cancel>(posted.error().kind);
  // With the owner gone there is no lane table to consult, so the manager is asked directly.
  rt::spawn(ingress->executor(),
            cancel_route_detached(ingress->manager(), std::move(cancel.route)));
}

void submit_event(const PromptIngressHandle& ingress, IngressEvent event) {
  if (auto* message = std::get_if<IngressEvent::Message>(&event.kind)) {
    if (!message->input) return;
    // Copied out before `input` is moved into the lane input.
    RouteKey route = message->input->route;
    // Goes past the lane: queued as an ordinary input, it would wait behind the very turn it is
    // meant to stop.
    if (!message->fallback_text && handler::is_cancel_command(message->input->text)) {
      request_cancel(ingress, std::move(route));
      return;
    }
    (void)dispatch(ingress, std::move(route),
                   LaneInput{std::move(message->input), std::move(message->fallback_text)});
  } else if (auto* cancel = std::get_if<IngressEvent::Cancel>(&event.kind)) {
    request_cancel(ingress, std::move(cancel->route));
  } else if (auto* line = std::get_if<IngressEvent::PluginLog>(&event.kind)) {
    log::write(log::Level::Info, kTarget, "channel log",
               {{"level", line->level}, {"message", line->message}});
  }
}

boost::asio::awaitable<void> shutdown(const PromptIngressHandle& ingress) {
  auto [tx, rx] = rt::oneshot<std::monostate>();
  // The owner has already ended, so there is no lane to wait for.
  if (!ingress->post(IngressCommand{IngressCommand::Shutdown{std::move(tx)}})) co_return;
  (void)co_await rx.recv();
}

std::string error_display(const acp::AcpError& error) {
  // For example, text "bad" with data {"field":"x"} gives bad: {"field":"x"}, and an empty text
  // with code -32000 gives "-32000".
  std::string text = error.text.empty() ? std::to_string(error.code) : error.text;
  if (error.data) text += ": " + json::to_compact(*error.data);
  return text;
}

boost::asio::awaitable<void> handle_channel_input(ChannelInput input,
                                                  std::optional<std::string> fallback_text,
                                                  PromptIngressHandle ingress,
                                                  rt::CancelReceiver cancel) {
  RouteTarget target{input.route, reply_target_of(input)};
  std::string text = !input.text.empty() ? std::move(input.text)
                                         : std::move(fallback_text).value_or(std::string());
  // Rendered up front, since the log lines below share it.
  const std::string route_text = key_pair::to_string(target.route);
  log::write(log::Level::Debug, kTarget, "channel input",
             {{"route", route_text}, {"cli_kind", input.cli_kind.value_or("")}});

  Json content;
  if (input.attachments.empty()) {
    content = build_prompt_content(text, {}, std::nullopt);
  } else {
    auto workspace = co_await route_workspace(*ingress->manager(), target.route);
    // A named callable: g++ 12 destroys a capturing temporary twice inside an awaited call.
    auto build = [text = std::move(text), attachments = std::move(input.attachments),
                  workspace = std::move(workspace)] {
      return build_prompt_content(text, attachments, workspace);
    };
    content = co_await rt::spawn_blocking(std::move(build));
  }

  // `target` is passed as a copy because a failure message still needs it afterwards.
  auto result = co_await process_input(target, std::move(content), ingress, std::move(cancel));
  if (result) {
    log::write(log::Level::Debug, kTarget, "prompt ok", {{"route", route_text}});
    co_return;
  }
  log::write(log::Level::Warn, kTarget, "prompt failed",
             {{"route", route_text}, {"error", result.error().message()}});
  send_system_text(ingress->channels(), std::move(target), "❌ " + error_display(result.error()));
}

boost::asio::awaitable<PromptResult> process_input(RouteTarget route, Json content,
                                                   PromptIngressHandle ingress,
                                                   rt::CancelReceiver cancel) {
  // A reference into the ingress, valid across the awaits because this coroutine holds its own
  // handle.
  const auto& manager = ingress->manager();
  PromptResult result;
  const std::string* first_text = first_text_block(content);
  // Copies the text, so the pointer into `content` is no longer needed when the content is moved
  // away below.
  auto command = handler::parse_command(first_text ? *first_text : std::string());
  if (command) {
    result =
        co_await handler::handle_command(std::move(*command), manager, ingress->channels(), route);
  } else if (content_empty(content)) {
    co_return stop_reason("end_turn");
  } else {
    // Wrapping the steps in an inner coroutine lets each one leave early with a result or error
    // that still passes the thread check below.
    result = co_await [&]() -> asio::awaitable<PromptResult> {
      auto opened = co_await manager->open_route(route.route);
      if (!opened) co_return std::unexpected(AcpError::internal(opened.error().chained()));
      auto runtime = std::move(*opened);
      // A named request: a braced temporary inside co_await is destroyed twice by g++ 12.
      handler::HostStartRequest request{.manager = manager,
                                        .runtime = runtime,
                                        .channels = ingress->channels(),
                                        .route = route,
                                        .cancel = cancel,
                                        .capture = std::nullopt,
                                        .force_announce = false,
                                        .quiet = true};
      auto outcome = co_await handler::start_host_runtime(std::move(request));
      if (!outcome) co_return std::unexpected(std::move(outcome.error()));
      // A rejected start is an ordinary end of turn, not an error, so it neither closes the thread
      // nor sends a failure text.
      if (*outcome == handler::HostStartOutcome::Rejected) co_return stop_reason("end_turn");
      if (*outcome == handler::HostStartOutcome::Cancelled) co_return stop_reason("cancelled");
      auto ex = co_await asio::this_coro::executor;
      auto handler = ChannelBridgeHandler::create(ex, manager, ingress->channels(), runtime,
                                                  runtime->status());
      co_return co_await runtime->send_prompt(route.route, route.reply_to, std::move(content),
                                              std::move(handler), cancel);
    }();
  }

  // Covers command errors as well as prompt errors.
  if (!result) {
    if (auto reason = classify_thread_error(result.error())) {
      std::optional<std::string> why = std::move(reason);
      auto closed = co_await manager->close_route(route.route, std::move(why));
      // A failed close is logged and nothing more; the caller still receives the original error.
      if (!closed) {
        log::write(
            log::Level::Warn, kTarget, "failed to auto-close failed workspace thread",
            {{"route", key_pair::to_string(route.route)}, {"error", closed.error().chained()}});
      }
    }
  }
  co_return result;
}

}  // namespace qb::channels::prompt::ingress
