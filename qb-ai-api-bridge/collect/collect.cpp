#include "qb-ai-api-bridge/collect/collect.h"

#include <algorithm>
#include <cstdint>
#include <map>
#include <string_view>
#include <type_traits>
#include <utility>

#include "qb-ai-api-bridge/neutral/stream.h"

namespace qb::api_bridge::collect {

namespace {

using json::Json;
using neutral::BridgeStreamEvent;
using neutral::ContentBlock;
using neutral::ContentBlockStart;
using neutral::ContentBlockStop;
using neutral::Done;
using neutral::Error;
using neutral::Extensions;
using neutral::Finish;
using neutral::MessageItem;
using neutral::MessageStart;
using neutral::Raw;
using neutral::RawItem;
using neutral::ReasoningBlock;
using neutral::ReasoningDelta;
using neutral::ReasoningItem;
using neutral::ResponseStart;
using neutral::Role;
using neutral::TextBlock;
using neutral::TextDelta;
using neutral::ToolCallBlock;
using neutral::ToolCallDelta;
using neutral::ToolCallItem;
using neutral::stream::arguments_text;
using neutral::stream::parse_arguments;

struct OpenMessage {
  std::optional<std::string> id;  // none for a message no MessageStart opened
  Role role = Role::Assistant;
  std::map<std::uint64_t, ContentBlock> blocks;
  Extensions extensions;
};

struct PendingCall {
  std::string id;
  std::optional<std::string> name;
  std::string arguments;
  bool streamed = false;
  bool stopped = false;  // its block's stop was seen
  Extensions extensions;
};

// Arguments text parsed as one JSON value; text that is not JSON (blank text included) stays a
// string.
Json arguments_value(const std::string& text) {
  auto parsed = parse_arguments(text);
  return parsed ? std::move(*parsed) : Json(text);
}

void merge(Extensions& into, const Extensions& from) {
  for (const auto& [key, value] : from) into.insert_or_assign(key, value);
}

class Fold {
 public:
  void apply(const BridgeStreamEvent& event) {
    std::visit([this](const auto& e) { on(e); }, event);
  }

  BridgeResponse finish() && {
    flush_message();
    flush_calls();
    for (auto& [index, item] : loose_reasoning_) {
      auto at = std::min<std::uint64_t>(index, out_.output.size());
      out_.output.insert(out_.output.begin() + static_cast<std::ptrdiff_t>(at), std::move(item));
    }
    return std::move(out_);
  }

 private:
  void on(const ResponseStart& e) {
    out_.id = e.id;
    out_.model = e.model;
    merge(out_.extensions, e.extensions);
    if (!out_.status) out_.status = "in_progress";
  }
  void on(const MessageStart& e) {
    flush_message();
    flush_calls();
    message_ = OpenMessage{e.id, e.role, {}, e.extensions};
  }
  void on(const ContentBlockStart& e) {
    if (const auto* call = std::get_if<ToolCallBlock>(&e.block)) {
      register_call(call->id, call->name, call->extensions, /*starts_block=*/true);
    } else if (const auto* reasoning = std::get_if<ReasoningBlock>(&e.block);
               reasoning != nullptr && !message_) {
      // Its deltas bring the text; the item's id and opaque part may come only here.
      complete(loose_reasoning_[e.index],
               ReasoningBlock{std::nullopt, reasoning->encrypted, reasoning->extensions});
    }
  }
  void on(const TextDelta& e) {
    // Text with no message to hold it (none started yet, or a tool call closed the last one)
    // opens one, after the calls that came before it.
    if (!message_) {
      flush_calls();
      message_ = OpenMessage{};
    }
    auto [it, fresh] = message_->blocks.try_emplace(e.index, TextBlock{e.text});
    if (fresh) return;
    if (auto* text = std::get_if<TextBlock>(&it->second)) text->text += e.text;
  }
  void on(const ReasoningDelta& e) {
    if (!message_) {
      ReasoningItem& item = loose_reasoning_[e.index];
      if (!item.text) item.text.emplace();
      *item.text += e.text;
      return;
    }
    auto [it, fresh] = message_->blocks.try_emplace(e.index, ReasoningBlock{e.text, {}, {}});
    if (fresh) return;
    auto* reasoning = std::get_if<ReasoningBlock>(&it->second);
    if (reasoning != nullptr && reasoning->text) *reasoning->text += e.text;
  }
  void on(const ToolCallDelta& e) {
    flush_message();
    PendingCall& call = register_call(e.id, e.name.value_or(std::string()), {});
    call.arguments += e.arguments;
    call.streamed = true;
  }
  void on(const ContentBlockStop& e) {
    if (!e.block) return;
    if (const auto* block = std::get_if<ToolCallBlock>(&*e.block)) {
      PendingCall& call = register_call(block->id, block->name, block->extensions);
      if (!call.streamed && call.arguments.empty()) {
        call.arguments = arguments_text(block->arguments);
      }
      call.stopped = true;
      return;
    }
    const auto* reasoning = std::get_if<ReasoningBlock>(&*e.block);
    if (reasoning != nullptr && !message_) {
      complete(loose_reasoning_[e.index], *reasoning);
      return;
    }
    if (!message_) return;
    auto [it, fresh] = message_->blocks.try_emplace(e.index, *e.block);
    if (fresh) return;
    // A reasoning stop may bring only what the deltas could not (its signature): the text the
    // deltas built stays.
    auto* built = std::get_if<ReasoningBlock>(&it->second);
    if (reasoning != nullptr && built != nullptr && !reasoning->text) {
      if (reasoning->encrypted) built->encrypted = reasoning->encrypted;
      merge(built->extensions, reasoning->extensions);
      return;
    }
    it->second = *e.block;
  }

  // Fills a loose reasoning item from a block: the block's text when the deltas gave none, its
  // opaque part, and the item's id kept under the block's "id" extension.
  static void complete(ReasoningItem& item, const ReasoningBlock& block) {
    if (block.text && !item.text) item.text = block.text;
    if (block.encrypted && !block.encrypted->empty()) item.encrypted = block.encrypted;
    Extensions extensions = block.extensions;
    if (auto id = extensions.extract("id"); id && id.mapped().is_string()) {
      item.id = id.mapped().get<std::string>();
    }
    merge(item.extensions, extensions);
  }
  void on(const Finish& e) {
    out_.finish_reason = e.reason;
    if (e.usage) out_.usage = e.usage;
    flush_message();
    flush_calls();
  }
  void on(const Done& e) {
    if (e.usage) out_.usage = e.usage;
    flush_calls();
    // A failed answer stays failed whatever ends the stream.
    if (out_.status != "failed") out_.status = "completed";
    merge(out_.extensions, e.extensions);
  }
  void on(const Error& e) {
    out_.status = "failed";
    out_.extensions.insert_or_assign("error", e.raw ? *e.raw : Json(e.message));
  }
  void on(const Raw& e) {
    flush_message();
    flush_calls();
    out_.output.emplace_back(RawItem{e.value});
  }

  // A call is found by its id. Calls without one cannot be told apart by it: an event without
  // id belongs to the latest such call whose block is still open, and a block start without id
  // always begins a call of its own, so that two calls without ids stay two.
  PendingCall& register_call(const std::string& id, const std::string& name,
                             const Extensions& extensions, bool starts_block = false) {
    PendingCall* found = nullptr;
    if (!id.empty()) {
      auto it = std::find_if(calls_.begin(), calls_.end(),
                             [&](const PendingCall& call) { return call.id == id; });
      if (it != calls_.end()) found = &*it;
    } else if (!starts_block) {
      auto it = std::find_if(calls_.rbegin(), calls_.rend(),
                             [](const PendingCall& call) { return call.id.empty(); });
      if (it != calls_.rend() && !it->stopped) found = &*it;
    }
    if (found != nullptr) {
      if (!name.empty()) found->name = name;
      merge(found->extensions, extensions);
      return *found;
    }
    PendingCall& call = calls_.emplace_back();
    call.id = id;
    if (!name.empty()) call.name = name;
    call.extensions = extensions;
    return call;
  }

  void flush_message() {
    if (!message_) return;
    MessageItem item;
    item.role = message_->role;
    item.id = std::move(message_->id);
    item.extensions = std::move(message_->extensions);
    item.content.reserve(message_->blocks.size());
    for (auto& [index, block] : message_->blocks) item.content.push_back(std::move(block));
    out_.output.emplace_back(std::move(item));
    message_.reset();
  }

  void flush_calls() {
    for (PendingCall& call : calls_) {
      out_.output.emplace_back(ToolCallItem{std::move(call.id), call.name.value_or(std::string()),
                                            arguments_value(call.arguments),
                                            std::move(call.extensions)});
    }
    calls_.clear();
  }

  BridgeResponse out_;
  std::optional<OpenMessage> message_;
  std::vector<PendingCall> calls_;
  std::map<std::uint64_t, ReasoningItem> loose_reasoning_;
};

}  // namespace

BridgeResponse collect_response(const std::vector<BridgeStreamEvent>& events) {
  Fold fold;
  for (const BridgeStreamEvent& event : events) fold.apply(event);
  return std::move(fold).finish();
}

}  // namespace qb::api_bridge::collect
